// Texts of the capture core: the loading overlay of a re-decode.

import type { LanguageTexts } from "../i18n";

export const captureTexts: LanguageTexts = {
  en: {
    app: {
      loading: {
        processing_isotp: "Processing transport messages...",
        processing_isotp_progress: "Processing transport messages... {{percent}}% ({{formattedCount}} messages)",
      },
    },
  },
  de: {
    app: {
      loading: {
        processing_isotp: "Transportnachrichten werden verarbeitet...",
        processing_isotp_progress:
          "Transportnachrichten werden verarbeitet... {{percent}}% ({{formattedCount}} Nachrichten)",
      },
    },
  },
};
