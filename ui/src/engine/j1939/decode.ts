// Decoding a J1939 payload into hint detail lines by the catalogue.

import { HEX2, hexBytes } from "../bytes";
import type { Bytes, HintDetail } from "../bytes";
import { getJ1939Catalog } from "./catalog";
import type { J1939FieldDef, J1939TextLayout } from "./types";

/**
 * A scaled value as text: 1 decimal at a magnitude of 100 or more, else 3,
 * halves away from zero, trailing zeros (and a bare point) dropped.
 * 1000 → "1000", 12.5 → "12.5", -40 → "-40", 99.9996 → "100".
 */
export function formatScaledValue(value: number): string {
  if (!Number.isFinite(value)) return String(value);
  const abs = Math.abs(value);
  // Beyond 2^53 there is no fraction left to round.
  if (abs >= 9e15) return String(Math.round(value));
  // Most scaled J1939 values are whole numbers.
  if (Number.isInteger(value)) return value === 0 ? "0" : String(value);
  const digits = abs >= 100 ? 1 : 3;
  const scale = digits === 1 ? 10 : 1000;
  const x = abs * scale;
  let scaled = Math.round(x);
  // Round the decimal face value: near a half, the binary noise of the
  // multiplication decides (1.0005 × 1000 = 1000.4999…); 15 significant
  // digits strip it.
  const frac = x - Math.floor(x);
  if (frac > 0.499999 && frac < 0.500001) scaled = Math.round(Number(x.toPrecision(15)));
  if (scaled === 0) return "0";
  let text: string;
  if (scaled % scale === 0) {
    text = String(scaled / scale);
  } else {
    text = (scaled / scale).toFixed(digits);
    let end = text.length;
    while (text.charCodeAt(end - 1) === 0x30) end--;
    text = text.slice(0, end);
  }
  return value < 0 ? "-" + text : text;
}

/** NAME of an address claim: the 8 bytes as a little-endian 64-bit value and its parts. */
export function decodeJ1939Name(bytes: Bytes): HintDetail[] {
  if (bytes.length < 8) return [];
  const lo =
    ((bytes[0] & 0xff) | ((bytes[1] & 0xff) << 8) | ((bytes[2] & 0xff) << 16) | ((bytes[3] & 0xff) << 24)) >>> 0;
  const hi =
    ((bytes[4] & 0xff) | ((bytes[5] & 0xff) << 8) | ((bytes[6] & 0xff) << 16) | ((bytes[7] & 0xff) << 24)) >>> 0;
  let nameHex = "0x";
  for (let i = 7; i >= 0; i--) nameHex += HEX2[bytes[i] & 0xff];
  return [
    { name: "NAME", value: nameHex, rawBytes: hexBytes(bytes, 0, 8) },
    { name: "Identity Number", value: String(lo & 0x1fffff) },
    { name: "Manufacturer Code", value: String((lo >>> 21) & 0x7ff) },
    { name: "ECU Instance", value: String(hi & 0x7) },
    { name: "Function Instance", value: String((hi >>> 3) & 0x1f) },
    { name: "Function", value: String((hi >>> 8) & 0xff) },
    { name: "Vehicle System", value: String((hi >>> 17) & 0x7f) },
    { name: "Vehicle System Instance", value: String((hi >>> 24) & 0xf) },
    { name: "Industry Group", value: String((hi >>> 28) & 0x7) },
    { name: "Arbitrary Address Capable", value: hi >>> 31 ? "Yes" : "No" },
  ];
}

const TRIM_RE = /^\s+|\s+$/g;

/**
 * A group read as one text: printable bytes as characters, NUL kept as a
 * separator, everything else dropped; split into parts at runs of NUL (and
 * "*" for the split "asterisk").
 */
export function decodeJ1939Text(bytes: Bytes, layout: J1939TextLayout): HintDetail[] {
  let raw = "";
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    if (b >= 0x20 && b <= 0x7e) raw += String.fromCharCode(b);
    else if (b === 0) raw += "\0";
  }
  // NUL is not white space: only blanks and the like are trimmed here.
  const text = raw.replace(TRIM_RE, "");
  if (text.length === 0) return [];
  const parts = text
    .split(layout.split === "asterisk" ? /[\0*]+/ : /\0+/)
    .map((p) => p.trim())
    .filter((p) => p.length > 0);
  const value = parts.length === 1 ? parts[0] : parts.length > 1 ? parts.join(" | ") : text;
  return [{ name: layout.fieldName, value, rawBytes: hexBytes(bytes) }];
}

const POW2: number[] = Array.from({ length: 54 }, (_, i) => 2 ** i);

/** The raw value of an Intel-order field as a number (length ≤ 32) — exact. */
function rawSmall(bytes: Bytes, startBit: number, length: number): number {
  const first = Math.floor(startBit / 8);
  const last = Math.floor((startBit + length - 1) / 8);
  let v = 0;
  for (let i = last; i >= first; i--) v = v * 256 + (bytes[i] & 0xff);
  // At most 5 bytes (40 bits): exact in a double.
  v = Math.floor(v / POW2[startBit - first * 8]);
  return v % POW2[length];
}

