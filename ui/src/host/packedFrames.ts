// The packed form of a frame batch, as the native side sends it in a
// `can-frame-batch` event instead of a list of frame records:
//
//   {"packed":"columns-v1","count":N,"data":"<base64>"}
//
// `data` is standard base64 with padding of one buffer, little-endian, the N
// frames in order, column after column:
//
//   [0, 8N)     timestamp_us  float64
//   [8N, 12N)   id            uint32
//   [12N, 13N)  flags         uint8  (1 extended, 2 is_fd, 4 bitrate_switch,
//                                     8 error_state_indicator, 16 is_kline)
//   [13N, 14N)  data length   uint8  (the dlc)
//   [14N, end)  the data bytes of every frame, concatenated
//
// The buffer is decoded once and the columns are views into it: reading a
// batch makes no object per frame.

export const PACKED_FRAMES_FORMAT = "columns-v1";

/** A decoded packed batch: one typed column per field, the data bytes concatenated in frame order. */
export interface PackedFrames {
  count: number;
  timestamps: Float64Array;
  ids: Uint32Array;
  flags: Uint8Array;
  lengths: Uint8Array;
  /** Frame i's bytes follow frame i - 1's. */
  data: Uint8Array;
}

/** Whether an event payload is in the packed form (whatever its content). */
export function isPackedPayload(payload: unknown): payload is { packed: unknown } {
  return typeof payload === "object" && payload !== null && !Array.isArray(payload) && "packed" in payload;
}

// --- base64 -------------------------------------------------------------------

const INVALID = 0xff;
const BASE64_VALUES = (() => {
  const table = new Uint8Array(128).fill(INVALID);
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (let i = 0; i < alphabet.length; i++) table[alphabet.charCodeAt(i)] = i;
  return table;
})();

type FromBase64 = (text: string, options: { lastChunkHandling: "strict" }) => Uint8Array;

function builtinFromBase64(): FromBase64 | undefined {
  const f = (Uint8Array as unknown as { fromBase64?: FromBase64 }).fromBase64;
  return typeof f === "function" ? f : undefined;
}

/** Decodes standard base64 with padding by table lookup; null on anything else. */
export function decodeBase64Fallback(text: string): Uint8Array | null {
  const n = text.length;
  if (n % 4 !== 0) return null;
  const pad = n === 0 ? 0 : text.charCodeAt(n - 1) === 61 ? (text.charCodeAt(n - 2) === 61 ? 2 : 1) : 0;
  const out = new Uint8Array((n / 4) * 3 - pad);
  const values = BASE64_VALUES;
  const full = pad === 0 ? n : n - 4;
  let o = 0;
  for (let i = 0; i < full; i += 4) {
    const a = text.charCodeAt(i);
    const b = text.charCodeAt(i + 1);
    const c = text.charCodeAt(i + 2);
    const d = text.charCodeAt(i + 3);
    // Characters above 127 index past the table and read undefined.
    const va = values[a] ?? INVALID;
    const vb = values[b] ?? INVALID;
    const vc = values[c] ?? INVALID;
    const vd = values[d] ?? INVALID;
    if ((va | vb | vc | vd) > 63) return null;
    const bits = (va << 18) | (vb << 12) | (vc << 6) | vd;
    out[o++] = bits >>> 16;
    out[o++] = (bits >>> 8) & 0xff;
    out[o++] = bits & 0xff;
  }
  if (pad > 0) {
    const va = values[text.charCodeAt(full)] ?? INVALID;
    const vb = values[text.charCodeAt(full + 1)] ?? INVALID;
    const vc = pad === 1 ? (values[text.charCodeAt(full + 2)] ?? INVALID) : 0;
    if ((va | vb | vc) > 63) return null;
    // The bits below the last byte must be zero, as a strict decoder requires.
    if (pad === 2 ? (vb & 0x0f) !== 0 : (vc & 0x03) !== 0) return null;
    out[o++] = (va << 2) | (vb >>> 4);
    if (pad === 1) out[o++] = ((vb & 0x0f) << 4) | (vc >>> 2);
  }
  return out;
}

/** Decodes standard base64 with padding; null when the text is not that. */
export function decodeBase64(text: string): Uint8Array | null {
  const builtin = builtinFromBase64();
  if (builtin === undefined) return decodeBase64Fallback(text);
  // The built-in decoder skips ASCII blanks; the writer emits none, so text with any is refused like the fallback refuses it.
  if (text.length % 4 !== 0) return null;
  try {
    return builtin(text, { lastChunkHandling: "strict" });
  } catch {
    return null;
  }
}

// --- columns -------------------------------------------------------------------

const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

/**
 * Reads a packed payload. Returns the columns, or the reason it is refused
 * (an unknown format, a count that is no whole number, text that is not
 * base64, a buffer shorter or longer than the count and lengths say).
 */
export function decodePackedFrames(payload: { packed: unknown; count?: unknown; data?: unknown }): PackedFrames | string {
  if (payload.packed !== PACKED_FRAMES_FORMAT) return `unknown packed format ${JSON.stringify(payload.packed)}`;
  const count = payload.count;
  if (typeof count !== "number" || !Number.isSafeInteger(count) || count < 0) return `invalid count ${JSON.stringify(count)}`;
  if (typeof payload.data !== "string") return "data is not a string";
  const bytes = decodeBase64(payload.data);
  if (bytes === null) return "data is not standard base64";
  const head = 14 * count;
  if (bytes.length < head) return `${bytes.length} bytes cannot hold ${count} frames`;
  const lengths = bytes.subarray(13 * count, head);
  let dataBytes = 0;
  for (let i = 0; i < count; i++) dataBytes += lengths[i];
  if (bytes.length !== head + dataBytes) {
    return `${bytes.length - head} data bytes where the lengths of ${count} frames add up to ${dataBytes}`;
  }
  let timestamps: Float64Array;
  let ids: Uint32Array;
  if (LITTLE_ENDIAN) {
    // The decoded buffer starts at offset 0, so both columns are aligned.
    timestamps = new Float64Array(bytes.buffer, bytes.byteOffset, count);
    ids = new Uint32Array(bytes.buffer, bytes.byteOffset + 8 * count, count);
  } else {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    timestamps = new Float64Array(count);
    ids = new Uint32Array(count);
    for (let i = 0; i < count; i++) {
      timestamps[i] = view.getFloat64(8 * i, true);
      ids[i] = view.getUint32(8 * count + 4 * i, true);
    }
  }
  return {
    count,
    timestamps,
    ids,
    flags: bytes.subarray(12 * count, 13 * count),
    lengths,
    data: bytes.subarray(head),
  };
}
