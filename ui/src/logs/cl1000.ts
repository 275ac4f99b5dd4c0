// CL1000 text logs: "#" metadata lines, the column line, then one frame a line.
//
//   # Key: value                      metadata (see readCl1000Metadata)
//   Timestamp;Type;ID;Data            column line; frames follow it
//   DDTHHMMSSmmm;T;ID;DATA            e.g. 01T000000050;0;7e8;04410c2ee0000000
//
// DD counts days from 01 (two or more digits), the rest is the time of day and
// milliseconds relative to the start of the log; the 11-digit form without "T"
// is read too. T is 0 (standard) or 1 (extended); ID is hex without prefix; DATA
// is two hex digits a byte without separators.

import {
  FD_MAX_DATA,
  FrameOutput,
  MAX_FRAME_ID,
  MAX_LINE_BYTES,
  MalformedLines,
  hexDigitValue,
  parseDecimalValue,
  parseHexValue,
  walkLinesChunked,
  type CanFrame,
  type LogMetadata,
  type ParseResult,
  type ProgressCallback,
  type ReadOptions,
} from "./textLog";

export const CL1000_COLUMN_LINE = "Timestamp;Type;ID;Data";

// The day has two or more digits: a capture spanning 100 days or more (or a
// frame list mixing clocks) is written with a longer day, and must read back.
const TIME_WITH_T = /^(\d{2,})T(\d{2})(\d{2})(\d{2})(\d{3})$/;
const TIME_NO_T = /^(\d{2})(\d{2})(\d{2})(\d{2})(\d{3})$/;

export interface Cl1000Line {
  frame: CanFrame | undefined;
  warning: boolean;
}

const NO_FRAME: Cl1000Line = Object.freeze({ frame: undefined, warning: false }) as Cl1000Line;
const BAD_LINE: Cl1000Line = Object.freeze({ frame: undefined, warning: true }) as Cl1000Line;

function parseTime(field: string): number {
  const m = TIME_WITH_T.exec(field) ?? TIME_NO_T.exec(field);
  if (!m) return Number.NaN;
  const ms =
    (Number(m[1]) - 1) * 86_400_000 +
    Number(m[2]) * 3_600_000 +
    Number(m[3]) * 60_000 +
    Number(m[4]) * 1_000 +
    Number(m[5]);
  // A day field of hundreds of digits is no time.
  return Number.isFinite(ms) ? ms * 1000 : Number.NaN;
}

/**
 * One CL1000 line. Empty lines, "#" lines and the column line give neither a
 * frame nor a warning. A line whose data has a non-hex character or an odd
 * number of digits yields its frame and a warning; data of more than 64
 * bytes (more than a CAN FD frame carries) is a warning without a frame.
 */
export function parseCl1000Line(line: string): Cl1000Line {
  const trimmed = line.trim();
  if (trimmed.length === 0 || trimmed.charCodeAt(0) === 0x23 || trimmed === CL1000_COLUMN_LINE) return NO_FRAME;
  const fields = trimmed.split(";");
  if (fields.length < 4) return BAD_LINE;
  const timestamp_us = parseTime(fields[0]);
  if (Number.isNaN(timestamp_us)) return BAD_LINE;
  const type = fields[1].trim();
  if (type !== "0" && type !== "1") return BAD_LINE;
  const id = parseHexValue(fields[2]);
  if (Number.isNaN(id) || id > MAX_FRAME_ID) return BAD_LINE;
  const dataText = fields[3].trim();
  let warning = (dataText.length & 1) === 1;
  const data: number[] = [];
  for (let i = 0; i < dataText.length; i += 2) {
    const hi = hexDigitValue(dataText.charCodeAt(i));
    const lo = i + 1 < dataText.length ? hexDigitValue(dataText.charCodeAt(i + 1)) : -2;
    if (hi < 0 || lo === -1) warning = true;
    // Each pair is a hex value: leading blanks skipped, digits up to the first
    // non-digit; a pair without a digit is skipped.
    const v = lo === -2 ? hi : hi >= 0 && lo >= 0 ? hi * 16 + lo : parseHexValue(dataText.slice(i, i + 2));
    if (!Number.isNaN(v) && v >= 0) data.push(v);
    // More data than any CAN frame carries: no frame.
    if (data.length > FD_MAX_DATA) return BAD_LINE;
  }
  return { frame: { timestamp_us, id, extended: type === "1", dlc: data.length, data }, warning };
}

