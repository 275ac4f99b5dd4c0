// Columnar CAN CSV: a header naming the columns, one frame a row, one data
// byte a column.
//
//   Time,ID,Ext,DLC,D0,D1,D2
//   1700000000.25,7E8,0,3,06,41,0C
//
// Recognised column names (trimmed, any case): "time stamp"/"timestamp"/"time";
// "id"; "extended"/"ext"; "len"/"dlc"/"length"; data columns "d<n>",
// "data<n>", "byte<n>" (blanks before the number allowed). Every column from the
// first to the last data column is data. The time unit is guessed from the
// first positive time: above 1e15 µs, above 1e12 ms, above 1e9 s, else µs.

import {
  FrameOutput,
  MAX_FRAME_ID,
  MalformedLines,
  firstLines,
  parseDecimalValue,
  parseHexValue,
  walkLinesChunked,
  type LogMetadata,
  type ParseResult,
  type ProgressCallback,
  type ReadOptions,
} from "./textlog";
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

/**
 * Reads a columnar CAN CSV. Rows before the header are ignored. The first row
 * whose time is not a number switches the rest of the file to synthetic times
 * (frame index × 1,000 µs). Data fields that are not hex bytes are skipped; a
 * missing or empty field ends a row's data.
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
  if (!layout) return out.result({ frameCount: 0, syntheticTimestamps: true, sourceFormat: "csv" }, new MalformedLines());

  let factor = 1;
  if (layout.timestamp >= 0) {
    const sample = firstLines(text, headerIndex + 20).slice(headerIndex + 1);
    for (const raw of sample) {
      const field = cleanCsvLine(raw).split(",")[layout.timestamp];
      if (field === undefined) continue;
      const v = parseDecimalValue(field.trim());
      if (v > 0) {
        factor = timeFactor(v);
        break;
      }
    }
  }

  const bad = new MalformedLines();
  const dataColumns = layout.dataEnd - layout.dataStart;
  let realTimes = layout.timestamp >= 0;

  await walkLinesChunked(
    text,
    (start, end, index) => {
      if (index <= headerIndex) return;
      const line = cleanCsvLine(text.slice(start, end));
      if (line.length === 0) return;
      const fields = line.split(",");
      if (fields.length <= layout.dataStart || layout.id >= fields.length) {
        bad.add(index + 1);
        return;
      }
      const id = parseHexValue(stripHexPrefix(fields[layout.id].trim()));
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
        if (field === undefined) break;
        const t = field.trim();
        if (t.length === 0) break;
        const v = parseHexValue(stripHexPrefix(t));
        // Not a number, or not a byte: skipped.
        if (Number.isNaN(v) || v > 0xff) continue;
        data.push(v);
      }
      let timestamp_us = out.count() * 1000;
      if (realTimes) {
        const v = Math.round(parseDecimalValue((fields[layout.timestamp] ?? "").trim()) * factor);
        // Not a number, or too large once scaled: no usable time.
        if (Number.isFinite(v)) timestamp_us = v;
        else realTimes = false;
      }
      out.push({ timestamp_us, id, extended, dlc: data.length, data });
    },
    onProgress,
    out,
  );

  const frameCount = out.count();
  const metadata: Partial<LogMetadata> = { frameCount, syntheticTimestamps: !realTimes, sourceFormat: "csv" };
  if (realTimes && frameCount >= 2) {
    const captureStart = formatPlausibleTime(out.timestampAt(0));
    const captureEnd = formatPlausibleTime(out.timestampAt(frameCount - 1));
    if (captureStart !== undefined) metadata.captureStart = captureStart;
    if (captureEnd !== undefined) metadata.captureEnd = captureEnd;
  }
  return out.result(metadata, bad);
}
