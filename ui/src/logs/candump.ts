// candump -L logs ("candump -l" files, "canplayer" input, python-can's
// CanutilsLogWriter, can-utils' asc2log).
//
// Grammar of one line (lines end at a line feed; blanks are space, tab,
// vertical tab, form feed and carriage return; nothing else may follow):
//
//   line      = [blanks] time blanks ifname blanks frame [blanks direction] [blanks]
//   time      = "(" ["-"] digits "." digits ")"          seconds
//   ifname    = one or more non-blank characters
//   frame     = canid "#" classic
//             | canid "##" flags fddata                  CAN FD
//   canid     = one or more hex digits, at most 0xFFFFFFFF; extended when
//               more than 3 digits or above 0x7FF
//   classic   = hexdata [ "_" len8dlc ]                  data frame, at most 8 bytes
//             | ( "R" | "r" ) [ length [ "_" len8dlc ] ] remote frame
//   length    = one digit 0-8 (the length the remote frame asks for)
//   len8dlc   = one hex digit 9-F, after exactly 8 bytes (or length 8): the
//               length code on the wire of an 8-byte classic frame
//   flags     = one hex digit: bit 0 BRS, bit 1 ESI (bit 2, FDF, only says
//               what "##" says already)
//   fddata    = hexdata, at most 64 bytes
//   hexdata   = zero or more hex digits, two per byte; an odd final digit is
//               one byte
//   direction = "R" | "T" | "r" | "t"                    received, transmitted
//
// What a line gives:
//   - a data frame: a frame record; an odd number of data digits still gives
//     the frame, and the line counts as malformed;
//   - a remote frame: a frame record without data, and the line counts as
//     malformed, as the record cannot say it asked for data;
//   - an error frame (an 8-digit identifier with can-utils' error flag,
//     0x20000000, set): no frame, the line counts;
//   - data longer than its kind allows, a line longer than MAX_LINE_BYTES
//     (a reader given the file in pieces keeps no more of it than that),
//     anything else (CAN XL lines among them): no frame, the line counts;
//   - an empty line, or one whose first non-blank character is "#": nothing.
// The direction and the wire length code are not kept: a frame record has no
// place for them and the frame is the same either way.

import {
  CLASSIC_MAX_DATA,
  FD_MAX_DATA,
  FrameOutput,
  MAX_FRAME_ID,
  MAX_LINE_BYTES,
  MalformedLines,
  countLines,
  isBlankCode,
  yieldToEventLoop,
  LINES_PER_CHUNK,
  type LogMetadata,
  type ParseResult,
  type ProgressCallback,
  type ReadOptions,
} from "./textLog";
import { FRAME_BRS, FRAME_ESI, FRAME_EXTENDED, FRAME_FD, FrameColumns } from "./frameColumns";
import { formatPlausibleTime } from "./format";

// Outcome of one line.
/** Not the form (read again as text when it holds a byte outside ASCII). */
const BAD = 0;
/** A frame. */
const OK = 1;
/** A frame, and the line counts as malformed. */
const KEPT_COUNTED = 2;
/** The form, but no frame a record can hold; the line counts. */
const COUNTED = 3;
/** A raw line whose interface name holds a byte outside ASCII: read it again as text. */
const NOT_ASCII = 4;
/** An empty or comment line. */
const SKIPPED = 5;

/**
 * The scanner reads bytes. A file's UTF-8 bytes go to it as they are; a line
 * of text (or a raw line with a byte outside ASCII) goes through `asciiLine`
 * first, which turns every blank into a space and every other character
 * outside ASCII into OTHER. Outside ASCII the grammar only tells blanks from
 * non-blanks, so both forms give the same outcome.
 */
const OTHER = 0xff;

/** Hex digit values by byte, -1 for the rest. */
const HEX = new Int8Array(256).fill(-1);
for (let c = 0; c < 10; c++) HEX[0x30 + c] = c;
for (let c = 0; c < 6; c++) {
  HEX[0x41 + c] = 10 + c;
  HEX[0x61 + c] = 10 + c;
}

/** A blank inside a line: space, tab, vertical tab, form feed, carriage return (a line feed ends the line). */
function isBlank(c: number): boolean {
  return c === 0x20 || (c >= 0x09 && c <= 0x0d && c !== 0x0a);
}

/** A blank or the line feed: what ends an interface name. */
function isSpace(c: number): boolean {
  return c === 0x20 || (c >= 0x09 && c <= 0x0d);
}

const CAN_ERR_FLAG = 0x20000000;