/** True when a line of the text, trimmed, is the column line. */
export function hasCl1000ColumnLine(text: string): boolean {
  for (let at = text.indexOf(CL1000_COLUMN_LINE); at >= 0; at = text.indexOf(CL1000_COLUMN_LINE, at + 1)) {
    const lineStart = text.lastIndexOf("\n", at) + 1;
    let lineEnd = text.indexOf("\n", at);
    if (lineEnd < 0) lineEnd = text.length;
    if (text.slice(lineStart, lineEnd).trim() === CL1000_COLUMN_LINE) return true;
  }
  return false;
}

/**
 * Reads the frames of a CL1000 log. Everything up to and including the first
 * column line is skipped without counting; later lines go through
 * `parseCl1000Line`, except lines longer than MAX_LINE_BYTES, which are
 * malformed. The metadata comes from `readCl1000Metadata`.
 */
export async function readCl1000Log(
  text: string,
  onProgress?: ProgressCallback,
  options?: ReadOptions,
): Promise<ParseResult> {
  const out = new FrameOutput(options);
  const bad = new MalformedLines();
  let inData = false;
  await walkLinesChunked(
    text,
    (start, end, index) => {
      if (end - start > MAX_LINE_BYTES) {
        if (inData) bad.add(index + 1);
        return;
      }
      const line = text.slice(start, end);
      if (!inData) {
        if (line.trim() === CL1000_COLUMN_LINE) inData = true;
        return;
      }
      const r = parseCl1000Line(line);
      if (r.warning) bad.add(index + 1);
      if (r.frame) out.push(r.frame);
    },
    onProgress,
    out,
  );
  return out.result(undefined, bad);
}

const METADATA_LINE = /^#\s*([^:]+):\s*(\S.*)$/;

/** YYYYMMDDTHHMMSS as "YYYY-MM-DD HH:MM:SS"; anything else unchanged. */
export function formatCl1000Time(value: string): string {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})$/.exec(value);
  return m ? `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}:${m[6]}` : value;
}

/** "500000" as "500 kbit/s", "1250000" as "1.25 Mbit/s"; not a number stays as it is. */
export function formatBitRate(value: string): string {
  const t = parseDecimalValue(value);
  if (Number.isNaN(t)) return value;
  if (t >= 1_000_000) return `${t / 1_000_000} Mbit/s`;
  if (t >= 1_000) return `${t / 1_000} kbit/s`;
  return `${t} bit/s`;
}

type Cl1000Field =
  | "loggerType"
  | "hwRevision"
  | "fwRevision"
  | "loggerId"
  | "sessionNumber"
  | "splitNumber"
  | "captureTime"
  | "bitRate"
  | "silentMode"
  | "cyclicMode";

const METADATA_KEYS: ReadonlyMap<string, [Cl1000Field, (v: string) => string]> = new Map([
  ["logger type", ["loggerType", (v: string) => v]],
  ["hw rev", ["hwRevision", (v: string) => v]],
  ["fw rev", ["fwRevision", (v: string) => v]],
  ["logger id", ["loggerId", (v: string) => v]],
  ["session no.", ["sessionNumber", (v: string) => v]],
  ["split no.", ["splitNumber", (v: string) => v]],
  ["time", ["captureTime", formatCl1000Time]],
  ["bit-rate", ["bitRate", formatBitRate]],
  ["silent mode", ["silentMode", (v: string) => v]],
  ["cyclic mode", ["cyclicMode", (v: string) => v]],
]);

/**
 * The header of a CL1000 log: "#", optional blanks, key, ":", optional blanks
 * and a value. The value loses one double quote at each end, then surrounding
 * blanks. A later line overwrites an earlier one.
 */
