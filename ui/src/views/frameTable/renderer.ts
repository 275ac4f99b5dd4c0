// Paints the visible rows of the frame list onto a canvas at a virtual
// scroll offset. Only rows that intersect the viewport (and one below) are
// drawn, read straight from the store's columns.

import { CanvasTableBase, devicePixelRatio, drawCells, type CanvasLike, type CellText } from "./canvas";
import { frameRowCells, type FilteredRows, type FrameSource, type IndexSet } from "./cells";
import { isRecordingDrawnRows, reportDrawnRows } from "../drawnRows";
import { formatFrameId, formatSeconds } from "./format";
import { drawEmptyNote, drawRowChrome, fillPanel, type RowChrome } from "./lines";
import {
  FRAME_ROW_HEIGHT,
  FrameColumn,
  INITIAL_FRAME_COLUMN_WIDTHS,
  cellStarts,
  charsThatFit,
  frameColumnWidths,
  frameRowWindow,
} from "./layout";

/** Theme variables the frame table reads (`table-data` stands twice; the second read changes nothing). */
export const FRAME_TABLE_COLOR_NAMES: readonly string[] = [
  "table-panel-bg",
  "surface-striped",
  "table-row-selected",
  "table-row-measure",
  "table-row-search",
  "table-row-hover",
  "table-header-text",
  "table-data",
  "table-index",
  "table-timestamp",
  "table-id-extended",
  "table-id-standard",
  "table-dlc",
  "table-data",
  "accent",
  "table-direction-response",
  "table-search-ring",
  "table-search-bar",
  "table-fd",
  "table-can-classic",
  "table-kline-source",
  "table-kline-target",
  "table-kline-arrow",
  "table-kline-checksum",
  "table-border",
  "text-dimmed",
  "table-header-bg",
  "table-ascii",
  "bg-primary",
];

export class FrameTableRenderer extends CanvasTableBase {
  filteredFrames: FilteredRows | null = null;
  frames: FrameSource | null = null;
  frameFilterPassthrough = true;
  baseTimestamp = 0;
  selectedFrameIndex: number | null = null;
  measureFrameIndex: number | null = null;
  searchMatches: IndexSet | undefined = undefined;
  searchResultIndex: number | undefined = undefined;
  isKline = false;
  columnWidths: number[] = INITIAL_FRAME_COLUMN_WIDTHS.slice();
  dataMaxChars = 0;
  asciiMaxChars = 0;
  private starts: number[] = cellStarts(this.columnWidths);
  /** One row's chrome and cells, filled again for every row drawn (no garbage per row). */
  private readonly rowChrome: RowChrome = {
    y: 0,
    height: FRAME_ROW_HEIGHT,
    background: "",
    borderY: 0,
    indicator: null,
    indicatorY: 0,
    indicatorHeight: 16,
  };
  private readonly rowCells: CellText[] = [];

  constructor(canvas: CanvasLike, dpr: number = devicePixelRatio()) {
    super(canvas, dpr, FRAME_TABLE_COLOR_NAMES);
  }

  resize(width: number, height: number): void {
    const charWidth = this.sizeTo(width, height);
    this.columnWidths = frameColumnWidths(width, this.columnWidths);
    this.starts = cellStarts(this.columnWidths);
    this.dataMaxChars = charsThatFit(this.columnWidths[FrameColumn.Data], charWidth);
    this.asciiMaxChars = charsThatFit(this.columnWidths[FrameColumn.Ascii], charWidth);
  }

  setData(
    filteredFrames: FilteredRows | null,
    frames: FrameSource,
    frameFilterPassthrough: boolean,
    baseTimestamp: number,
    selectedFrameIndex: number | null,
    measureFrameIndex: number | null,
    searchMatches: IndexSet | undefined,
    searchResultIndex: number | undefined,
    isKline: boolean,
  ): void {
    this.filteredFrames = filteredFrames;
    this.frames = frames;
    this.frameFilterPassthrough = frameFilterPassthrough;
    this.baseTimestamp = baseTimestamp;
    this.selectedFrameIndex = selectedFrameIndex;
    this.measureFrameIndex = measureFrameIndex;
    this.searchMatches = searchMatches;
    this.searchResultIndex = searchResultIndex;
    this.isKline = isKline;
  }