function rawBig(bytes: Bytes, startBit: number, length: number): bigint {
  const first = Math.floor(startBit / 8);
  const last = Math.floor((startBit + length - 1) / 8);
  let v = 0n;
  for (let i = last; i >= first; i--) v = (v << 8n) | BigInt(bytes[i] & 0xff);
  v >>= BigInt(startBit - first * 8);
  return v & ((1n << BigInt(length)) - 1n);
}

/**
 * The error indicator of a raw field value: 2^length − 2 for 2 to 7 bits, a
 * top byte of 0xFE for 8 bits and more, never for a single bit.
 */
export function isErrorIndicator(raw: number | bigint, length: number): boolean {
  if (!Number.isInteger(length) || length < 2) return false;
  const value = BigInt(raw);
  if (length <= 7) return value === (1n << BigInt(length)) - 2n;
  return value >> BigInt(length - 8) === 0xfen;
}

/** One field of a group over a payload: no, one or (for a NAME) ten details. */
export function decodeJ1939Field(field: J1939FieldDef, bytes: Bytes): HintDetail[] {
  const out: HintDetail[] = [];
  pushJ1939Field(field, bytes, out);
  return out;
}

function pushJ1939Field(field: J1939FieldDef, bytes: Bytes, out: HintDetail[]): void {
  const type = field.type ?? "number";
  if (type === "name64") {
    for (const d of decodeJ1939Name(bytes)) out.push(d);
    return;
  }
  const startBit = field.startBit;
  const length = field.length;
  if (startBit === undefined || length === undefined) return;
  if (!Number.isFinite(startBit) || !Number.isFinite(length)) return;
  if (type === "ascii") {
    if (startBit < 0 || length <= 0) return;
    const from = Math.floor(startBit / 8);
    const to = Math.min(bytes.length, from + Math.ceil(length / 8));
    let text = "";
    for (let i = from; i < to; i++) {
      const b = bytes[i];
      if (b >= 0x20 && b <= 0x7e) text += String.fromCharCode(b);
    }
    text = text.trim();
    if (text.length > 0) out.push({ name: field.name, value: text, rawBytes: hexBytes(bytes, from, to) });
    return;
  }
  if (startBit < 0 || length <= 0 || !Number.isInteger(startBit) || !Number.isInteger(length)) return;
  if (startBit + length > bytes.length * 8) return;
  const rawBytes = hexBytes(bytes, Math.floor(startBit / 8), Math.ceil((startBit + length) / 8));

  let allOnes: boolean;
  let isError: boolean;
  let rawNumber: number;
  if (length <= 32) {
    const raw = rawSmall(bytes, startBit, length);
    const max = POW2[length] - 1;
    allOnes = raw === max;
    isError =
      length >= 2 && length <= 7 ? raw === max - 1 : length >= 8 ? Math.floor(raw / POW2[length - 8]) === 0xfe : false;
    rawNumber = raw;
  } else {
    const raw = rawBig(bytes, startBit, length);
    const big = BigInt(length);
    allOnes = raw === (1n << big) - 1n;
    isError = raw >> (big - 8n) === 0xfen;
    rawNumber = Number(raw);
  }
  if (allOnes) {
    out.push({ name: field.name, value: "Not available", rawBytes });
    return;
  }
  if (isError) {
    out.push({ name: field.name, value: "Error", rawBytes });
    return;
  }
  if (!Number.isFinite(rawNumber)) return;
  const scaled = rawNumber * (field.resolution ?? 1) + (field.offset ?? 0);
  const detail: HintDetail = {
    name: field.name,
    value: field.units ? `${formatScaledValue(scaled)} ${field.units}` : formatScaledValue(scaled),
    rawBytes,
    numericValue: scaled,
  };
  if (field.units) detail.units = field.units;
  out.push(detail);
}

/**
 * The details of a payload of a parameter group: none for a group the
 * catalogue does not know or that has no fields; the text value for a text
 * group; else each field in catalogue order.
 */
export function decodeJ1939Fields(pgn: number, bytes: Bytes): HintDetail[] {
  const out: HintDetail[] = [];
  appendJ1939Fields(pgn, bytes, out);
  return out;
}

/** `decodeJ1939Fields` appending to an existing list (the hint's details). */
export function appendJ1939Fields(pgn: number, bytes: Bytes, out: HintDetail[]): void {
  const entry = getJ1939Catalog().pgns.get(pgn);
  if (!entry) return;
  if (entry.text) {
    for (const d of decodeJ1939Text(bytes, entry.text)) out.push(d);
    return;
  }
  const fields = entry.fields;
  if (!fields) return;
  for (let i = 0; i < fields.length; i++) pushJ1939Field(fields[i], bytes, out);
}
