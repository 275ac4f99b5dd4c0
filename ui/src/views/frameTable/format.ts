// Byte and time texts of the frame table, shared with the message table and
// the selection helpers.

const HEX = Array.from({ length: 256 }, (_, b) => b.toString(16).toUpperCase().padStart(2, "0"));

/** Each byte as two upper-case hex digits, joined by one space ("0A 1B FF"). */
export function formatHexBytes(bytes: ArrayLike<number>, count = bytes.length): string {
  const n = Math.min(count, bytes.length);
  if (n === 0) return "";
  let out = HEX[bytes[0] & 0xff];
  for (let i = 1; i < n; i++) out += " " + HEX[bytes[i] & 0xff];
  return out;
}

/** Each byte 32..126 as its character, every other byte as ".". */
export function formatAsciiBytes(bytes: ArrayLike<number>, count = bytes.length): string {
  const n = Math.min(count, bytes.length);
  let out = "";
  for (let i = 0; i < n; i++) {
    const b = bytes[i];
    out += b >= 32 && b <= 126 ? String.fromCharCode(b) : ".";
  }
  return out;
}

const ELLIPSIS = "…";

/**
 * The hex text cut to `maxChars`: whole when it fits, else as many whole bytes
 * as fit with a space and "…" after them ("…" alone when not one byte fits).
 */
export function hexPreview(bytes: ArrayLike<number>, maxChars: number): string {
  const count = bytes.length;
  if (3 * count - 1 <= maxChars) return formatHexBytes(bytes);
  if (maxChars < 1) return "";
  const n = Math.max(0, Math.floor((maxChars - 1) / 3));
  return n === 0 ? ELLIPSIS : formatHexBytes(bytes, n) + " " + ELLIPSIS;
}

/** The ASCII text cut to `maxChars`, the last place taken by "…" when cut. */
export function asciiPreview(bytes: ArrayLike<number>, maxChars: number): string {
  if (bytes.length <= maxChars) return formatAsciiBytes(bytes);
  if (maxChars < 1) return "";
  return formatAsciiBytes(bytes, maxChars - 1) + ELLIPSIS;
}

/** Upper-case hex, 8 digits for an extended identifier, else 3. */
export function formatFrameId(id: number, extended: boolean): string {
  return (id >>> 0)
    .toString(16)
    .toUpperCase()
    .padStart(extended ? 8 : 3, "0");
}

/** Seconds since `base` (both in microseconds) with exactly three decimals. */
export function formatSeconds(timestampUs: number, baseUs: number): string {
  return ((timestampUs - baseUs) / 1_000_000).toFixed(3);
}

/**
 * A time difference in microseconds: "+250 µs", "−1.500 ms", "+12.345 s".
 * Negative values carry U+2212, not a hyphen.
 */
export function formatDelta(deltaUs: number): string {
  const sign = deltaUs >= 0 ? "+" : "\u2212";
  const a = Math.abs(deltaUs);
  if (a < 1_000) return `${sign}${a.toFixed(0)} µs`;
  if (a < 1_000_000) return `${sign}${(a / 1_000).toFixed(3)} ms`;
  return `${sign}${(a / 1_000_000).toFixed(3)} s`;
}
