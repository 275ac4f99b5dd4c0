// Texts of the help window.

import type { LanguageTexts } from "../../i18n";

export const helpTexts: LanguageTexts = {
  en: {
    help: {
      title: "Help",
      open_manual: "Open PDF manual",
      close: "Close help",
      manual_error: "Could not open the PDF manual: {{message}}",
    },
  },
  de: {
    help: {
      title: "Hilfe",
      open_manual: "PDF-Handbuch öffnen",
      close: "Hilfe schließen",
      manual_error: "Das PDF-Handbuch konnte nicht geöffnet werden: {{message}}",
    },
  },
};
