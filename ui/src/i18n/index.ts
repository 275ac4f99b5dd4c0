// The translation library's set-up: English and German tables in one
// namespace, keys written with dots ("app.confirm.clear_title"), English as
// the fallback for a missing German text, and inserted values not escaped.

import i18next, { type TFunction } from "i18next";
import { initReactI18next } from "react-i18next";
import { de } from "./de";
import { en } from "./en";
import type { TextTable } from "./merge";

export { mergeTexts, type TextTable } from "./merge";
export { en, de };

/** Both tables as the translation library takes them. */
export const translations = {
  en: { translation: en },
  de: { translation: de },
} as const;

/**
 * Starts the translation library in `language` ("en" or "de"), with the
 * given tables (the base tables by default).
 */
export function initI18n(language: string, tables: { en: TextTable; de: TextTable } = { en, de }): Promise<TFunction> {
  return i18next.use(initReactI18next).init({
    resources: { en: { translation: tables.en }, de: { translation: tables.de } },
    lng: language,
    fallbackLng: "en",
    interpolation: { escapeValue: false },
    returnNull: false,
  });
}

export default i18next;
