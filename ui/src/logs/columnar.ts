// Columnar CAN CSV: a header naming the columns, one frame a row, one data
// byte a column.
//
//   Time,ID,Ext,DLC,D0,D1,D2
//   1700000000.25,7E8,0,3,06,41,0C
//
// Recognised column names (trimmed, any case): "time stamp"/"timestamp"/"time";
// "id"; "extended"/"ext"; "len"/"dlc"/"length"; data columns "d<n>",
// "data<n>", "byte<n>" (blanks before the number allowed). Every column from the
// first to the last data column is data. ID and data cells are hexadecimal
// (an optional "0x"); a cell with any other character makes its row malformed.
// The time unit is guessed from the median of the positive times among the
// first rows, so that one odd row cannot rescale the file: above 1e15 µs,
// above 1e12 ms, above 1e9 s, else µs.

import {
  FD_MAX_DATA,
  FrameOutput,
  MAX_FRAME_ID,
  MAX_LINE_BYTES,
  MalformedLines,
  firstLines,
  isAllHex,
  parseDecimalValue,
  parseHexValue,
  walkLinesChunked,
  type LogMetadata,
  type ParseResult,
  type ProgressCallback,
  type ReadOptions,
} from "./textLog";
import { cleanCsvLine } from "./csv";
import { formatPlausibleTime } from "./format";

/** Column indices of a columnar CSV; -1 when a column is absent. */
export interface ColumnarLayout {
  timestamp: number;
  id: number;
  extended: number;
  dlc: number;
  /** First data column. */
  dataStart: number;
  /** One past the last data column. */
  dataEnd: number;
}

const HEADER_LINE = /\bid\b.*\b(?:d0|d1|data\s*0|byte\s*0)\b/i;
const DATA_COLUMN = /^(?:d\d+|data\s*\d+|byte\s*\d+)$/;

function isHeaderLine(line: string): boolean {
  return HEADER_LINE.test(line);
}

/** True when one of the first 5 lines names an ID column and later a D0/D1/Data 0/Byte 0 column. */
export function isColumnarCanCsv(text: string): boolean {
  return firstLines(text, 5).some((l) => isHeaderLine(cleanCsvLine(l)));
}

/** The column map of a header line, or undefined when it has no "id" or no data column. */
export function mapColumnarHeader(header: string): ColumnarLayout | undefined {
  const layout: ColumnarLayout = { timestamp: -1, id: -1, extended: -1, dlc: -1, dataStart: -1, dataEnd: -1 };
  header.split(",").forEach((raw, i) => {
    const name = raw.trim().toLowerCase();
    if (name === "time stamp" || name === "timestamp" || name === "time") layout.timestamp = i;
    else if (name === "id") layout.id = i;
    else if (name === "extended" || name === "ext") layout.extended = i;
    else if (name === "len" || name === "dlc" || name === "length") layout.dlc = i;
    else if (DATA_COLUMN.test(name)) {
      if (layout.dataStart < 0) layout.dataStart = i;
      layout.dataEnd = i + 1;
    }
  });
  if (layout.id < 0 || layout.dataStart < 0) return undefined;
  return layout;
}

function stripHexPrefix(s: string): string {
  return s.length >= 2 && s.charCodeAt(0) === 0x30 && (s.charCodeAt(1) | 0x20) === 0x78 ? s.slice(2) : s;
}

/** Factor from the file's time values to microseconds, from their size. */
function timeFactor(value: number): number {
  if (value > 1e15) return 1;
  if (value > 1e12) return 1_000;
  if (value > 1e9) return 1_000_000;
  return 1;
}

/** Rows after the header whose positive times decide the unit. */
const UNIT_SAMPLE_ROWS = 64;

const TIME_CELL = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;

/** A time cell that is a decimal number and nothing else; NaN otherwise. */
function parseTimeCell(field: string | undefined): number {
  const t = (field ?? "").trim();
  return TIME_CELL.test(t) ? parseDecimalValue(t) : Number.NaN;
}

/** A hexadecimal cell (optional "0x") with nothing else in it; NaN otherwise. */
function parseHexCell(field: string): number {
  const digits = stripHexPrefix(field.trim());
  return isAllHex(digits) ? parseHexValue(digits) : Number.NaN;
}

/** The unit factor from the median of the positive times in the first rows after the header. */
function sampleTimeFactor(text: string, headerIndex: number, column: number): number {
  const values: number[] = [];
  for (const raw of firstLines(text, headerIndex + 1 + UNIT_SAMPLE_ROWS).slice(headerIndex + 1)) {
    const v = parseTimeCell(cleanCsvLine(raw).split(",")[column]);
    if (v > 0) values.push(v);
  }
  if (values.length === 0) return 1;
  values.sort((a, b) => a - b);
  return timeFactor(values[(values.length - 1) >> 1]);
}

