// Texts of the shared interface helpers and the plug-in information dialog,
// in the shape of the translation tables (merged into them by the i18n setup).

export const helperTexts = {
  en: {
    common: {
      cancel: "Cancel",
      clear: "Clear",
    },
    app: {
      dialog: {
        plugin_info: {
          title: "Plugin Info",
          id_label: "ID:",
          version_label: "Version:",
          path_label: "Path:",
          failed_title: "Failed to Load",
        },
      },
    },
  },
  de: {
    common: {
      cancel: "Abbrechen",
      clear: "Leeren",
    },
    app: {
      dialog: {
        plugin_info: {
          title: "Plugin-Info",
          id_label: "ID:",
          version_label: "Version:",
          path_label: "Pfad:",
          failed_title: "Laden fehlgeschlagen",
        },
      },
    },
  },
} as const;
