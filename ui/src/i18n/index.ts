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

type Lookup = ((key: unknown, options?: unknown, ...rest: unknown[]) => unknown) & {
  lng?: unknown;
  lngs?: unknown;
  ns?: unknown;
  keyPrefix?: unknown;
};

/**
 * Keeps the texts of plain lookups (a key, no inserted values) per language.
 * The library builds a copy of its whole options object and several regular
 * expressions for every lookup, and the views look up the same labels every
 * time they draw, ten times a second while a live capture comes in: that was
 * most of what the page allocated per stored frame. The kept texts are
 * dropped when the language, the tables or the library's set-up change.
 * The lookup functions of a fixed language (what the views' hook hands out)
 * keep their own texts by key, so that a kept text costs no allocation.
 */
function cachePlainLookups(instance: typeof i18next): void {
  if (cachingInstances.has(instance)) return;
  cachingInstances.add(instance);
  const lookup = instance.t.bind(instance) as unknown as Lookup;
  const fixedLookup = instance.getFixedT.bind(instance) as unknown as (...args: unknown[]) => Lookup;
  const texts = new Map<string, string>();
  /** Bumped whenever kept texts may be outdated. */
  let generation = 0;
  let store: unknown = null;
  const forget = () => {
    texts.clear();
    generation++;
  };
  instance.on("languageChanged", forget);
  // A new set-up brings new tables.
  const checkStore = () => {
    if (instance.store === store) return;
    forget();
    store = instance.store;
    instance.store?.on("added", forget);
    instance.store?.on("removed", forget);
  };
  const cached: Lookup = (key, options, ...rest) => {
    const cacheKey = rest.length === 0 ? plainLookupKey(instance, key, options) : null;
    if (cacheKey === null) return lookup(key, options, ...rest);
    checkStore();
    const known = texts.get(cacheKey);
    if (known !== undefined) return known;
    const text = lookup(key, options);
    if (typeof text === "string") texts.set(cacheKey, text);
    return text;
  };
  instance.t = cached as unknown as typeof instance.t;
  instance.getFixedT = ((...args: unknown[]) => {
    const fixed = fixedLookup(...args);
    const plain = typeof fixed.lng === "string" && typeof fixed.ns === "string" && fixed.keyPrefix === undefined;
    const own = new Map<string, string>();
    let ownGeneration = generation;
    const fast: Lookup = (key, options, ...rest) => {
      if (!plain || typeof key !== "string" || options !== undefined || rest.length > 0)
        return fixed(key, options, ...rest);
      checkStore();
      if (ownGeneration !== generation) {
        own.clear();
        ownGeneration = generation;
      }
      const known = own.get(key);
      if (known !== undefined) return known;
      const text = fixed(key);
      if (typeof text === "string") own.set(key, text);
      return text;
    };
    fast.lng = fixed.lng;
    fast.lngs = fixed.lngs;
    fast.ns = fixed.ns;
    fast.keyPrefix = fixed.keyPrefix;
    return fast;
  }) as unknown as typeof instance.getFixedT;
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