export function readCl1000Metadata(text: string, frameCount: number): LogMetadata {
  const found: Partial<Record<Cl1000Field, string>> = {};
  let start = 0;
  while (start <= text.length) {
    let end = text.indexOf("\n", start);
    if (end === -1) end = text.length;
    if (text.charCodeAt(start) === 0x23) {
      let line = text.slice(start, end);
      if (line.endsWith("\r")) line = line.slice(0, -1);
      const m = METADATA_LINE.exec(line);
      if (m) {
        const entry = METADATA_KEYS.get(m[1].trim().toLowerCase());
        if (entry) {
          let value = m[2];
          if (value.startsWith('"')) value = value.slice(1);
          if (value.endsWith('"')) value = value.slice(0, -1);
          found[entry[0]] = entry[1](value.trim());
        }
      }
    }
    start = end + 1;
  }
  const metadata: LogMetadata = { type: "cl1000", frameCount };
  for (const [, [field]] of METADATA_KEYS) {
    const v = found[field];
    if (v !== undefined) metadata[field] = v;
  }
  return metadata;
}

function pad(n: number, width: number): string {
  return String(n).padStart(width, "0");
}

/** The 17 header lines of a CL1000 log from `loggerId`, started at `stamp` ("20251220T113000"), the column line last. */
export function cl1000HeaderLines(loggerId: string, stamp: string): string[] {
  return [
    "# Logger type: CAN-Logger-App",
    "# HW rev: 1.0",
    "# FW rev: 1.0",
    `# Logger ID: ${loggerId}`,
    "# Session No.: 1",
    "# Split No.: 1",
    `# Time: ${stamp}`,
    '# Value separator: ";"',
    "# Time format: 4",
    '# Time separator: ""',
    '# Time separator ms: ""',
    '# Date separator: ""',
    '# Time and date separator: "T"',
    "# Bit-rate: 500000",
    "# Silent mode: false",
    "# Cyclic mode: false",
    CL1000_COLUMN_LINE,
  ];
}

/**
 * Writes frames as a CL1000 log (17 header lines, then one line a frame, no
 * line feed after the last). Times are whole milliseconds relative to the
 * first frame. Lost on the way: sub-millisecond parts, absolute times, the
 * CAN FD flags, the K-Line flag (such a frame is written as a standard frame
 * with its id) and a DLC beyond the data. A frame earlier than the first is
 * written at 0 rather than as a line no reader accepts.
 */
/** Frames by index: a list, or a view of a store's columns that makes each frame when asked. */
export type Cl1000Frames = readonly CanFrame[] | { readonly length: number; get(index: number): CanFrame };

/**
 * The CL1000 log of `frames` in pieces (the header, then a line at a time,
 * each piece but the first starting with its line feed): joined, they are
 * `writeCl1000Log`'s text; written one after the other, a log of millions of
 * frames is never one string.
 */
export function* cl1000LogPieces(frames: Cl1000Frames, now: Date = new Date()): Generator<string, void, undefined> {
  const at = (i: number): CanFrame =>
    Array.isArray(frames) ? (frames as readonly CanFrame[])[i] : (frames as { get(i: number): CanFrame }).get(i);
  const stamp =
    `${pad(now.getUTCFullYear(), 4)}${pad(now.getUTCMonth() + 1, 2)}${pad(now.getUTCDate(), 2)}` +
    `T${pad(now.getUTCHours(), 2)}${pad(now.getUTCMinutes(), 2)}${pad(now.getUTCSeconds(), 2)}`;
  const lines = cl1000HeaderLines("app0001", stamp);
  yield lines.join("\n");
  const first = frames.length > 0 ? at(0).timestamp_us : 0;
  for (let i = 0; i < frames.length; i++) {
    const f = at(i);
    const ms = Math.max(0, Math.floor((f.timestamp_us - first) / 1000));
    const s = Math.floor(ms / 1000);
    let data = "";
    for (const b of f.data) data += (b < 16 ? "0" : "") + b.toString(16);
    yield (
      "\n" +
      `${pad(Math.floor(s / 86_400) + 1, 2)}T${pad(Math.floor(s / 3600) % 24, 2)}${pad(Math.floor(s / 60) % 60, 2)}` +
      `${pad(s % 60, 2)}${pad(ms % 1000, 3)};${f.extended ? "1" : "0"};${f.id.toString(16)};${data}`
    );
  }
}

export function writeCl1000Log(frames: readonly CanFrame[], now: Date = new Date()): string {
  return [...cl1000LogPieces(frames, now)].join("");
}
