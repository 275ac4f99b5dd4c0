// Row geometry of the message table. Every row is a 34 px main line, plus a
// 28 px hint line while hints are shown, plus its unfolded hint details and
// data block. Unfolded rows are few, so the layout keeps only them (sorted
// by row, with their extra heights summed in order): a row's offset is
// row × base height plus the extras above it, and the row at a position is
// found by binary search over the unfolded rows. Laying out a million rows
// costs as much as laying out the handful that are unfolded.

import { COLUMN_GAP, TABLE_PADDING_X, rowOfStoreIndex, type FilteredRows } from "../frameTable";

export const MAIN_LINE_HEIGHT = 34;
export const HINT_LINE_HEIGHT = 28;
export const HINT_DETAILS_PADDING = 8;
export const HINT_DETAIL_LINE_HEIGHT = 20;
export const DATA_BLOCK_PADDING = 8;
export const DATA_LINE_HEIGHT = 14;
export const DATA_BLOCK_MIN_HEIGHT = 30;

export const MESSAGE_COLUMN_TEMPLATE = "4px 45px 80px 70px 70px 40px 60px 50px minmax(0, 1fr)";
export const INITIAL_MESSAGE_COLUMN_WIDTHS: readonly number[] = [4, 45, 80, 70, 70, 40, 60, 50, 0];

export const MessageColumn = {
  Indicator: 0,
  Index: 1,
  Time: 2,
  TxId: 3,
  RxId: 4,
  Cea: 5,
  Dir: 6,
  Len: 7,
  Data: 8,
} as const;

/** Column widths for a canvas `width` px wide: the data column gets the rest. */
export function messageColumnWidths(width: number, base: readonly number[] = INITIAL_MESSAGE_COLUMN_WIDTHS): number[] {
  const widths = base.slice();
  let fixed = 0;
  for (let c = 0; c <= 7; c++) fixed += widths[c];
  widths[MessageColumn.Data] = Math.max(0, width - 2 * TABLE_PADDING_X - 8 * COLUMN_GAP - fixed);
  return widths;
}

/** 12 plus the widths of columns 0..c−1 and a gap between each two of them (445 for the data column). */
export function getColumnStart(widths: readonly number[], c: number): number {
  let x = TABLE_PADDING_X;
  for (let k = 0; k < c; k++) x += widths[k];
  return x + Math.max(0, c - 1) * COLUMN_GAP;
}

/** Height of an unfolded hint with n details. */
export function hintDetailsHeight(n: number): number {
  return 2 * HINT_DETAILS_PADDING + HINT_DETAIL_LINE_HEIGHT * n;
}

/** Height of the unfolded data block of `length` bytes. */
export function dataBlockHeight(length: number, bytesPerLine: number): number {
  const lines = Math.max(1, Math.ceil(length / bytesPerLine));
  return Math.max(DATA_BLOCK_MIN_HEIGHT, 2 * DATA_BLOCK_PADDING + DATA_LINE_HEIGHT * lines);
}

/** What the layout needs to know of the rows' messages. */
export interface LayoutInputs {
  rows: FilteredRows;
  showHints: boolean;
  expandedHints: ReadonlySet<number>;
  expandedData: ReadonlySet<number>;
  /** Detail lines of the visible hint of the message at a store index. */
  detailCount(storeIndex: number): number;
  /** Data bytes of the message at a store index. */
  dataLength(storeIndex: number): number;
  bytesPerLine: number;
}

const EMPTY: Int32Array = new Int32Array(0);

export class MessageRowLayout {
  /** Height of a folded row. */
  baseHeight = MAIN_LINE_HEIGHT;
  count = 0;
  totalHeight = 0;
  /** Unfolded rows in row order, with their hint-details and data-block heights. */
  private rows: Int32Array = EMPTY;
  private hintExtra: Int32Array = EMPTY;
  private dataExtra: Int32Array = EMPTY;
  /** Sum of the extras of unfolded rows 0..k−1. */
  private before: Float64Array = new Float64Array(1);

