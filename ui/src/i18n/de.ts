// German texts, in the same blocks as en.ts. A key missing here shows its
// English text.

import { frameTableTexts } from "../views/frameTable/texts";
import { helperTexts } from "../views/helperTexts";
import { messageTableTexts } from "../views/messageTable/texts";
import { panelTexts } from "../views/panels/texts";
import { mergeTexts, type TextTable } from "./merge";

const capture = {
  app: {
    confirm: {
      clear_title: "Datenpuffer leeren?",
      clear_buffer:
        "Alle aufgezeichneten Frames und decodierten Nachrichten werden dauerhaft aus dem aktuellen Puffer entfernt. Dies kann nicht rückgängig gemacht werden.",
      clear_buffer_connected:
        "Alle aktuell im Puffer befindlichen aufgezeichneten Frames und decodierten Nachrichten werden dauerhaft entfernt. Die Verbindung bleibt aktiv und neue Daten können weiter eintreffen. Dies kann nicht rückgängig gemacht werden.",
    },
    loading: {
      processing_isotp: "Transportnachrichten werden verarbeitet...",
      processing_isotp_progress: "Transportnachrichten werden verarbeitet... {{percent}}% ({{formattedCount}} Nachrichten)",
    },
  },
} as const;

export const de: TextTable = mergeTexts(helperTexts.de, capture, frameTableTexts.de, messageTableTexts.de, panelTexts.de);
