// Texts of the dialogs: the plug-in information dialog and the question
// before the capture is cleared.

import type { LanguageTexts } from "../../i18n";

export const dialogTexts: LanguageTexts = {
  en: {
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
      confirm: {
        clear_title: "Clear Data Buffer?",
        clear_buffer:
          "This will permanently remove all captured frames and decoded messages from the current buffer. This cannot be undone.",
        clear_buffer_connected:
          "This will permanently remove all captured frames and decoded messages currently in the buffer. The connection will stay active and new data may continue to arrive. This cannot be undone.",
      },
    },
  },
  de: {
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
      confirm: {
        clear_title: "Datenpuffer leeren?",
        clear_buffer:
          "Alle aufgezeichneten Frames und decodierten Nachrichten werden dauerhaft aus dem aktuellen Puffer entfernt. Dies kann nicht rückgängig gemacht werden.",
        clear_buffer_connected:
          "Alle aktuell im Puffer befindlichen aufgezeichneten Frames und decodierten Nachrichten werden dauerhaft entfernt. Die Verbindung bleibt aktiv und neue Daten können weiter eintreffen. Dies kann nicht rückgängig gemacht werden.",
      },
    },
  },
};
