// candump -L logs ("candump -l" files, "canplayer" input).
//
// Grammar of one line, after trimming (nothing else may follow):
//
//   line     = "(" ["-"] digits "." digits ")" blanks ifname blanks canid "#" payload
//   ifname   = one or more non-blank characters
//   canid    = one or more hex digits; extended when more than 3 digits or > 0x7FF
//   payload  = hexdata                      classic CAN
//            | "#" hexdigit hexdata         CAN FD: flags (bit 0 BRS, bit 1 ESI), then data
//   hexdata  = zero or more hex digits, two per byte; an odd final digit is one
//              byte and marks the line malformed (the frame is kept)
//
// A trailing direction mark (" R", " T" as asc2log writes them) or a remote
// frame ("123#R") does not match: such lines are malformed, never guessed at.

import {
  FrameOutput,
  MAX_FRAME_ID,
  MalformedLines,
  hexDigitValue,
  isBlankCode,
  walkLinesChunked,
  type CanFrame,
  type LogMetadata,
  type ParseResult,
  type ProgressCallback,
  type ReadOptions,
} from "./textLog";
import { FRAME_BRS, FRAME_ESI, FRAME_EXTENDED, FRAME_FD, type FrameColumns } from "./frameColumns";
import { formatPlausibleTime } from "./format";

/** Outcome of one line: no frame, a frame, or a frame whose data had a defect. */
const BAD = 0;
const OK = 1;
const ODD_DATA = 2;
/** A file's raw line holds a character outside ASCII: read it again as text. */
const NOT_ASCII = 3;
/** An empty or comment line. */
const SKIPPED = 4;

/**
 * The scanner reads bytes. A file's UTF-8 bytes go to it as they are; a line
 * of text (or a raw line with a byte outside ASCII) goes through `asciiLine`
 * first, which turns every blank into a space and every other character
 * outside ASCII into OTHER. Outside ASCII the grammar only tells blanks from
 * non-blanks, so both forms give the same outcome.
 */
const OTHER = 0xff;

function isAsciiBlank(c: number): boolean {
  return c === 0x20 || (c >= 0x09 && c <= 0x0d);
}

function isDigit(c: number): boolean {
  return c >= 0x30 && c <= 0x39;
}

/** The ASCII bytes at [start, end) as a string of their own. */
function asciiString(b: Uint8Array, start: number, end: number): string {
  let s = "";
  for (let i = start; i < end; i++) s += String.fromCharCode(b[i]);
  return s;
}

/** Microseconds from the seconds digits at [s0, s1) and the fraction at [f0, f1). */
function timeMicros(b: Uint8Array, negative: boolean, s0: number, s1: number, f0: number, f1: number): number {
  let seconds = 0;
  for (let i = s0; i < s1; i++) seconds = seconds * 10 + (b[i] - 0x30);
  if (negative || seconds > 9e9) {
    // Outside the exact path below (2^53 µs): take the double and round it.
    return Math.round(Number(asciiString(b, negative ? s0 - 1 : s0, f1)) * 1e6);
  }
  // Exact decimal rounding: the first 6 fraction digits are microseconds, the
  // rest rounds half up.
  let micros = 0;
  let i = f0;
  for (let k = 0; k < 6; k++, i++) micros = micros * 10 + (i < f1 ? b[i] - 0x30 : 0);
  if (i < f1 && b[i] >= 0x35) micros++;
  return seconds * 1_000_000 + micros;
}

/** Interface name range of the last line `scanLine` accepted. */
let ifStart = 0;
let ifEnd = 0;

/**
 * Checks the trimmed line at [p, end) against the grammar. An accepted line
 * becomes a row of `into` or, without a table, a record appended to `list`
 * (with neither, only the form is checked). Returns BAD, OK or ODD_DATA, or
 * NOT_ASCII (before anything is written) when `raw` is set and the interface
 * name holds a byte outside ASCII.
 */
