// Geometry of the frame table: fixed 32 px rows, nine columns whose data
// column takes what the others leave, and the row window a paint covers.

export const FRAME_ROW_HEIGHT = 32;
export const TABLE_PADDING_X = 12;
export const COLUMN_GAP = 2;
export const CELL_INSET = 4;

export const FRAME_COLUMN_TEMPLATE = "4px 45px 80px 100px 50px 45px 50px minmax(0, 1fr) 100px";
export const INITIAL_FRAME_COLUMN_WIDTHS: readonly number[] = [4, 45, 80, 100, 50, 45, 50, 0, 100];

export const FrameColumn = {
  Indicator: 0,
  Index: 1,
  Time: 2,
  Id: 3,
  Ext: 4,
  Mode: 5,
  Dlc: 6,
  Data: 7,
  Ascii: 8,
} as const;

/** Column widths for a canvas `width` px wide: the data column gets the rest. */
export function frameColumnWidths(width: number, base: readonly number[] = INITIAL_FRAME_COLUMN_WIDTHS): number[] {
  const widths = base.slice();
  let fixed = 0;
  for (let c = 0; c <= 6; c++) fixed += widths[c];
  widths[FrameColumn.Data] = Math.max(
    0,
    width - 2 * TABLE_PADDING_X - 8 * COLUMN_GAP - widths[FrameColumn.Ascii] - fixed,
  );
  return widths;
}

/**
 * Left edge of each column on the canvas: the same grid as the DOM header
 * (12 px padding, 2 px gaps), so that cells sit under their headings. The
 * cursor stands at 16 after the indicator column and moves on by each
 * column's width plus the gap.
 */
export function cellStarts(widths: readonly number[]): number[] {
  const starts: number[] = [];
  let x = TABLE_PADDING_X;
  for (const w of widths) {
    starts.push(x);
    x += w + COLUMN_GAP;
  }
  return starts;
}

/** Characters of `charWidth` px that fit a column `width` px wide (5 px kept free on each side). */
export function charsThatFit(width: number, charWidth: number): number {
  if (!(charWidth > 0)) return 0;
  return Math.max(0, Math.floor((width - 10) / charWidth));
}

/** Visible rows a paint covers: [first, end), one extra row below the viewport. */
export interface RowWindow {
  first: number;
  end: number;
}

export function frameRowWindow(offset: number, height: number, count: number): RowWindow {
  const first = Math.max(0, Math.floor(offset / FRAME_ROW_HEIGHT));
  const end = Math.min(count, Math.ceil((offset + height) / FRAME_ROW_HEIGHT) + 1);
  return { first, end: Math.max(first, end) };
}

/** The visible row under a point `y` px below the top of the canvas, or -1. */
export function frameRowAt(y: number, offset: number, count: number): number {
  const r = Math.floor((y + offset) / FRAME_ROW_HEIGHT);
  return r >= 0 && r < count ? r : -1;
}

/** Offset that centres visible row r in a viewport `viewportHeight` px high. */
export function centredFrameOffset(row: number, viewportHeight: number): number {
  return Math.max(0, row * FRAME_ROW_HEIGHT - (viewportHeight - FRAME_ROW_HEIGHT) / 2);
}

/**
 * Visible row of a store index in a row list whose store indices ascend
 * (binary search), or -1 when the list does not hold it. A null list shows
 * every store index at its own row.
 */
export function rowOfStoreIndex(
  rows: { readonly length: number; originalIndex(row: number): number } | null,
  count: number,
  storeIndex: number,
): number {
  if (rows === null) return storeIndex >= 0 && storeIndex < count ? storeIndex : -1;
  let lo = 0;
  let hi = rows.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >>> 1;
    const v = rows.originalIndex(mid);
    if (v === storeIndex) return mid;
    if (v < storeIndex) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}
