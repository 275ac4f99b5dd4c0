// Texts of the J1939 dashboard.

import type { LanguageTexts } from "../../i18n";

export const j1939DashboardTexts: LanguageTexts = {
  en: {
    j1939_dashboard: {
      toggle: "J1939 Dashboard",
      empty: "No changing J1939 values yet",
      empty_hint: "Fields appear here once their value changes. Static readings are hidden.",
    },
  },
  de: {
    j1939_dashboard: {
      toggle: "J1939-Dashboard",
      empty: "Noch keine sich ändernden J1939-Werte",
      empty_hint: "Felder erscheinen, sobald sich ihr Wert ändert. Statische Werte werden ausgeblendet.",
    },
  },
};
