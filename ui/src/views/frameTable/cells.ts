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

/** The cell texts of the frame at store index `i`. */
export function frameRowCells(i: number, c: FrameCellContext): CellText[] {
  const { frames, starts, widths } = c;
  const flags = frames.flagsAt(i);
  const data = frames.dataAt(i);
  const left = (col: number) => starts[col] + CELL_INSET;
  const right = (col: number) => starts[col] + widths[col] - CELL_INSET;
  const centre = (col: number) => starts[col] + widths[col] / 2;

  const cells: CellText[] = [
    { text: String(i + 1), x: right(FrameColumn.Index), align: "right", color: "table-index" },
    {
      text: formatSeconds(frames.timestampAt(i), c.baseTimestamp),
      x: right(FrameColumn.Time),
      align: "right",
      color: "table-timestamp",
    },
  ];

  if (c.isKline && (flags & FRAME_KLINE) !== 0) {
    const k = klineParts(data);
    const x = starts[FrameColumn.Id];
    cells.push(
      { text: hex2(k.source), x: x + 4, align: "left", color: "table-kline-source" },
      { text: "→", x: x + 24, align: "left", color: "table-kline-arrow" },
      { text: hex2(k.target), x: x + 40, align: "left", color: "table-kline-target" },
      {
        text: k.checksum === undefined ? "--" : hex2(k.checksum),
        x: centre(FrameColumn.Ext),
        align: "center",
        color: "table-kline-checksum",
      },
      { text: "KLINE", x: centre(FrameColumn.Mode), align: "center", color: KLINE_MODE_COLOR },
      { text: String(k.payload.length), x: centre(FrameColumn.Dlc), align: "center", color: "table-dlc" },
      {
        text: k.payload.length === 0 ? "--" : hexPreview(k.payload, c.dataMaxChars),
        x: left(FrameColumn.Data),
        align: "left",
        color: "table-data",
      },
      {
        text: k.payload.length === 0 ? "" : asciiPreview(k.payload, c.asciiMaxChars),
        x: left(FrameColumn.Ascii),
        align: "left",
        color: "table-ascii",
      },
    );
    return cells;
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
  cells.push(
    {
      text: formatFrameId(frames.idAt(i), extended),
      x: left(FrameColumn.Id),
      align: "left",
      color: extended ? "table-id-extended" : "table-id-standard",
    },
    { text: extended ? "E" : "S", x: centre(FrameColumn.Ext), align: "center", color: "table-index" },
    { text: mode, x: centre(FrameColumn.Mode), align: "center", color: modeColor },
    { text: String(data.length), x: centre(FrameColumn.Dlc), align: "center", color: "table-dlc" },
    { text: hexPreview(data, c.dataMaxChars), x: left(FrameColumn.Data), align: "left", color: "table-data" },
    { text: asciiPreview(data, c.asciiMaxChars), x: left(FrameColumn.Ascii), align: "left", color: "table-ascii" },
  );
  return cells;
}
