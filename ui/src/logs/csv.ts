// The two small CAN CSV layouts. Neither carries usable times: frames get
// synthetic times 1 ms apart.
//
// Minimal candump CSV, one frame a line, an optional "id,data" header (an id
// or data token with a character that is not hexadecimal makes its line
// malformed):
//   id,data bytes
//   7DF,02 01 0C
//   0x7E8, 0x06 0x41 0x0C
//
// Semicolon CAN CSV, after its header line (ASCII and Time are not read):
//   CAN ID;Ext;RTR;DLC;Msg;ASCII;Time
//   7E8;0;0;3;06 41 0C;.A.;12:00:01

import {
  FD_MAX_DATA,
  FrameOutput,
  MAX_FRAME_ID,
  MAX_LINE_BYTES,
  MalformedLines,
  firstLines,
  hexDigitValue,
  isAllHex,
  parseHexValue,
  walkLinesChunked,
  type CanFrame,
  type LogMetadata,
  type ParseResult,
  type ProgressCallback,
  type ReadOptions,
} from "./textLog";

/** Line without a leading U+FEFF and surrounding blanks. */
export function cleanCsvLine(line: string): string {
  return (line.charCodeAt(0) === 0xfeff ? line.slice(1) : line).trim();
}

export interface HexDataField {
  bytes: number[];
  warning: boolean;
  /** A token held a character that is not hexadecimal. */
  invalid: boolean;
}

/**
 * Bytes of a CSV data field: one double quote at each end removed, then
 * blanks; tokens separated by blanks, each with an optional "0x". A token with
 * a non-hex character is skipped, warns and marks the field invalid; an odd
 * number of digits warns; a longer token gives one byte per complete pair (a
 * final odd digit is dropped).
 */
export function parseHexDataField(field: string): HexDataField {
  let f = field;
  if (f.startsWith('"')) f = f.slice(1);
  if (f.endsWith('"')) f = f.slice(0, -1);
  f = f.trim();
  const bytes: number[] = [];
  let warning = false;
  let invalid = false;
  if (f.length === 0) return { bytes, warning, invalid };
  for (let token of f.split(/\s+/)) {
    if (token.length >= 2 && token.charCodeAt(0) === 0x30 && (token.charCodeAt(1) | 0x20) === 0x78)
      token = token.slice(2);
    if (!isAllHex(token)) {
      warning = true;
      invalid = true;
      continue;
    }
    if (token.length & 1) warning = true;
    if (token.length <= 2) {
      bytes.push(parseInt(token, 16));
      continue;
    }
    for (let i = 0; i + 1 < token.length; i += 2) {
      bytes.push(hexDigitValue(token.charCodeAt(i)) * 16 + hexDigitValue(token.charCodeAt(i + 1)));
    }
  }
  return { bytes, warning, invalid };
}

const MINIMAL_HEADER = /^\s*id\s*,\s*data\s*(?:bytes)?\s*$/i;
const SEMICOLON_HEADER = /^can\s*id\s*;\s*ext\s*;\s*rtr\s*;\s*dlc\s*;\s*msg\s*;\s*ascii\s*;\s*time$/i;
const SEMICOLON_ID = /^(?:0x)?[0-9a-f]{1,8}$/i;

function stripHexPrefix(s: string): string {
  return s.length >= 2 && s.charCodeAt(0) === 0x30 && (s.charCodeAt(1) | 0x20) === 0x78 ? s.slice(2) : s;
}

/** True for "id,data" header forms: the minimal header or "id" before a comma and "data" after it. */
function isMinimalHeaderLike(line: string, before: string, after: string): boolean {
  return MINIMAL_HEADER.test(line) || (before.trim().toLowerCase() === "id" && after.toLowerCase().includes("data"));
}

