// Texts of the question before a new quality test replaces the old results.

import type { LanguageTexts } from "../../i18n";

export const qualityTestTexts: LanguageTexts = {
  en: {
    quality_test: {
      confirm: {
        restart_title: "Start New Quality Test",
        restart_body: "Starting a new quality test will clear the current results. Continue?",
      },
    },
  },
  de: {
    quality_test: {
      confirm: {
        restart_title: "Neuen Qualitätstest starten",
        restart_body: "Beim Start eines neuen Qualitätstests werden die aktuellen Ergebnisse gelöscht. Fortfahren?",
      },
    },
  },
};
