// The texts of one frame row, computed from the store's columns without a
// canvas: what each cell says, where and in which colour.

import { parseKLineHeader } from "../../engine";
import { FRAME_BRS, FRAME_EXTENDED, FRAME_FD, FRAME_KLINE } from "../../logs";
import type { CellText } from "./canvas";
import { asciiPreview, formatFrameId, formatSeconds, hexPreview } from "./format";
import { CELL_INSET, FrameColumn } from "./layout";

/** Read access to the stored frames by store index (the frame store's list). */
export interface FrameSource {
  readonly length: number;
  timestampAt(i: number): number;
  idAt(i: number): number;
  flagsAt(i: number): number;
  dataAt(i: number): Uint8Array;
}

/** The row list of a filtered view: visible row → store index. */
export interface FilteredRows {
  readonly length: number;
  originalIndex(row: number): number;
}

/** Membership test of store indices (a Set works). */
export interface IndexSet {
  has(index: number): boolean;
}

export const KLINE_MODE_COLOR = "#b388ff";

const hex2 = (b: number) => (b & 0xff).toString(16).toUpperCase().padStart(2, "0");

/** Per-paint settings a row's cells depend on. */
export interface FrameCellContext {
  frames: FrameSource;
  isKline: boolean;
  baseTimestamp: number;
  /** Left edge of each column (`cellStarts`). */
  starts: readonly number[];
  widths: readonly number[];
  dataMaxChars: number;
  asciiMaxChars: number;
}

/** The bytes a K-Line frame's row shows and its header fields. */
export function klineParts(data: Uint8Array): {
  source: number;
  target: number;
  checksum: number | undefined;
  payload: number[];
} {
  const h = parseKLineHeader(data);
  return { source: h.source, target: h.target, checksum: h.checksum, payload: h.payload };
}

/** Sets cell `k` of `out` (reusing the object already there) and returns k + 1. */
function putCell(out: CellText[], k: number, text: string, x: number, align: CanvasTextAlign, color: string): number {
  const cell = out[k];
  if (cell === undefined) out[k] = { text, x, align, color };
  else {
    cell.text = text;
    cell.x = x;
    cell.align = align;
    cell.color = color;
  }
  return k + 1;
}

/**
 * The cell texts of the frame at store index `i`, written into `out` (its
 * cell objects are reused and it is cut to the row's cells): the tables draw
 * every visible row ten times a second while a live capture comes in, and a
 * fresh list of fresh cells per row was garbage in proportion to that.
 */
export function frameRowCells(i: number, c: FrameCellContext, out: CellText[] = []): CellText[] {
  const { frames, starts, widths } = c;
  const flags = frames.flagsAt(i);
  const data = frames.dataAt(i);
  const Index = FrameColumn.Index;
  const Time = FrameColumn.Time;
  let k = putCell(out, 0, String(i + 1), starts[Index] + widths[Index] - CELL_INSET, "right", "table-index");
  k = putCell(
    out,
    k,
    formatSeconds(frames.timestampAt(i), c.baseTimestamp),
    starts[Time] + widths[Time] - CELL_INSET,
    "right",
    "table-timestamp",
  );
  const Ext = FrameColumn.Ext;
  const Mode = FrameColumn.Mode;
  const Dlc = FrameColumn.Dlc;
  const dataX = starts[FrameColumn.Data] + CELL_INSET;
  const asciiX = starts[FrameColumn.Ascii] + CELL_INSET;

  if (c.isKline && (flags & FRAME_KLINE) !== 0) {
    const kl = klineParts(data);
    const x = starts[FrameColumn.Id];
    k = putCell(out, k, hex2(kl.source), x + 4, "left", "table-kline-source");
    k = putCell(out, k, "→", x + 24, "left", "table-kline-arrow");
    k = putCell(out, k, hex2(kl.target), x + 40, "left", "table-kline-target");
    k = putCell(
      out,
      k,
      kl.checksum === undefined ? "--" : hex2(kl.checksum),
      starts[Ext] + widths[Ext] / 2,
      "center",
      "table-kline-checksum",
    );
    k = putCell(out, k, "KLINE", starts[Mode] + widths[Mode] / 2, "center", KLINE_MODE_COLOR);
    k = putCell(out, k, String(kl.payload.length), starts[Dlc] + widths[Dlc] / 2, "center", "table-dlc");
    k = putCell(
      out,
      k,
      kl.payload.length === 0 ? "--" : hexPreview(kl.payload, c.dataMaxChars),
      dataX,
      "left",
      "table-data",
    );
    k = putCell(
      out,
      k,
      kl.payload.length === 0 ? "" : asciiPreview(kl.payload, c.asciiMaxChars),
      asciiX,
      "left",
      "table-ascii",
    );
    out.length = k;
    return out;
  }

  const extended = (flags & FRAME_EXTENDED) !== 0;
  let mode = "CAN";
  let modeColor = "table-can-classic";
  if (c.isKline) {
    mode = "KLINE";
    modeColor = KLINE_MODE_COLOR;
  } else if ((flags & FRAME_FD) !== 0) {
    mode = (flags & FRAME_BRS) !== 0 ? "BRS" : "FD";
    modeColor = "table-fd";
  }
  k = putCell(
    out,
    k,
    formatFrameId(frames.idAt(i), extended),
    starts[FrameColumn.Id] + CELL_INSET,
    "left",
    extended ? "table-id-extended" : "table-id-standard",
  );
  k = putCell(out, k, extended ? "E" : "S", starts[Ext] + widths[Ext] / 2, "center", "table-index");
  k = putCell(out, k, mode, starts[Mode] + widths[Mode] / 2, "center", modeColor);
  k = putCell(out, k, String(data.length), starts[Dlc] + widths[Dlc] / 2, "center", "table-dlc");
  k = putCell(out, k, hexPreview(data, c.dataMaxChars), dataX, "left", "table-data");
  k = putCell(out, k, asciiPreview(data, c.asciiMaxChars), asciiX, "left", "table-ascii");
  out.length = k;
  return out;
}
