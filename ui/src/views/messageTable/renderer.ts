// Paints the filtered messages onto a canvas at a virtual scroll offset:
// only the rows that intersect the viewport, each with its main line, hint
// line and unfolded parts. Hints are computed for the painted rows and the
// unfolded ones only, never for the whole list.

import type { Hint, TransportMessage } from "../../engine";
import {
  CanvasTableBase,
  devicePixelRatio,
  drawEmptyNote,
  drawRowChrome,
  fillPanel,
  resolveColor,
  type CanvasLike,
  type FilteredRows,
  type IndexSet,
  type ThemeColors,
  formatSeconds,
  cellStarts,
} from "../frameTable";
import { isRecordingDrawnRows, reportDrawnRows } from "../drawnRows";
import { drawDataBlock, drawHintDetails, drawHintLine, hintFonts } from "./blocks";
import { messageRowCells, type MessageCellText } from "./cells";
import {
  calculateDataBytesPerLine,
  formatHex,
  formatHexPreview,
  formatMessageId,
  formatRxId,
  getVisibleHint,
} from "./format";
import {
  HINT_LINE_HEIGHT,
  INITIAL_MESSAGE_COLUMN_WIDTHS,
  MAIN_LINE_HEIGHT,
  MessageRowLayout,
  getColumnStart,
  messageColumnWidths,
} from "./layout";

export const MESSAGE_TABLE_COLOR_NAMES: readonly string[] = [
  "table-panel-bg",
  "surface-striped",
  "table-row-selected",
  "table-row-search",
  "table-row-request",
  "table-row-response",
  "table-row-hover",
  "table-header-text",
  "table-data",
  "table-index",
  "table-timestamp",
  "table-id-extended",
  "table-id-rx",
  "table-cea",
  "table-direction-request",
  "table-direction-response",
  "table-length",
  "hint-summary-bg",
  "hint-summary-text",
  "hint-summary-hover",
  "hint-chevron",
  "hint-detail-value",
  "hint-details-bg",
  "table-border",
  "text-dimmed",
  "table-header-bg",
  "bg-primary",
  "accent",
  "table-search-ring",
  "table-search-bar",
];

export const DEFAULT_UI_FONT_FAMILY = "Inter, Avenir, Helvetica, Arial, sans-serif";

/** The filtered message view: visible row → store index and message. */
export interface FilteredMessageRows extends FilteredRows {
  msgAt(row: number): TransportMessage;
}

function bodyFontFamily(): string {
  if (typeof document === "undefined" || !document.body || typeof getComputedStyle !== "function")
    return DEFAULT_UI_FONT_FAMILY;
  const family = getComputedStyle(document.body).fontFamily;
  return family && family.trim() !== "" ? family : DEFAULT_UI_FONT_FAMILY;
}

const EMPTY_SET: ReadonlySet<number> = new Set();

export class MessageTableRenderer extends CanvasTableBase {
  filteredMessages: FilteredMessageRows | null = null;
  messages: readonly TransportMessage[] = [];
  baseTimestamp = 0;
  selectedMessageIndex: number | null = null;
  searchMatches: IndexSet | undefined = undefined;
  searchResultIndex: number | undefined = undefined;
  showHints = false;
  smartCaptureEnabled = false;
  expandedHints: ReadonlySet<number> = EMPTY_SET;
  expandedData: ReadonlySet<number> = EMPTY_SET;
  columnWidths: number[] = INITIAL_MESSAGE_COLUMN_WIDTHS.slice();
  readonly uiFontFamily: string;
  dataBytesPerLine = 64;
  /** Width of one character of the table font (measured at resize). */
  charWidth = 0;
  readonly layout = new MessageRowLayout();
  private starts: number[] = cellStarts(this.columnWidths);

  constructor(canvas: CanvasLike, dpr: number = devicePixelRatio(), uiFontFamily: string = bodyFontFamily()) {
    super(canvas, dpr, MESSAGE_TABLE_COLOR_NAMES);
    this.uiFontFamily = uiFontFamily;
  }

