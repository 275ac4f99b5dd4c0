// Small pure readings of the panels: ECU labels and counts, DLC fields and
// the hex search field, and the protocol choices.

import type { AddressingMode, HintType } from "../../engine";

/** An ECU identifier in upper-case hex: 8 digits above 0x7FF, else 3. */
export function formatEcuId(id: number): string {
  return (id >>> 0)
    .toString(16)
    .toUpperCase()
    .padStart(id > 0x7ff ? 8 : 3, "0");
}

/** A frame count of the ECU list: plain below 1,000, else thousands with one decimal and "k". */
export function formatEcuCount(count: number): string {
  return count < 1000 ? String(count) : `${(count / 1000).toFixed(1)}k`;
}

/**
 * A DLC field's entry: its leading decimal integer ("3.7" gives 3); an empty
 * or non-numeric entry gives `fallback` (0 for the minimum, 64 for the
 * maximum). Values outside 0-64 are kept as typed.
 */
export function parseDlcField(text: string, fallback: number): number {
  const n = parseInt(text, 10);
  return Number.isNaN(n) ? fallback : n;
}

/** The hexadecimal digits of a text, upper-cased (everything else dropped). */
export function hexDigitsOnly(text: string): string {
  return text.replace(/[^0-9A-Fa-f]/g, "").toUpperCase();
}

/** `value` with `inserted` replacing the selection [start, end); also returns the caret after it. */
export function spliceText(
  value: string,
  start: number,
  end: number,
  inserted: string,
): { text: string; caret: number } {
  const a = Math.max(0, Math.min(start, value.length));
  const b = Math.max(a, Math.min(end, value.length));
  return { text: value.slice(0, a) + inserted + value.slice(b), caret: a + inserted.length };
}

export interface AddressingOption {
  value: AddressingMode;
  labelKey: string;
  /** Shown under K-Line (true) or everywhere else (false). */
  kline: boolean;
}

/** The transport panel's protocol choices, in display order. */
export const addressingOptions: readonly AddressingOption[] = Object.freeze([
  { value: "normal", labelKey: "filter.addressing.normal", kline: false },
  { value: "extended", labelKey: "filter.addressing.extended", kline: false },
  { value: "tp20", labelKey: "filter.addressing.tp20", kline: false },
  { value: "ccp", labelKey: "filter.addressing.ccp", kline: false },
  { value: "xcp", labelKey: "filter.addressing.xcp", kline: false },
  { value: "kline", labelKey: "filter.addressing.kline", kline: true },
  { value: "j1939", labelKey: "filter.addressing.j1939", kline: false },
]);

/** The choices offered while the pass-thru form is (or is not) set to K-Line. */
export function addressingOptionsFor(isKline: boolean): AddressingOption[] {
  return addressingOptions.filter((o) => o.kline === isKline);
}

/** Hint types in chip order. */
export const hintTypeOrder: readonly HintType[] = Object.freeze(["request", "positive", "negative", "busy"]);

export type ResultTone = "none" | "red" | "normal" | "amber";

/** Which result text the search bar shows, and in which colour. */
export function searchResultText(
  query: string,
  resultCount: number,
  visibleResultCount: number,
  currentIndex: number,
): { tone: ResultTone; key?: string; values?: Record<string, number> } {
  if (query.trim() === "") return { tone: "none" };
  if (resultCount === 0) return { tone: "red", key: "search.no_results" };
  const values = { current: currentIndex + 1, total: resultCount };
  if (visibleResultCount < resultCount) {
    return { tone: "amber", key: "search.result_count_filtered", values: { ...values, visible: visibleResultCount } };
  }
  return { tone: "normal", key: "search.result_count", values };
}