/** The ASCII bytes at [start, end) as a string of their own. */
function asciiString(b: Uint8Array, start: number, end: number): string {
  let s = "";
  for (let i = start; i < end; i++) s += String.fromCharCode(b[i]);
  return s;
}

const POW10 = [1_000_000, 100_000, 10_000, 1_000, 100, 10, 1];

// Set by `scanLine`: where the line ends (its line feed, or the limit), and
// the interface name of a line that gave a frame.
let lineEnd = 0;
let ifStart = 0;
let ifEnd = 0;

/** Index of the line feed ending the line that holds `p`, or `limit`. */
function endOfLine(b: Uint8Array, p: number, limit: number): number {
  const lf = b.indexOf(0x0a, p);
  return lf < 0 || lf > limit ? limit : lf;
}

function bad(b: Uint8Array, p: number, limit: number): number {
  lineEnd = endOfLine(b, p, limit);
  return BAD;
}

function counted(b: Uint8Array, p: number, limit: number): number {
  lineEnd = endOfLine(b, p, limit);
  return COUNTED;
}

/**
 * Reads the line that starts at `p` and ends at the next line feed or at
 * `limit`, and sets `lineEnd`. A frame becomes a row of `into`. With `raw`
 * (a file's bytes), NOT_ASCII comes back before anything is written when the
 * interface name holds a byte outside ASCII.
 */
function scanLine(b: Uint8Array, p: number, limit: number, into: FrameColumns, raw: boolean): number {
  const start = p;
  while (p < limit && isBlank(b[p])) p++;
  if (p >= limit || b[p] === 0x0a) {
    lineEnd = p;
    return SKIPPED;
  }
  if (b[p] === 0x23 /* # */) {
    lineEnd = endOfLine(b, p, limit);
    return SKIPPED;
  }
  if (b[p] !== 0x28 /* ( */) return bad(b, p, limit);
  p++;

  // time
  const negative = p < limit && b[p] === 0x2d; /* - */
  if (negative) p++;
  const s0 = p;
  let seconds = 0;
  for (; p < limit; p++) {
    const d = b[p] - 0x30;
    if (d < 0 || d > 9) break;
    seconds = seconds * 10 + d;
  }
  if (p === s0 || p >= limit || b[p] !== 0x2e /* . */) return bad(b, p, limit);
  p++;
  const f0 = p;
  let micros = 0;
  let roundUp = 0;
  for (; p < limit; p++) {
    const d = b[p] - 0x30;
    if (d < 0 || d > 9) break;
    const k = p - f0;
    if (k < 6) micros = micros * 10 + d;
    else if (k === 6 && d >= 5) roundUp = 1;
  }
  const f1 = p;
  if (f1 === f0 || p >= limit || b[p] !== 0x29 /* ) */) return bad(b, p, limit);
  p++;
  let timestamp_us: number;
  if (negative || seconds > 9e9) {
    // Outside the exact path below (2^53 µs): take the double and round it.
    timestamp_us = Math.round(Number(asciiString(b, negative ? s0 - 1 : s0, f1)) * 1e6);
    // Hundreds of second digits are no time a frame can carry.
    if (!Number.isFinite(timestamp_us)) return bad(b, p, limit);
  } else {
    // Exact decimal rounding: the first 6 fraction digits are microseconds,
    // the 7th rounds half up.
    timestamp_us = seconds * 1_000_000 + micros * POW10[f1 - f0 < 6 ? f1 - f0 : 6] + roundUp;
  }

  // blanks, interface name, blanks
  const b0 = p;
  while (p < limit && isBlank(b[p])) p++;
  if (p === b0) return bad(b, p, limit);
  const i0 = p;
  for (; p < limit; p++) {
    const c = b[p];
    if (isSpace(c)) break;
    if (c >= 0x80 && raw) {
      lineEnd = endOfLine(b, p, limit);
      return NOT_ASCII;
    }
  }
  const i1 = p;
  while (p < limit && isBlank(b[p])) p++;
  if (p === i1) return bad(b, p, limit);

  // identifier
  const id0 = p;
  let id = 0;
  for (; p < limit; p++) {
    const d = HEX[b[p]];
    if (d < 0) break;
    id = id * 16 + d;
  }
  const idDigits = p - id0;
  if (idDigits === 0 || p >= limit || b[p] !== 0x23 /* # */) return bad(b, p, limit);
  // A frame record holds 32 bits; a longer identifier is not a CAN frame.
  if (id > MAX_FRAME_ID) return bad(b, p, limit);
  p++;

  let flags = idDigits > 3 || id > 0x7ff ? FRAME_EXTENDED : 0;
  let outcome = OK;
  let n = 0;
  const bytes = into.reserveBytes(FD_MAX_DATA);
  const at = into.byteLength;
  const c0 = p < limit ? b[p] : 0;
  if (c0 === 0x52 || c0 === 0x72 /* R r */) {
    // remote frame: kept without data, and counted
    p++;
    outcome = KEPT_COUNTED;
    if (p < limit && b[p] >= 0x30 && b[p] <= 0x38) {
      const asked = b[p] - 0x30;
      p++;
      if (asked === 8 && p + 1 < limit && b[p] === 0x5f /* _ */ && HEX[b[p + 1]] >= 9) p += 2;
    }
  } else {
    let max = CLASSIC_MAX_DATA;
    if (c0 === 0x23 /* # */) {
      const fd = p + 1 < limit ? HEX[b[p + 1]] : -1;
      if (fd < 0) return bad(b, p, limit);
      flags |= FRAME_FD | (fd & 1 ? FRAME_BRS : 0) | (fd & 2 ? FRAME_ESI : 0);
      max = FD_MAX_DATA;
      p += 2;
    }
    for (; p + 1 < limit; p += 2) {
      const hi = HEX[b[p]];
      const lo = HEX[b[p + 1]];
      if ((hi | lo) < 0) break;
      if (n === max) return counted(b, p, limit);
      bytes[at + n++] = hi * 16 + lo;
    }
    if (p < limit && HEX[b[p]] >= 0) {
      // an odd final digit: one byte, and the line counts
      if (n === max) return counted(b, p, limit);
      bytes[at + n++] = HEX[b[p]];
      outcome = KEPT_COUNTED;
      p++;
    } else if (n === 8 && (flags & FRAME_FD) === 0 && p + 1 < limit && b[p] === 0x5f && HEX[b[p + 1]] >= 9) {
      p += 2;
    }
  }

  // [blanks direction] [blanks], then the end of the line
  let q = p;
  while (q < limit && isBlank(b[q])) q++;
  if (q > p && q < limit) {
    const d = b[q] | 0x20;
    if (d === 0x72 || d === 0x74 /* r t */) {
      q++;
      while (q < limit && isBlank(b[q])) q++;
    }
  }
  if (q < limit && b[q] !== 0x0a) return bad(b, q, limit);
  lineEnd = q;
  if (q - start > MAX_LINE_BYTES) return COUNTED;
  if (id > 0x1fffffff && (id & CAN_ERR_FLAG) !== 0) return COUNTED;
  ifStart = i0;
  ifEnd = i1;
  into.commit(timestamp_us, id, flags, n);
  return outcome;
}