function scanLine(
  b: Uint8Array,
  p: number,
  end: number,
  into: FrameColumns | undefined,
  list: CanFrame[] | undefined,
  raw: boolean,
): number {
  if (end - p < 10 || b[p] !== 0x28 /* ( */) return BAD;
  p++;
  const negative = b[p] === 0x2d; /* - */
  if (negative) p++;
  const s0 = p;
  while (p < end && isDigit(b[p])) p++;
  const s1 = p;
  if (s1 === s0 || p >= end || b[p] !== 0x2e /* . */) return BAD;
  p++;
  const f0 = p;
  while (p < end && isDigit(b[p])) p++;
  const f1 = p;
  if (f1 === f0 || p >= end || b[p] !== 0x29 /* ) */) return BAD;
  p++;
  // blanks, interface name, blanks
  const b0 = p;
  while (p < end && isAsciiBlank(b[p])) p++;
  if (p === b0) return BAD;
  const i0 = p;
  for (; p < end; p++) {
    const c = b[p];
    if (isAsciiBlank(c)) break;
    if (c >= 0x80 && raw) return NOT_ASCII;
  }
  const i1 = p;
  while (p < end && isAsciiBlank(b[p])) p++;
  if (p === i1) return BAD;
  // identifier
  const id0 = p;
  let id = 0;
  for (; p < end; p++) {
    const d = hexDigitValue(b[p]);
    if (d < 0) break;
    id = id * 16 + d;
  }
  const idDigits = p - id0;
  if (idDigits === 0 || p >= end || b[p] !== 0x23 /* # */) return BAD;
  // A frame record holds 32 bits; a longer identifier is not a CAN frame.
  if (id > MAX_FRAME_ID) return BAD;
  p++;
  let fd = -1;
  if (p < end && b[p] === 0x23) {
    p++;
    fd = p < end ? hexDigitValue(b[p]) : -1;
    if (fd < 0) return BAD;
    p++;
  }
  const nDigits = end - p;
  const nBytes = (nDigits + 1) >> 1;
  let bytes: Uint8Array | undefined;
  let data: number[] | undefined;
  let at = 0;
  if (into) {
    bytes = into.reserveBytes(nBytes);
    at = into.byteLength;
  } else if (list) {
    data = [];
  }
  for (; p + 1 < end; p += 2) {
    const hi = hexDigitValue(b[p]);
    const lo = hexDigitValue(b[p + 1]);
    if ((hi | lo) < 0) return BAD;
    if (bytes) bytes[at++] = hi * 16 + lo;
    else if (data) data.push(hi * 16 + lo);
  }
  if (p < end) {
    const hi = hexDigitValue(b[p]);
    if (hi < 0) return BAD;
    if (bytes) bytes[at] = hi;
    else if (data) data.push(hi);
  }
  ifStart = i0;
  ifEnd = i1;
  const extended = idDigits > 3 || id > 0x7ff;
  if (!into && !list) return (nDigits & 1) === 0 ? OK : ODD_DATA;
  const timestamp_us = timeMicros(b, negative, s0, s1, f0, f1);
  // Hundreds of second digits are no time a frame can carry.
  if (!Number.isFinite(timestamp_us)) return BAD;
  if (into) {
    let flags = extended ? FRAME_EXTENDED : 0;
    if (fd >= 0) flags |= FRAME_FD | (fd & 1 ? FRAME_BRS : 0) | (fd & 2 ? FRAME_ESI : 0);
    into.commit(timestamp_us, id, flags, nBytes);
  } else if (list && data) {
    list.push(
      fd < 0
        ? { timestamp_us, id, extended, dlc: nBytes, data }
        : {
            timestamp_us,
            id,
            extended,
            is_fd: true,
            bitrate_switch: (fd & 1) !== 0,
            error_state_indicator: (fd & 2) !== 0,
            dlc: nBytes,
            data,
          },
    );
  }
  return (nDigits & 1) === 0 ? OK : ODD_DATA;
}

/** Trims the line [s, e) of `b`; SKIPPED when it is empty or a comment, else what `scanLine` says. */
function scanTrimmed(
  b: Uint8Array,
  s: number,
  e: number,
  into: FrameColumns | undefined,
  list: CanFrame[] | undefined,
  raw: boolean,
): number {
  while (s < e && isAsciiBlank(b[s])) s++;
  while (e > s && isAsciiBlank(b[e - 1])) e--;
  if (s === e || b[s] === 0x23 /* # */) return SKIPPED;
  return scanLine(b, s, e, into, list, raw);
}

let scratch = new Uint8Array(256);

/**
 * The characters at [start, end) of `text` as scanner bytes (see OTHER), in a
 * shared buffer from index 0: valid until the next call.
 */