  resize(width: number, height: number): void {
    this.charWidth = this.sizeTo(width, height);
    this.columnWidths = messageColumnWidths(width, this.columnWidths);
    this.starts = cellStarts(this.columnWidths);
    this.dataBytesPerLine = calculateDataBytesPerLine(width, this.ctx.measureText("FF ").width);
  }

  setData(
    filteredMessages: FilteredMessageRows,
    messages: readonly TransportMessage[],
    baseTimestamp: number,
    selectedMessageIndex: number | null,
    searchMatches: IndexSet | undefined,
    searchResultIndex: number | undefined,
    showHints: boolean,
    smartCaptureEnabled: boolean,
    expandedHints: ReadonlySet<number>,
    expandedData: ReadonlySet<number>,
  ): void {
    this.filteredMessages = filteredMessages;
    this.messages = messages;
    this.baseTimestamp = baseTimestamp;
    this.selectedMessageIndex = selectedMessageIndex;
    this.searchMatches = searchMatches;
    this.searchResultIndex = searchResultIndex;
    this.showHints = showHints;
    this.smartCaptureEnabled = smartCaptureEnabled;
    this.expandedHints = expandedHints;
    this.expandedData = expandedData;
    this.calculateRowOffsets();
  }

  /** Lays the rows out again (only the unfolded ones need their hints). */
  calculateRowOffsets(): void {
    const rows = this.filteredMessages;
    if (!rows) {
      this.layout.compute({
        rows: { length: 0, originalIndex: () => 0 },
        showHints: this.showHints,
        expandedHints: EMPTY_SET,
        expandedData: EMPTY_SET,
        detailCount: () => 0,
        dataLength: () => 0,
        bytesPerLine: this.dataBytesPerLine,
      });
      return;
    }
    this.layout.compute({
      rows,
      showHints: this.showHints,
      expandedHints: this.expandedHints,
      expandedData: this.expandedData,
      detailCount: (i) => {
        const m = this.messages[i];
        return m ? (this.getVisibleHint(m)?.details?.length ?? 0) : 0;
      },
      dataLength: (i) => this.messages[i]?.data.length ?? 0,
      bytesPerLine: this.dataBytesPerLine,
    });
  }

  get totalHeight(): number {
    return this.layout.totalHeight;
  }

  getTotalHeight(): number {
    return this.layout.totalHeight;
  }

  getRowHeight(r: number): number {
    return this.layout.getRowHeight(r);
  }

  getRowIndexAtY(y: number): number {
    return this.layout.getRowIndexAtY(y);
  }

  rowOffset(r: number): number {
    return this.layout.rowOffset(r);
  }

  getColumnStart(c: number): number {
    return getColumnStart(this.columnWidths, c);
  }

  formatHex(bytes: ArrayLike<number>): string {
    return formatHex(bytes);
  }

  formatHexPreview(bytes: ArrayLike<number>): string {
    return formatHexPreview(bytes);
  }

  formatId(id: number | undefined, kline: boolean): string {
    return formatMessageId(id, kline);
  }

  formatRxId(message: TransportMessage): string {
    return formatRxId(message);
  }

  formatTimestamp(timestampUs: number): string {
    return formatSeconds(timestampUs, this.baseTimestamp);
  }

  getVisibleHint(message: TransportMessage): Hint | null {
    return getVisibleHint(message, { showHints: this.showHints, smartCaptureEnabled: this.smartCaptureEnabled });
  }

  getRowBackground(storeIndex: number, message: TransportMessage): string {
    return this.themeColor(messageRowBackground(this, storeIndex, message));
  }

  getIndicatorColor(storeIndex: number): string {
    return this.themeColor(messageIndicatorColor(this, storeIndex));
  }