/** Where frame times come from; "undecided" until the first frame's row decides. */
type TimeSource = "undecided" | "real" | "synthetic";

/**
 * Reads a columnar CAN CSV. Rows before the header are ignored. Times are the
 * file's own when the first frame's row has a readable time; a later row whose
 * time is not a number is malformed and skipped. Without a time column, or when
 * the first frame's row has no readable time, every frame gets a synthetic time
 * (frame index × 1,000 µs). Data cells above 0xFF are skipped; a missing or
 * empty cell ends a row's data.
 */
export async function readColumnarCanCsv(
  text: string,
  onProgress?: ProgressCallback,
  options?: ReadOptions,
): Promise<ParseResult> {
  const out = new FrameOutput(options);
  const head = firstLines(text, 10);
  const headerIndex = head.findIndex((l) => isHeaderLine(cleanCsvLine(l)));
  const layout = headerIndex >= 0 ? mapColumnarHeader(cleanCsvLine(head[headerIndex])) : undefined;
  if (!layout)
    return out.result({ frameCount: 0, syntheticTimestamps: true, sourceFormat: "csv" }, new MalformedLines());

  const factor = layout.timestamp >= 0 ? sampleTimeFactor(text, headerIndex, layout.timestamp) : 1;
  const bad = new MalformedLines();
  const dataColumns = layout.dataEnd - layout.dataStart;
  let times: TimeSource = layout.timestamp >= 0 ? "undecided" : "synthetic";

  await walkLinesChunked(
    text,
    (start, end, index) => {
      if (index <= headerIndex) return;
      if (end - start > MAX_LINE_BYTES) {
        bad.add(index + 1);
        return;
      }
      const line = cleanCsvLine(text.slice(start, end));
      if (line.length === 0) return;
      const fields = line.split(",");
      if (fields.length <= layout.dataStart || layout.id >= fields.length) {
        bad.add(index + 1);
        return;
      }
      const id = parseHexCell(fields[layout.id]);
      if (Number.isNaN(id) || id > MAX_FRAME_ID) {
        bad.add(index + 1);
        return;
      }
      let extended: boolean;
      if (layout.extended >= 0) {
        const v = (fields[layout.extended] ?? "").trim().toLowerCase();
        extended = v === "true" || v === "1" || v === "yes";
      } else {
        extended = id > 0x7ff;
      }
      let n = dataColumns;
      if (layout.dlc >= 0 && layout.dlc < fields.length) {
        const count = parseDecimalValue(fields[layout.dlc].trim());
        if (!Number.isNaN(count)) n = Math.max(0, Math.min(Math.floor(count), dataColumns));
      }
      const data: number[] = [];
      for (let k = 0; k < n; k++) {
        const field = fields[layout.dataStart + k];
        if (field === undefined || field.trim().length === 0) break;
        const v = parseHexCell(field);
        if (Number.isNaN(v)) {
          bad.add(index + 1);
          return;
        }
        if (v > 0xff) continue;
        data.push(v);
      }
      // More data than any CAN frame carries: no frame.
      if (data.length > FD_MAX_DATA) {
        bad.add(index + 1);
        return;
      }
      let timestamp_us = out.count() * 1000;
      if (times !== "synthetic") {
        // Not a number, or too large once scaled: no usable time.
        const v = Math.round(parseTimeCell(fields[layout.timestamp]) * factor);
        if (Number.isFinite(v)) {
          timestamp_us = v;
          times = "real";
        } else if (times === "undecided") {
          times = "synthetic";
        } else {
          bad.add(index + 1);
          return;
        }
      }
      out.push({ timestamp_us, id, extended, dlc: data.length, data });
    },
    onProgress,
    out,
  );

  const frameCount = out.count();
  const synthetic = times === "synthetic";
  const metadata: Partial<LogMetadata> = { frameCount, syntheticTimestamps: synthetic, sourceFormat: "csv" };
  if (!synthetic && frameCount >= 2) {
    const captureStart = formatPlausibleTime(out.timestampAt(0));
    const captureEnd = formatPlausibleTime(out.timestampAt(frameCount - 1));
    if (captureStart !== undefined) metadata.captureStart = captureStart;
    if (captureEnd !== undefined) metadata.captureEnd = captureEnd;
  }
  return out.result(metadata, bad);
}