function asciiLine(text: string, start: number, end: number): Uint8Array {
  if (end - start > scratch.length) scratch = new Uint8Array(Math.max(end - start, scratch.length * 2));
  const b = scratch;
  for (let i = start, k = 0; i < end; i++, k++) {
    const c = text.charCodeAt(i);
    b[k] = c < 0x80 ? c : isBlankCode(c) ? 0x20 : OTHER;
  }
  return b;
}

/**
 * The characters at [start, end) in a string of their own. A slice of a long
 * text may share the text's storage, and a name kept in the metadata would
 * then keep the whole decoded file alive for as long as the log is open.
 */
function detachedSlice(text: string, start: number, end: number): string {
  let s = "";
  for (let i = start; i < end; i++) s += String.fromCharCode(text.charCodeAt(i));
  return s;
}

function hasByteOutsideAscii(b: Uint8Array, start: number, end: number): boolean {
  for (let i = start; i < end; i++) if (b[i] >= 0x80) return true;
  return false;
}

let utf8: TextDecoder | undefined;

/** True when one of the first 10 lines, trimmed, has the candump -L form. */
export function isCandumpLog(text: string): boolean {
  let start = 0;
  for (let line = 0; line < 10 && start <= text.length; line++) {
    let end = text.indexOf("\n", start);
    if (end === -1) end = text.length;
    const outcome = scanTrimmed(asciiLine(text, start, end), 0, end - start, undefined, undefined, false);
    if (outcome !== BAD && outcome !== SKIPPED) return true;
    start = end + 1;
  }
  return false;
}

/**
 * Reads a candump -L log, given as text or as the file's UTF-8 bytes (read
 * from the bytes, with no text made of the whole file). Empty and "#" lines
 * are skipped; any other line that does not have the form is malformed.
 * Metadata: `interface` (of the first frame line), `frameCount`, and with at
 * least 2 frames `captureStart` and `captureEnd` when those times are
 * plausible wall-clock times.
 */
export async function readCandumpLog(
  log: string | Uint8Array,
  onProgress?: ProgressCallback,
  options?: ReadOptions,
): Promise<ParseResult> {
  const out = new FrameOutput(options);
  // Records go straight to the list; only a caller's table gets rows.
  const columns = out.list ? undefined : out.columns;
  const list = out.list;
  const bad = new MalformedLines();
  let iface: string | undefined;
  /** Counts a malformed line; true when the line gave a frame whose interface name is the first one. */
  const record = (outcome: number, index: number): boolean => {
    if (outcome === SKIPPED) return false;
    if (outcome === BAD) {
      bad.add(index + 1);
      return false;
    }
    if (outcome === ODD_DATA) bad.add(index + 1);
    return iface === undefined;
  };
  const textLine = (text: string, s: number, e: number, index: number) => {
    if (record(scanTrimmed(asciiLine(text, s, e), 0, e - s, columns, list, false), index)) {
      iface = detachedSlice(text, s + ifStart, s + ifEnd);
    }
  };

  if (typeof log === "string") {
    await walkLinesChunked(log, (s, e, index) => textLine(log, s, e, index), onProgress, out);
  } else {
    await walkLinesChunked(
      log,
      (s, e, index) => {
        const outcome = scanTrimmed(log, s, e, columns, list, true);
        // A line with other characters than ASCII (a byte-order mark, a
        // non-ASCII blank or interface name) is read again as text.
        if (outcome === NOT_ASCII || (outcome === BAD && hasByteOutsideAscii(log, s, e))) {
          utf8 ??= new TextDecoder("utf-8");
          const text = utf8.decode(log.subarray(s, e));
          textLine(text, 0, text.length, index);
          return;
        }
        if (record(outcome, index)) iface = asciiString(log, ifStart, ifEnd);
      },
      onProgress,
      out,
    );
  }

  const frameCount = out.count();
  const metadata: Partial<LogMetadata> = {};
  if (iface !== undefined) metadata.interface = iface;
  metadata.frameCount = frameCount;
  if (frameCount >= 2) {
    out.flush();
    const captureStart = formatPlausibleTime(out.timestampAt(0));
    const captureEnd = formatPlausibleTime(out.timestampAt(frameCount - 1));
    if (captureStart !== undefined) metadata.captureStart = captureStart;
    if (captureEnd !== undefined) metadata.captureEnd = captureEnd;
  }
  return out.result(metadata, bad);
}
