// From a file's bytes to text, and from text to the reader that claims it.

import { isCandumpLog } from "./candump";
import { hasCl1000ColumnLine } from "./cl1000";
import { isColumnarCanCsv } from "./columnar";
import { isCanCsv } from "./csv";
import { isVorlixLog } from "./vorlix";

let utf8: TextDecoder | undefined;
let utf16le: TextDecoder | undefined;
let utf16be: TextDecoder | undefined;

/**
 * Bytes to text: FF FE starts UTF-16LE, FE FF UTF-16BE, anything else is UTF-8
 * (a UTF-8 byte-order mark is dropped). The decoders drop the byte-order mark
 * and turn invalid sequences into U+FFFD.
 */
export function decodeLogText(bytes: Uint8Array | ArrayBuffer): string {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  if (b.length >= 2 && b[0] === 0xff && b[1] === 0xfe) {
    utf16le ??= new TextDecoder("utf-16le");
    return utf16le.decode(b);
  }
  if (b.length >= 2 && b[0] === 0xfe && b[1] === 0xff) {
    utf16be ??= new TextDecoder("utf-16be");
    return utf16be.decode(b);
  }
  utf8 ??= new TextDecoder("utf-8");
  return utf8.decode(b);
}

/** True when the bytes start with a UTF-16 byte-order mark. */
export function isUtf16(bytes: Uint8Array): boolean {
  return bytes.length >= 2 && ((bytes[0] === 0xff && bytes[1] === 0xfe) || (bytes[0] === 0xfe && bytes[1] === 0xff));
}

/**
 * How much of a file's start decides its format: no check looks further
 * than its first 10 lines and 500 characters, and a file whose first lines
 * are longer than this is decided by what they hold up to here.
 */
export const LOG_HEAD_BYTES = 64 * 1024;

/**
 * The start of a file that decides its format: through the 10th line feed
 * and at least 4,096 bytes, never more than LOG_HEAD_BYTES (an even count
 * for UTF-16, whose characters are two bytes).
 */
function formatHead(bytes: Uint8Array): Uint8Array {
  if (isUtf16(bytes)) return bytes.subarray(0, Math.min(bytes.length, LOG_HEAD_BYTES));
  const cap = Math.min(bytes.length, LOG_HEAD_BYTES);
  let end = 0;
  for (let lines = 0; lines < 10; lines++) {
    const lf = bytes.indexOf(0x0a, end);
    if (lf === -1 || lf >= cap) return bytes.subarray(0, cap);
    end = lf + 1;
  }
  return bytes.subarray(0, Math.min(cap, Math.max(end, 4096)));
}

/** `detectLogFormat` of a file's decoded start (see LOG_HEAD_BYTES); the rest of the file is not looked at. */
export function detectLogBytes(bytes: Uint8Array): TextLogFormat {
  return detectLogFormat(decodeLogText(formatHead(bytes)));
}

/**
 * The format of a file from its first LOG_HEAD_BYTES (or all of it, when
 * shorter), or undefined when no reader claims it: as `detectLogBytes`, but
 * the CL1000 reader, which takes whatever the others leave, claims only a
 * start that holds its column line (without it, it reads no frame).
 */
export function detectLogHead(head: Uint8Array): TextLogFormat | undefined {
  const text = decodeLogText(formatHead(head));
  const format = detectLogFormat(text);
  if (format !== "cl1000") return format;
  // The column line anywhere in the head, not only in the part the other checks see.
  const whole = formatHead(head).length === head.length ? text : decodeLogText(head.subarray(0, LOG_HEAD_BYTES));
  return hasCl1000ColumnLine(whole) ? "cl1000" : undefined;
}

/** The text formats, in the order they are tried. */
export type TextLogFormat = "vorlix" | "columnar-csv" | "can-csv" | "candump" | "cl1000";

/**
 * Which reader a decoded text goes to: Vorlix, columnar CSV, CAN CSV (minimal
 * or semicolon), candump -L, and CL1000 for anything none of them claims.
 */
export function detectLogFormat(text: string): TextLogFormat {
  if (isVorlixLog(text)) return "vorlix";
  if (isColumnarCanCsv(text)) return "columnar-csv";
  if (isCanCsv(text)) return "can-csv";
  if (isCandumpLog(text)) return "candump";
  return "cl1000";
}
