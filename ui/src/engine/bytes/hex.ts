// Hex and byte helpers shared by the hint builders, the plug-ins and the J1939
// decoder. Hex digits are upper case.

import type { Bytes } from "./types";

/** "00" … "FF", indexed by byte value. */
export const HEX2: readonly string[] = Array.from({ length: 256 }, (_, i) =>
  i.toString(16).toUpperCase().padStart(2, "0"),
);

/** A byte as two hex digits (values outside 0-255 are masked). */
export function hex2(byte: number): string {
  return HEX2[byte & 0xff];
}

/** A non-negative integer in hex without leading zeros. */
export function hexNoPad(value: number | bigint): string {
  return value.toString(16).toUpperCase();
}

// "0x" texts of PGNs (18 bits), made once each: J1939 hints name the same few
// groups millions of times.
const pgnHexCache = new Map<number, string>();

/** "0x" and a PGN as 5 hex digits. */
export function pgnHex(pgn: number): string {
  let text = pgnHexCache.get(pgn);
  if (text === undefined) {
    text = "0x" + hexPad(pgn, 5);
    if (pgn >= 0 && pgn < 0x40000 && Number.isInteger(pgn)) pgnHexCache.set(pgn, text);
  }
  return text;
}

/** A non-negative integer in hex, padded with zeros to `width` digits. */
export function hexPad(value: number | bigint, width: number): string {
  return value.toString(16).toUpperCase().padStart(width, "0");
}

/**
 * Upper-case two-digit hex pairs joined by single blanks ("F1 90"); with
 * `start`/`end` only those bytes (end exclusive, cut at the end of the bytes).
 */
export function hexBytes(bytes: Bytes, start = 0, end = bytes.length): string {
  const stop = Math.min(end, bytes.length);
  if (start >= stop) return "";
  let s = HEX2[bytes[start] & 0xff];
  for (let i = start + 1; i < stop; i++) s += " " + HEX2[bytes[i] & 0xff];
  return s;
}

/** The same pairs without separators ("4F0A"). */
export function hexBytesCompact(bytes: Bytes, start = 0, end = bytes.length): string {
  const stop = Math.min(end, bytes.length);
  let s = "";
  for (let i = start; i < stop; i++) s += HEX2[bytes[i] & 0xff];
  return s;
}

/**
 * The unsigned value of `count` bytes from `offset`, most significant first,
 * of any width (count 0 gives 0). Bytes beyond the end count as 0; callers
 * test the length first.
 */
export function readUnsignedBE(bytes: Bytes, offset: number, count: number): bigint {
  let v = 0n;
  for (let i = 0; i < count; i++) v = (v << 8n) | BigInt((bytes[offset + i] ?? 0) & 0xff);
  return v;
}

/** The same for at most 6 bytes as a plain number (exact below 2^48). */
export function readUintBE(bytes: Bytes, offset: number, count: number): number {
  let v = 0;
  for (let i = 0; i < count; i++) v = v * 256 + ((bytes[offset + i] ?? 0) & 0xff);
  return v;
}

/** Little-endian counterpart of `readUintBE` (at most 6 bytes). */
export function readUintLE(bytes: Bytes, offset: number, count: number): number {
  let v = 0;
  for (let i = count - 1; i >= 0; i--) v = v * 256 + ((bytes[offset + i] ?? 0) & 0xff);
  return v;
}

/** Bytes 0x20-0x7E as characters, every other byte as ".". */
export function printableText(bytes: Bytes, start = 0): string {
  let s = "";
  for (let i = start; i < bytes.length; i++) {
    const b = bytes[i];
    s += b >= 0x20 && b <= 0x7e ? String.fromCharCode(b) : ".";
  }
  return s;
}

/** At least 3 bytes lie in 0x20-0x7E and they are strictly more than half of all bytes. */
export function isMostlyPrintable(bytes: Bytes, start = 0): boolean {
  let printable = 0;
  for (let i = start; i < bytes.length; i++) {
    const b = bytes[i];
    if (b >= 0x20 && b <= 0x7e) printable++;
  }
  const total = bytes.length - start;
  return printable >= 3 && printable * 2 > total;
}
