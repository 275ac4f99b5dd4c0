// The interface language: the first one, picked before the first view exists,
// and the one a `locale` setting resolves to while the program runs. The
// setting and the language differ: "system" follows the web view's language
// (German when its tag begins with "de", else English); any other value is
// the language as it stands, so a hand-edited "fr" shows the English texts.

import { SETTINGS_STORAGE_KEY, type LocaleSetting, type SettingsStorage } from "../settings";

/** "de" when the web view's preferred language tag begins with "de" (any case), else "en". */
export function systemLanguage(webViewLanguage: string | undefined): "en" | "de" {
  return (webViewLanguage ?? "").toLowerCase().startsWith("de") ? "de" : "en";
}

/**
 * The language of the first screen: the browser-storage copy's `locale` when
 * it is a non-empty text other than "system", else the system language.
 * Storage and parse failures are ignored.
 */
export function detectInitialLanguage(
  storage: Pick<SettingsStorage, "getItem"> | null,
  webViewLanguage: string | undefined,
): string {
  try {
    const text = storage?.getItem(SETTINGS_STORAGE_KEY);
    if (text) {
      const stored: unknown = JSON.parse(text);
      const locale =
        typeof stored === "object" && stored !== null ? (stored as { locale?: unknown }).locale : undefined;
      if (typeof locale === "string" && locale !== "" && locale !== "system") return locale;
    }
  } catch {
    // Unreadable storage: the web view's language decides.
  }
  return systemLanguage(webViewLanguage);
}

/** The language a `locale` setting stands for while the program runs. */
export function resolveUiLanguage(locale: LocaleSetting, webViewLanguage: string | undefined): string {
  return locale === "system" ? systemLanguage(webViewLanguage) : locale;
}

/** The names of the language choices. */
export const languageTexts = {
  en: { language: { label: "Language", system: "System", english: "English", german: "Deutsch" } },
  de: { language: { label: "Sprache", system: "System", english: "Englisch", german: "Deutsch" } },
};
