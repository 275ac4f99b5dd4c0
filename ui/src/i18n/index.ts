// The translation library's set-up: English and German tables in one
// namespace, keys written with dots ("app.confirm.clear_title"), English as
// the fallback for a missing German text, and inserted values not escaped.
// Each feature folder owns its texts (a `LanguageTexts` record); the root
// view hands them all to `initI18n`.

import i18next, { type TFunction } from "i18next";
import { initReactI18next } from "react-i18next";
import { mergeTexts, type TextTable } from "./merge";

export { mergeTexts, type TextTable } from "./merge";
export { currentLanguage, formatNumber, formatFixed, formatBytes } from "./format";

/** One feature's texts in every language the interface speaks. A key missing in German shows its English text. */
export interface LanguageTexts {
  en: TextTable;
  de: TextTable;
}

/** The features' tables merged per language, as the translation library takes them. */
export function buildTranslations(...texts: LanguageTexts[]) {
  return {
    en: { translation: mergeTexts(...texts.map((t) => t.en)) },
    de: { translation: mergeTexts(...texts.map((t) => t.de)) },
  };
}

/** Starts the translation library in `language` ("en" or "de") with the given features' texts. */
export function initI18n(language: string, ...texts: LanguageTexts[]): Promise<TFunction> {
  return i18next.use(initReactI18next).init({
    resources: buildTranslations(...texts),
    lng: language,
    fallbackLng: "en",
    interpolation: { escapeValue: false },
    returnNull: false,
  });
}

export default i18next;
