// Texts of the save flows.

export const exportTexts = {
  en: {
    app: {
      file_filters: { cl1000_log: "CL1000 Log", binary_data: "Binary Data" },
      alert: { failed_save_file: "Failed to save file: {{message}}" },
    },
  },
  de: {
    app: {
      file_filters: { cl1000_log: "CL1000-Protokoll", binary_data: "Binärdaten" },
      alert: { failed_save_file: "Datei konnte nicht gespeichert werden: {{message}}" },
    },
  },
};