/**
 * The line at `p` when it has the form nearly every writer gives it (one
 * space between the fields, six fraction digits, an ASCII interface name, an
 * identifier below the error flag, whole data bytes within the kind's bound,
 * an optional direction, and a line feed); the row is then committed and the
 * index of the line feed comes back. Any other line gives -1 with nothing
 * committed, and `scanLine` reads it. The caller guarantees a line feed ends
 * the line: every loop here stops at it, so no byte past it is read.
 */
function commonLine(b: Uint8Array, p: number, into: FrameColumns): number {
  const start = p;
  if (b[p] !== 0x28 /* ( */) return -1;
  p++;
  const s0 = p;
  let seconds = 0;
  let c = b[p] - 0x30;
  while (c >= 0 && c <= 9) {
    seconds = seconds * 10 + c;
    c = b[++p] - 0x30;
  }
  if (p === s0 || seconds > 9e9 || b[p] !== 0x2e /* . */) return -1;
  p++;
  let micros = 0;
  for (let k = 0; k < 6; k++) {
    c = b[p + k] - 0x30;
    if (c < 0 || c > 9) return -1;
    micros = micros * 10 + c;
  }
  p += 6;
  if (b[p] !== 0x29 /* ) */ || b[p + 1] !== 0x20) return -1;
  p += 2;
  const i0 = p;
  c = b[p];
  while (c > 0x20 && c < 0x80) c = b[++p];
  if (p === i0 || c !== 0x20) return -1;
  const i1 = p;
  p++;
  const id0 = p;
  let id = 0;
  let d = HEX[b[p]];
  while (d >= 0) {
    id = id * 16 + d;
    d = HEX[b[++p]];
  }
  const idDigits = p - id0;
  if (idDigits === 0 || idDigits > 8 || id > 0x1fffffff || b[p] !== 0x23 /* # */) return -1;
  p++;
  let flags = idDigits > 3 || id > 0x7ff ? FRAME_EXTENDED : 0;
  let max = CLASSIC_MAX_DATA;
  if (b[p] === 0x23 /* # */) {
    const fd = HEX[b[p + 1]];
    if (fd < 0) return -1;
    flags |= FRAME_FD | (fd & 1 ? FRAME_BRS : 0) | (fd & 2 ? FRAME_ESI : 0);
    max = FD_MAX_DATA;
    p += 2;
  }
  const bytes = into.reserveBytes(FD_MAX_DATA);
  const at = into.byteLength;
  let n = 0;
  for (let hi = HEX[b[p]]; hi >= 0; hi = HEX[b[p]]) {
    const lo = HEX[b[p + 1]];
    if (lo < 0 || n === max) return -1;
    bytes[at + n++] = hi * 16 + lo;
    p += 2;
  }
  if (b[p] === 0x20) {
    const dir = b[p + 1] | 0x20;
    if ((dir !== 0x72 && dir !== 0x74) /* r t */ || b[p + 2] !== 0x0a) return -1;
    p += 2;
  } else if (b[p] !== 0x0a) return -1;
  if (p - start > MAX_LINE_BYTES) return -1;
  ifStart = i0;
  ifEnd = i1;
  into.commit(seconds * 1_000_000 + micros, id, flags, n);
  return p;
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

/** Lines of a text the form check looks at. */
const DETECT_LINES = 10;

/** True when one of the first 10 lines, trimmed, has the candump -L form. */
export function isCandumpLog(text: string): boolean {
  const rows = new FrameColumns(1, FD_MAX_DATA);
  let start = 0;
  for (let line = 0; line < DETECT_LINES && start <= text.length; line++) {
    let end = text.indexOf("\n", start);
    if (end === -1) end = text.length;
    // The form holds within MAX_LINE_BYTES; a longer line is not looked at.
    const outcome =
      end - start > MAX_LINE_BYTES ? BAD : scanLine(asciiLine(text, start, end), 0, end - start, rows, false);
    if (outcome !== BAD && outcome !== SKIPPED) return true;
    rows.clear();
    start = end + 1;
  }
  return false;
}

/**
 * Reads candump lines into a table, from a text or from a file's bytes given
 * whole or in pieces (`push`, then `end`). Line numbers, the malformed-line
 * count and the first interface name carry across pieces: a file read in any
 * pieces reads as the file read whole.
 */
export class CandumpReader {
  readonly bad = new MalformedLines();
  /** Lines read so far. */
  lines = 0;
  /** Interface name of the first frame. */
  iface: string | undefined;
  private carry: Uint8Array | undefined;
  private carryLength = 0;
  private carryOverlong = false;

  constructor(readonly into: FrameColumns) {}

  private outcome(outcome: number, index: number): boolean {
    if (outcome === OK) return this.iface === undefined;
    if (outcome === SKIPPED) return false;
    this.bad.add(index + 1);
    return outcome === KEPT_COUNTED && this.iface === undefined;
  }

  /** One line of text (without its line feed). */
  textLine(text: string, s: number, e: number): void {
    const index = this.lines++;
    const outcome = e - s > MAX_LINE_BYTES ? COUNTED : scanLine(asciiLine(text, s, e), 0, e - s, this.into, false);
    if (this.outcome(outcome, index)) this.iface = detachedSlice(text, s + ifStart, s + ifEnd);
  }

  /**
   * Reads the lines of `b` from `p` up to `limit` (the last one ends there,
   * with or without a line feed), `maxLines` at most; returns where the next
   * line starts (past `limit` once every line was read).
   */
  readLines(b: Uint8Array, p: number, limit: number, maxLines: number): number {
    const into = this.into;
    // A line that starts before the last line feed up to `limit` ends at a
    // line feed, as `commonLine` needs.
    const lastFeed = limit < b.length && b[limit] === 0x0a ? limit : limit > 0 ? b.lastIndexOf(0x0a, limit - 1) : -1;
    for (let k = 0; k < maxLines && p <= limit; k++) {
      if (p < lastFeed) {
        const feed = commonLine(b, p, into);
        if (feed >= 0) {
          if (this.iface === undefined) this.iface = asciiString(b, ifStart, ifEnd);
          this.lines++;
          p = feed + 1;
          continue;
        }
      }
      const outcome = scanLine(b, p, limit, into, true);
      const end = lineEnd;
      if (end - p > MAX_LINE_BYTES) {
        this.bad.add(++this.lines);
      } else if (outcome === OK) {
        if (this.iface === undefined) this.iface = asciiString(b, ifStart, ifEnd);
        this.lines++;
      } else if (outcome === NOT_ASCII || (outcome === BAD && hasByteOutsideAscii(b, p, end))) {
        // A line with other characters than ASCII (a byte-order mark, a
        // non-ASCII blank or interface name) is read again as text.
        utf8 ??= new TextDecoder("utf-8");
        const text = utf8.decode(b.subarray(p, end));
        this.textLine(text, 0, text.length);
      } else if (this.outcome(outcome, this.lines++)) {
        this.iface = asciiString(b, ifStart, ifEnd);
      }
      p = end + 1;
    }
    return p;
  }

  /**
   * The next piece of a file: every line it completes is read; the part of a
   * line at its end waits for the next piece (no more than MAX_LINE_BYTES of
   * it is kept).
   */
  push(piece: Uint8Array): void {
    let p = 0;
    if (this.carryLength > 0 || this.carryOverlong) {
      const lf = piece.indexOf(0x0a);
      if (lf < 0) {
        this.keep(piece, 0);
        return;
      }
      this.keep(piece.subarray(0, lf), 0);
      this.flushCarry();
      p = lf + 1;
    }
    const last = piece.lastIndexOf(0x0a);
    if (last >= p) p = this.readLines(piece, p, last, Infinity);
    if (p < piece.length) this.keep(piece, p);
  }

  /** The end of the file: the line still waiting is read. */
  end(): void {
    this.flushCarry();
  }

  private keep(piece: Uint8Array, from: number): void {
    const n = piece.length - from;
    if (this.carryOverlong || this.carryLength + n > MAX_LINE_BYTES) {
      this.carryOverlong = true;
      this.carryLength = 0;
      return;
    }
    const need = this.carryLength + n;
    if (!this.carry || this.carry.length < need) {
      const grown = new Uint8Array(Math.max(256, need * 2));
      if (this.carry) grown.set(this.carry.subarray(0, this.carryLength));
      this.carry = grown;
    }
    this.carry.set(piece.subarray(from), this.carryLength);
    this.carryLength = need;
  }

  private flushCarry(): void {
    if (this.carryOverlong) {
      this.bad.add(++this.lines);
    } else if (this.carry && this.carryLength > 0) {
      this.readLines(this.carry, 0, this.carryLength, 1);
    } else {
      // An empty line (the end of a file that ends with its line feed).
      this.lines++;
    }
    this.carryOverlong = false;
    this.carryLength = 0;
  }

  /** Metadata of what was read into `out`. */
  metadata(out: FrameOutput): Partial<LogMetadata> {
    const frameCount = out.count();
    const metadata: Partial<LogMetadata> = {};
    if (this.iface !== undefined) metadata.interface = this.iface;
    metadata.frameCount = frameCount;
    if (frameCount >= 2) {
      out.flush();
      const captureStart = formatPlausibleTime(out.timestampAt(0));
      const captureEnd = formatPlausibleTime(out.timestampAt(frameCount - 1));
      if (captureStart !== undefined) metadata.captureStart = captureStart;
      if (captureEnd !== undefined) metadata.captureEnd = captureEnd;
    }
    return metadata;
  }
}

/**
 * Reads a candump -L log, given as text or as the file's UTF-8 bytes (read
 * from the bytes, with no text made of the whole file). Empty and "#" lines
 * are skipped; any other line that does not give a frame is malformed.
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
  const reader = new CandumpReader(out.columns);
  const total = countLines(log);
  if (typeof log === "string") {
    let start = 0;
    while (reader.lines < total) {
      const chunkEnd = Math.min(reader.lines + LINES_PER_CHUNK, total);
      while (reader.lines < chunkEnd) {
        let end = log.indexOf("\n", start);
        if (end === -1) end = log.length;
        reader.textLine(log, start, end);
        start = end + 1;
      }
      out.flush();
      onProgress?.(Math.round((reader.lines / total) * 100), out.count());
      if (reader.lines < total) await yieldToEventLoop();
    }
  } else {
    let p = 0;
    while (reader.lines < total) {
      p = reader.readLines(log, p, log.length, Math.min(LINES_PER_CHUNK, total - reader.lines));
      out.flush();
      onProgress?.(Math.round((reader.lines / total) * 100), out.count());
      if (reader.lines < total) await yieldToEventLoop();
    }
  }
  return out.result(reader.metadata(out), reader.bad);
}