/** True when one of the first 10 lines is a header, or at least 2 of them look like "id,data" lines. */
export function isCanCsv(text: string): boolean {
  let dataLines = 0;
  for (const raw of firstLines(text, 10)) {
    const line = cleanCsvLine(raw);
    if (line.length === 0) continue;
    if (MINIMAL_HEADER.test(line) || SEMICOLON_HEADER.test(line)) return true;
    const comma = line.indexOf(",");
    if (comma === -1) continue;
    const before = line.slice(0, comma);
    const after = line.slice(comma + 1);
    if (before.toLowerCase() === "id" && after.toLowerCase().includes("data")) return true;
    if (isAllHex(stripHexPrefix(before))) {
      const rest = after.replace(/0x/gi, "");
      if (after.length === 0 || /^[0-9a-fA-F\s]*$/.test(rest)) dataLines++;
    }
  }
  return dataLines >= 2;
}

/**
 * One semicolon CSV line as a frame at `timestamp_us`, or undefined when the
 * line is not a usable data frame (bad field, remote frame, DLC above 8, fewer
 * data bytes than the DLC). Extra data bytes are dropped.
 */
export function parseSemicolonCsvLine(line: string, timestamp_us: number): CanFrame | undefined {
  const fields = line.split(";", 5).map((f) => f.trim());
  if (fields.length < 5) return undefined;
  const [idText, ext, rtr, dlcText, msg] = fields;
  if (!SEMICOLON_ID.test(idText)) return undefined;
  if (ext !== "0" && ext !== "1") return undefined;
  if (rtr !== "0") return undefined;
  if (!/^[0-8]$/.test(dlcText)) return undefined;
  const id = parseHexValue(idText);
  const extended = ext === "1";
  if (id > (extended ? 0x1fffffff : 0x7ff)) return undefined;
  const dlc = Number(dlcText);
  const { bytes, warning } = parseHexDataField(msg);
  if (warning || bytes.length < dlc) return undefined;
  return { timestamp_us, id, extended, dlc, data: bytes.slice(0, dlc) };
}

/**
 * Reads a minimal candump CSV or, when one of the first 10 lines is its
 * header, a semicolon CAN CSV. The n-th frame (from 0) is at n × 1,000 µs.
 */
export async function readCanCsv(
  text: string,
  onProgress?: ProgressCallback,
  options?: ReadOptions,
): Promise<ParseResult> {
  const out = new FrameOutput(options);
  const bad = new MalformedLines();

  // Where the semicolon header is, if anywhere in the first 10 lines.
  const headerIndex = firstLines(text, 10).findIndex((l) => SEMICOLON_HEADER.test(cleanCsvLine(l)));
  const semicolon = headerIndex >= 0;

  await walkLinesChunked(
    text,
    (start, end, index) => {
      if (semicolon && index <= headerIndex) return;
      if (end - start > MAX_LINE_BYTES) {
        bad.add(index + 1);
        return;
      }
      const line = cleanCsvLine(text.slice(start, end));
      if (line.length === 0) return;
      const timestamp_us = out.count() * 1000;
      if (semicolon) {
        const frame = parseSemicolonCsvLine(line, timestamp_us);
        if (frame) out.push(frame);
        else bad.add(index + 1);
        return;
      }
      const comma = line.indexOf(",");
      if (comma === -1) {
        bad.add(index + 1);
        return;
      }
      const before = line.slice(0, comma);
      const after = line.slice(comma + 1);
      if (isMinimalHeaderLike(line, before, after)) return;
      const idDigits = stripHexPrefix(before.trim());
      const id = isAllHex(idDigits) ? parseHexValue(idDigits) : Number.NaN;
      if (Number.isNaN(id) || id > MAX_FRAME_ID) {
        bad.add(index + 1);
        return;
      }
      const { bytes, warning, invalid } = parseHexDataField(after);
      // More data than any CAN frame carries: no frame.
      if (invalid || bytes.length > FD_MAX_DATA) {
        bad.add(index + 1);
        return;
      }
      out.push({ timestamp_us, id, extended: id > 0x7ff, dlc: bytes.length, data: bytes });
      if (warning) bad.add(index + 1);
    },
    onProgress,
    out,
  );

  const metadata: Partial<LogMetadata> = { frameCount: out.count(), syntheticTimestamps: true, sourceFormat: "csv" };
  return out.result(metadata, bad);
}
