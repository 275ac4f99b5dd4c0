// The interface's first language: the stored setting when it names one,
// else the web view's language (German when it begins with "de").

import { SETTINGS_STORAGE_KEY, type SettingsStorage } from "../settings";

export type Language = "en" | "de";

function systemLanguage(webViewLanguage: string | undefined): Language {
  return (webViewLanguage ?? "").toLowerCase().startsWith("de") ? "de" : "en";
}

/** The language of the first screen; storage and parse failures are ignored. */
export function detectInitialLanguage(storage: Pick<SettingsStorage, "getItem"> | null, webViewLanguage: string | undefined): Language {
  try {
    const text = storage?.getItem(SETTINGS_STORAGE_KEY);
    if (text) {
      const stored: unknown = JSON.parse(text);
      const locale = typeof stored === "object" && stored !== null ? (stored as { locale?: unknown }).locale : undefined;
      if (locale === "en" || locale === "de") return locale;
    }
  } catch {
    // Unreadable storage: the web view's language decides.
  }
  return systemLanguage(webViewLanguage);
}

/** The language for a `locale` setting ("system" follows the web view). */
export function languageForLocale(locale: string, webViewLanguage: string | undefined): Language {
  return locale === "en" || locale === "de" ? locale : systemLanguage(webViewLanguage);
}
