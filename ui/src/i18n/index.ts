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

/** The option names a plain lookup carries (the hook's fixed language, namespace and key prefix). */
const PLAIN_LOOKUP_OPTIONS = new Set(["lng", "lngs", "ns", "keyPrefix"]);

/**
 * The cache key of a lookup that inserts no values and asks for nothing but
 * a text, or null for any other lookup.
 */
function plainLookupKey(instance: typeof i18next, key: unknown, options: unknown): string | null {
  if (typeof key !== "string") return null;
  if (options === undefined) return `${instance.language}\u0000\u0000\u0000${key}`;
  if (typeof options !== "object" || options === null) return null;
  const o = options as Record<string, unknown>;
  for (const name in o) if (!PLAIN_LOOKUP_OPTIONS.has(name)) return null;
  const { lng, lngs, ns, keyPrefix } = o;
  if (lngs !== undefined) return null;
  if (lng !== undefined && typeof lng !== "string") return null;
  if (ns !== undefined && typeof ns !== "string") return null;
  if (keyPrefix !== undefined && typeof keyPrefix !== "string") return null;
  return `${lng ?? instance.language}\u0000${ns ?? ""}\u0000${keyPrefix ?? ""}\u0000${key}`;
}

const cachingInstances = new WeakSet<object>();

/**
 * Keeps the texts of plain lookups (a key, no inserted values) per language.
 * The library builds a copy of its whole options object and several regular
 * expressions for every lookup, and the views look up the same labels every
 * time they draw, ten times a second while a live capture comes in: that was
 * most of what the page allocated per stored frame. The kept texts are
 * dropped when the language, the tables or the library's set-up change.
 */
function cachePlainLookups(instance: typeof i18next): void {
  if (cachingInstances.has(instance)) return;
  cachingInstances.add(instance);
  const lookup = instance.t.bind(instance) as (key: unknown, options?: unknown) => unknown;
  const texts = new Map<string, string>();
  let store: unknown = null;
  const forget = () => texts.clear();
  instance.on("languageChanged", forget);
  const cached = (key: unknown, options?: unknown, ...rest: unknown[]): unknown => {
    const cacheKey = rest.length === 0 ? plainLookupKey(instance, key, options) : null;
    if (cacheKey === null) return (lookup as (...args: unknown[]) => unknown)(key, options, ...rest);
    // A new set-up brings new tables.
    if (instance.store !== store) {
      texts.clear();
      store = instance.store;
      instance.store?.on("added", forget);
      instance.store?.on("removed", forget);
    }
    const known = texts.get(cacheKey);
    if (known !== undefined) return known;
    const text = lookup(key, options);
    if (typeof text === "string") texts.set(cacheKey, text);
    return text;
  };
  instance.t = cached as unknown as typeof instance.t;
}

/** Starts the translation library in `language` ("en" or "de") with the given features' texts. */
export function initI18n(language: string, ...texts: LanguageTexts[]): Promise<TFunction> {
  cachePlainLookups(i18next);
  return i18next.use(initReactI18next).init({
    resources: buildTranslations(...texts),
    lng: language,
    fallbackLng: "en",
    interpolation: { escapeValue: false },
    returnNull: false,
  });
}

export default i18next;