  /** Lays out the rows; costs O(u log n) for u unfolded messages. */
  compute(input: LayoutInputs): void {
    this.baseHeight = MAIN_LINE_HEIGHT + (input.showHints ? HINT_LINE_HEIGHT : 0);
    this.count = input.rows.length;
    const found = new Map<number, { hint: number; data: number }>();
    const rowOf = (storeIndex: number) => rowOfStoreIndex(input.rows, input.rows.length, storeIndex);
    if (input.showHints) {
      for (const s of input.expandedHints) {
        const r = rowOf(s);
        if (r < 0) continue;
        const n = input.detailCount(s);
        if (n > 0) found.set(r, { hint: hintDetailsHeight(n), data: 0 });
      }
    }
    for (const s of input.expandedData) {
      const r = rowOf(s);
      if (r < 0) continue;
      const data = dataBlockHeight(input.dataLength(s), input.bytesPerLine);
      const e = found.get(r);
      if (e) e.data = data;
      else found.set(r, { hint: 0, data });
    }
    const order = [...found.keys()].sort((a, b) => a - b);
    this.rows = Int32Array.from(order);
    this.hintExtra = Int32Array.from(order, (r) => found.get(r)!.hint);
    this.dataExtra = Int32Array.from(order, (r) => found.get(r)!.data);
    this.before = new Float64Array(order.length + 1);
    for (let k = 0; k < order.length; k++) this.before[k + 1] = this.before[k] + this.hintExtra[k] + this.dataExtra[k];
    this.totalHeight = this.count * this.baseHeight + this.before[order.length];
  }

  /** Index into the unfolded list of row r, or −1. */
  private unfoldedIndex(r: number): number {
    let lo = 0;
    let hi = this.rows.length - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >>> 1;
      const v = this.rows[mid];
      if (v === r) return mid;
      if (v < r) lo = mid + 1;
      else hi = mid - 1;
    }
    return -1;
  }

  /** Number of unfolded rows above row r. */
  private unfoldedBefore(r: number): number {
    let lo = 0;
    let hi = this.rows.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (this.rows[mid] < r) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  getTotalHeight(): number {
    return this.totalHeight;
  }

  /** Top of row r (the sum of the heights of rows 0..r−1). */
  rowOffset(r: number): number {
    return r * this.baseHeight + this.before[this.unfoldedBefore(r)];
  }

  /** Height of row r; 0 outside the list. */
  getRowHeight(r: number): number {
    if (r < 0 || r >= this.count) return 0;
    return this.baseHeight + this.hintDetailsHeight(r) + this.dataExpandedHeight(r);
  }

  /** Height of row r's unfolded hint details (0 when folded or without details). */
  hintDetailsHeight(r: number): number {
    const k = this.unfoldedIndex(r);
    return k < 0 ? 0 : this.hintExtra[k];
  }

  /** Height of row r's unfolded data block (0 when folded). */
  dataExpandedHeight(r: number): number {
    const k = this.unfoldedIndex(r);
    return k < 0 ? 0 : this.dataExtra[k];
  }

  /**
   * The last row whose top is at or above y: −1 without rows, 0 above the
   * first row, the last row below the end.
   */
  getRowIndexAtY(y: number): number {
    if (this.count === 0) return -1;
    if (y < 0) return 0;
    // Last unfolded row whose top is ≤ y.
    let lo = 0;
    let hi = this.rows.length - 1;
    let k = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >>> 1;
      if (this.rows[mid] * this.baseHeight + this.before[mid] <= y) {
        k = mid;
        lo = mid + 1;
      } else hi = mid - 1;
    }
    let r: number;
    if (k < 0) r = Math.floor(y / this.baseHeight);
    else {
      const top = this.rows[k] * this.baseHeight + this.before[k];
      const height = this.baseHeight + this.hintExtra[k] + this.dataExtra[k];
      r = y < top + height ? this.rows[k] : this.rows[k] + 1 + Math.floor((y - top - height) / this.baseHeight);
    }
    return Math.min(r, this.count - 1);
  }
}
