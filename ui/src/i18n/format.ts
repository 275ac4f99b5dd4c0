// Number and byte-count formatting in the interface language.
//
// The language is the translation library's current language ("en" while it has
// none). Formatters are cached per language and option set: `formatNumber` runs
// for every visible table row and hint, and building an Intl.NumberFormat is far
// more expensive than using one.

import i18next from "i18next";

const numberFormats = new Map<string, Intl.NumberFormat>();

/** The language the helpers format in. */
export function currentLanguage(): string {
  const lang = i18next.language;
  return typeof lang === "string" && lang.length > 0 ? lang : "en";
}

function numberFormat(lang: string, maxFractionDigits: number | undefined): Intl.NumberFormat {
  const key = maxFractionDigits === undefined ? lang : `${lang}|${maxFractionDigits}`;
  let fmt = numberFormats.get(key);
  if (!fmt) {
    try {
      fmt = new Intl.NumberFormat(
        lang,
        maxFractionDigits === undefined
          ? undefined
          : { minimumFractionDigits: 0, maximumFractionDigits: maxFractionDigits },
      );
    } catch {
      // A malformed language tag must not break every table; fall back to English.
      fmt = new Intl.NumberFormat(
        "en",
        maxFractionDigits === undefined
          ? undefined
          : { minimumFractionDigits: 0, maximumFractionDigits: maxFractionDigits },
      );
    }
    numberFormats.set(key, fmt);
  }
  return fmt;
}

/**
 * The number with the current language's grouping and decimal style:
 * 1234567 is "1,234,567" in English and "1.234.567" in German. Accepts a
 * bigint so that wide values (addresses, sizes of any width) keep every digit.
 */
export function formatNumber(value: number | bigint): string {
  return numberFormat(currentLanguage(), undefined).format(value);
}

const fixedFormats = new Map<string, Intl.NumberFormat>();

/**
 * The number with exactly `digits` decimals in the current language's style:
 * 1234.56 with one decimal is "1,234.6" in English and "1.234,6" in German,
 * so a rate reads like the counts beside it.
 */
export function formatFixed(value: number, digits: number): string {
  const lang = currentLanguage();
  const key = `${lang}|${digits}`;
  let fmt = fixedFormats.get(key);
  if (!fmt) {
    const options = { minimumFractionDigits: digits, maximumFractionDigits: digits };
    try {
      fmt = new Intl.NumberFormat(lang, options);
    } catch {
      fmt = new Intl.NumberFormat("en", options);
    }
    fixedFormats.set(key, fmt);
  }
  return fmt.format(value);
}

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

/**
 * A byte count with base 1024 and the units B to TB: "0 B", "1,023 B",
 * "1.5 KB", "118 MB" (English), "1,5 KB" (German). Negative counts are 0 B;
 * 1024 TB and more stay in TB.
 */
export function formatBytes(count: number): string {
  let value = Number.isFinite(count) ? Math.max(count, 0) : count > 0 ? count : 0;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const maxFraction = unit === 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${numberFormat(currentLanguage(), maxFraction).format(value)} ${BYTE_UNITS[unit]}`;
}