  render(virtualOffset: number): void {
    const { ctx, colors, width, height, layout } = this;
    fillPanel(ctx, colors, width, height);
    const rows = this.filteredMessages;
    if (!rows || rows.length === 0) {
      drawEmptyNote(ctx, colors, width, height, this.messages.length === 0 ? "No messages" : "No matching messages");
      reportDrawnRows("messages", []);
      return;
    }
    const fonts = hintFonts(this.uiFontFamily);
    const cellContext = { baseTimestamp: this.baseTimestamp, starts: this.starts, widths: this.columnWidths, width };
    const drawn: string[][] | null = isRecordingDrawnRows() ? [] : null;
    const first = layout.getRowIndexAtY(virtualOffset);
    let top = layout.rowOffset(first);
    for (let r = first; r < rows.length && top < virtualOffset + height; r++) {
      const rowHeight = layout.getRowHeight(r);
      const i = rows.originalIndex(r);
      const m = rows.msgAt(r);
      const y = top - virtualOffset;
      top += rowHeight;
      if (!m) continue;
      drawRowChrome(ctx, colors, width, {
        y,
        height: rowHeight,
        background: messageRowBackground(this, i, m),
        borderY: y + MAIN_LINE_HEIGHT - 1,
        indicator: messageIndicatorColor(this, i),
        indicatorY: y + 10,
        indicatorHeight: 14,
      });
      ctx.font = this.font;
      ctx.textBaseline = "middle";
      const cells = messageRowCells(i, m, this.expandedData.has(i), cellContext);
      drawMainCells(ctx, colors, cells, y + MAIN_LINE_HEIGHT / 2, this.charWidth);

      let below = y + MAIN_LINE_HEIGHT;
      const hint = this.showHints ? this.getVisibleHint(m) : null;
      if (this.showHints) {
        drawHintLine(ctx, colors, fonts, width, below, m, hint, this.expandedHints.has(i), this.dpr);
        below += HINT_LINE_HEIGHT;
      }
      const detailsHeight = layout.hintDetailsHeight(r);
      if (detailsHeight > 0 && hint) {
        drawHintDetails(ctx, colors, fonts, width, below, detailsHeight, hint);
        below += detailsHeight;
      }
      const dataHeight = layout.dataExpandedHeight(r);
      if (dataHeight > 0) drawDataBlock(ctx, colors, width, below, dataHeight, m.data, this.dataBytesPerLine);
      if (drawn) {
        const texts = cells.map((c) => c.text);
        if (this.showHints) texts.push(hint?.summary ?? "");
        drawn.push(texts);
      }
    }
    if (drawn) reportDrawnRows("messages", drawn);
  }
}

/** Draws the main line; a clipped cell is clipped only when its (monospace) text is wider than its room. */
function drawMainCells(
  ctx: CanvasRenderingContext2D,
  colors: ThemeColors,
  cells: readonly MessageCellText[],
  y: number,
  charWidth: number,
): void {
  for (const c of cells) {
    if (c.text === "") continue;
    ctx.fillStyle = resolveColor(colors, c.color);
    ctx.textAlign = c.align;
    if (c.clip === undefined || (charWidth > 0 && c.text.length * charWidth <= c.clip - 4)) {
      ctx.fillText(c.text, c.x, y);
      continue;
    }
    ctx.save();
    ctx.beginPath();
    ctx.rect(c.x - 4, y - MAIN_LINE_HEIGHT / 2, c.clip, MAIN_LINE_HEIGHT);
    ctx.clip();
    ctx.fillText(c.text, c.x, y);
    ctx.restore();
  }
}

export interface MessageRowState {
  selectedMessageIndex: number | null;
  searchMatches: IndexSet | undefined;
  searchResultIndex: number | undefined;
}

/** Theme variable of a row's background; first match wins. */
export function messageRowBackground(s: MessageRowState, storeIndex: number, message: TransportMessage): string {
  if (storeIndex === s.selectedMessageIndex) return "table-row-selected";
  if (s.searchMatches?.has(storeIndex)) return "table-row-search";
  return message.direction === "request" ? "table-row-request" : "table-row-response";
}

/** Theme variable of a row's indicator bar, or null for none. */
export function messageIndicatorColor(s: MessageRowState, storeIndex: number): string | null {
  if (storeIndex === s.selectedMessageIndex) return "accent";
  if (storeIndex === s.searchResultIndex) return "table-search-ring";
  if (s.searchMatches?.has(storeIndex)) return "table-search-bar";
  return null;
}