  formatId(id: number, extended: boolean): string {
    return formatFrameId(id, extended);
  }

  formatTimestamp(timestampUs: number): string {
    return formatSeconds(timestampUs, this.baseTimestamp);
  }

  /** Number of visible rows. */
  visibleCount(): number {
    if (this.frameFilterPassthrough) return this.frames?.length ?? 0;
    return this.filteredFrames?.length ?? 0;
  }

  /** Store index of visible row r. */
  storeIndexOf(row: number): number {
    return this.frameFilterPassthrough || !this.filteredFrames ? row : this.filteredFrames.originalIndex(row);
  }

  getRowBackground(storeIndex: number, visibleRow: number): string {
    return this.themeColor(frameRowBackground(this, storeIndex, visibleRow));
  }

  getIndicatorColor(storeIndex: number): string {
    return this.themeColor(frameIndicatorColor(this, storeIndex));
  }

  render(virtualOffset: number): void {
    const { ctx, colors, width, height } = this;
    fillPanel(ctx, colors, width, height);
    ctx.font = this.font;
    ctx.textBaseline = "middle";

    const count = this.visibleCount();
    const frames = this.frames;
    if (count === 0 || !frames) {
      const note = !frames || frames.length === 0 ? "No frames" : "No matching frames";
      drawEmptyNote(ctx, colors, width, height, note);
      reportDrawnRows("frames", []);
      return;
    }

    const { first, end } = frameRowWindow(virtualOffset, height, count);
    const cellContext = {
      frames,
      isKline: this.isKline,
      baseTimestamp: this.baseTimestamp,
      starts: this.starts,
      widths: this.columnWidths,
      dataMaxChars: this.dataMaxChars,
      asciiMaxChars: this.asciiMaxChars,
    };
    const drawn: string[][] | null = isRecordingDrawnRows() ? [] : null;
    for (let r = first; r < end; r++) {
      const i = this.storeIndexOf(r);
      if (!(i >= 0 && i < frames.length)) continue;
      const y = r * FRAME_ROW_HEIGHT - virtualOffset;
      const chrome = this.rowChrome;
      chrome.y = y;
      chrome.background = frameRowBackground(this, i, r);
      chrome.borderY = y + FRAME_ROW_HEIGHT - 1;
      chrome.indicator = frameIndicatorColor(this, i);
      chrome.indicatorY = y + 8;
      drawRowChrome(ctx, colors, width, chrome);
      const cells = frameRowCells(i, cellContext, this.rowCells);
      drawCells(ctx, colors, cells, y + FRAME_ROW_HEIGHT / 2);
      drawn?.push(cells.map((c) => c.text));
    }
    if (drawn) reportDrawnRows("frames", drawn);
  }
}

/** What row colours depend on. */
export interface FrameRowState {
  selectedFrameIndex: number | null;
  measureFrameIndex: number | null;
  searchMatches: IndexSet | undefined;
  searchResultIndex: number | undefined;
}

/** Theme variable of a row's background; first match wins. */
export function frameRowBackground(s: FrameRowState, storeIndex: number, visibleRow: number): string {
  if (storeIndex === s.selectedFrameIndex) return "table-row-selected";
  if (storeIndex === s.measureFrameIndex) return "table-row-measure";
  if (s.searchMatches?.has(storeIndex)) return "table-row-search";
  return visibleRow % 2 === 0 ? "surface-striped" : "table-panel-bg";
}

/** Theme variable of a row's indicator bar, or null for none. */
export function frameIndicatorColor(s: FrameRowState, storeIndex: number): string | null {
  if (storeIndex === s.selectedFrameIndex) return "accent";
  if (storeIndex === s.measureFrameIndex) return "table-direction-response";
  if (storeIndex === s.searchResultIndex) return "table-search-ring";
  if (s.searchMatches?.has(storeIndex)) return "table-search-bar";
  return null;
}
