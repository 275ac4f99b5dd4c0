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
//
// The shell's binary channel carries the same buffer as bytes: the payload
// is then `{packed: "columns-v1", count: N, bytes: ArrayBuffer}` and the
// columns are views straight into that buffer (nothing decoded or copied).
// When the bytes were copied into room the page handed out (see
// `ReceivePool`), the buffer may be longer than the batch and the payload
// says how much of it is the batch: `{..., bytes, length: L}`.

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

/** The packed payload of a batch that arrived as raw bytes (the shell's binary channel). */
export function packedBytesPayload(
  count: number,
  bytes: ArrayBuffer,
  length?: number,
): { packed: string; count: number; bytes: ArrayBuffer; length?: number } {
  return length === undefined
    ? { packed: PACKED_FRAMES_FORMAT, count, bytes }
    : { packed: PACKED_FRAMES_FORMAT, count, bytes, length };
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
type SetFromBase64 = (
  this: Uint8Array,
  text: string,
  options: { lastChunkHandling: "strict" },
) => { read: number; written: number };

function builtinFromBase64(): FromBase64 | undefined {
  const f = (Uint8Array as unknown as { fromBase64?: FromBase64 }).fromBase64;
  return typeof f === "function" ? f : undefined;
}

function builtinSetFromBase64(): SetFromBase64 | undefined {
  const f = (Uint8Array.prototype as unknown as { setFromBase64?: SetFromBase64 }).setFromBase64;
  return typeof f === "function" ? f : undefined;
}

/**
 * The number of bytes standard base64 with padding decodes to, read from its
 * length and padding alone; -1 when the length is no multiple of 4.
 */
export function base64DecodedLength(text: string): number {
  const n = text.length;
  if (n % 4 !== 0) return -1;
  const pad = n === 0 ? 0 : text.charCodeAt(n - 1) === 61 ? (text.charCodeAt(n - 2) === 61 ? 2 : 1) : 0;
  return (n / 4) * 3 - pad;
}

/**
 * Decodes standard base64 with padding by table lookup into `out`, which must
 * be `base64DecodedLength(text)` bytes long; false on anything else (what is
 * in `out` then is undefined).
 */
export function decodeBase64FallbackInto(text: string, out: Uint8Array): boolean {
  const n = text.length;
  if (base64DecodedLength(text) !== out.length) return false;
  const pad = (n / 4) * 3 - out.length;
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
    if ((va | vb | vc | vd) > 63) return false;
    const bits = (va << 18) | (vb << 12) | (vc << 6) | vd;
    out[o++] = bits >>> 16;
    out[o++] = (bits >>> 8) & 0xff;
    out[o++] = bits & 0xff;
  }
  if (pad > 0) {
    const va = values[text.charCodeAt(full)] ?? INVALID;
    const vb = values[text.charCodeAt(full + 1)] ?? INVALID;
    const vc = pad === 1 ? (values[text.charCodeAt(full + 2)] ?? INVALID) : 0;
    if ((va | vb | vc) > 63) return false;
    // The bits below the last byte must be zero, as a strict decoder requires.
    if (pad === 2 ? (vb & 0x0f) !== 0 : (vc & 0x03) !== 0) return false;
    out[o++] = (va << 2) | (vb >>> 4);
    if (pad === 1) out[o] = ((vb & 0x0f) << 4) | (vc >>> 2);
  }
  return true;
}

/** Decodes standard base64 with padding by table lookup; null on anything else. */
export function decodeBase64Fallback(text: string): Uint8Array | null {
  const length = base64DecodedLength(text);
  if (length < 0) return null;
  const out = new Uint8Array(length);
  return decodeBase64FallbackInto(text, out) ? out : null;
}

/**
 * Decodes standard base64 with padding into `out`, which must be
 * `base64DecodedLength(text)` bytes long: by the platform's decoder where it
 * has one that writes into an existing array, else by table lookup. False
 * when the text is not that (what is in `out` then is undefined).
 */
export function decodeBase64Into(text: string, out: Uint8Array): boolean {
  const builtin = builtinSetFromBase64();
  if (builtin === undefined) return decodeBase64FallbackInto(text, out);
  if (base64DecodedLength(text) !== out.length) return false;
  try {
    // The built-in decoder skips ASCII blanks; text with any decodes to fewer
    // bytes than its length promises, so it is refused like the fallback refuses it.
    const { read, written } = builtin.call(out, text, { lastChunkHandling: "strict" });
    return read === text.length && written === out.length;
  } catch {
    return false;
  }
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

/**
 * Room for decoded batches that is used again once they are stored. Every
 * batch decoded into fresh memory costs the engine a zero-filled allocation,
 * page faults and later a collection, which in the web view costs far more
 * than the decode itself; an arena of the size of the batches waiting
 * between two drains costs that once.
 *
 * `take` hands out room after what was taken before; `reset` makes all of it
 * free again (every batch decoded into it is then forgotten).
 */
export class DecodeArena {
  private buffer: ArrayBuffer;
  private used = 0;

  constructor(
    private readonly initialBytes = 1 << 16,
    /** Above this size the arena is given up at `reset`, so a burst does not hold its memory for good. */
    private readonly keepBytes = 16 << 20,
  ) {
    this.buffer = new ArrayBuffer(initialBytes);
  }

  /** `n` bytes starting at a multiple of 8, valid until `reset`. */
  take(n: number): Uint8Array {
    const at = (this.used + 7) & ~7;
    if (at + n > this.buffer.byteLength) {
      // Views into the full buffer stay valid: it is dropped, not reused.
      this.buffer = new ArrayBuffer(2 * Math.max(n, this.buffer.byteLength));
      this.used = n;
      return new Uint8Array(this.buffer, 0, n);
    }
    this.used = at + n;
    return new Uint8Array(this.buffer, at, n);
  }

  /** Gives back the room of the last `take` (`n` bytes), e.g. for a batch that was refused. */
  giveBack(n: number): void {
    this.used = Math.max(0, this.used - n);
  }

  reset(): void {
    this.used = 0;
    if (this.buffer.byteLength > this.keepBytes) this.buffer = new ArrayBuffer(this.initialBytes);
  }

  /** Bytes of the current buffer. */
  get capacityBytes(): number {
    return this.buffer.byteLength;
  }
}

/**
 * Room the shell's web-process extension copies frame batches into, used
 * again once nobody can read the batch any more. A fresh buffer per batch
 * costs the engine zero-filled, freshly mapped memory (a page fault per
 * first-touched page), which costs more than the copy itself.
 *
 * `take` hands out the smallest free buffer that holds `size` bytes, or a new
 * one (a power of two from `minBytes`) when none does; null above `maxBytes`,
 * and the caller then uses a buffer of its own. `giveBack` keeps free buffers
 * up to `maxFreeBytes` in all and drops the rest, so the memory held stays
 * bounded whatever arrives; the bound is about what the shell may have handed
 * the page and not yet seen run, so a full hand-over still finds its room.
 * Buffers out of the pool are not tracked: one never given back is simply
 * collected.
 */
export class ReceivePool {
  private readonly free: ArrayBuffer[] = [];
  private freeTotal = 0;

  constructor(
    private readonly maxFreeBytes = 8 << 20,
    private readonly maxBytes = 1 << 20,
    private readonly minBytes = 1 << 16,
  ) {}

  take(size: number): ArrayBuffer | null {
    if (!(size >= 0) || size > this.maxBytes) return null;
    let best = -1;
    for (let i = 0; i < this.free.length; i++) {
      const n = this.free[i].byteLength;
      if (n >= size && (best < 0 || n < this.free[best].byteLength)) best = i;
    }
    if (best >= 0) {
      const buffer = this.free[best];
      this.free[best] = this.free[this.free.length - 1];
      this.free.pop();
      this.freeTotal -= buffer.byteLength;
      return buffer;
    }
    let bytes = this.minBytes;
    while (bytes < size) bytes *= 2;
    return new ArrayBuffer(bytes);
  }

  giveBack(buffer: ArrayBuffer): void {
    const n = buffer.byteLength;
    if (n === 0 || n > this.maxBytes || this.freeTotal + n > this.maxFreeBytes || this.free.includes(buffer)) return;
    this.free.push(buffer);
    this.freeTotal += n;
  }

  /** Free buffers and their bytes (diagnostics and tests). */
  get freeBuffers(): number {
    return this.free.length;
  }

  get freeBytes(): number {
    return this.freeTotal;
  }
}

// --- columns -------------------------------------------------------------------

const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

/**
 * Reads a packed payload. Returns the columns, or the reason it is refused
 * (an unknown format, a count that is no whole number, text that is not
 * base64, a buffer shorter or longer than the count and lengths say). With an
 * arena the columns are views into it, valid until its next `reset`;
 * otherwise into a buffer of their own.
 */
export function decodePackedFrames(
  payload: { packed: unknown; count?: unknown; data?: unknown; bytes?: unknown; length?: unknown },
  arena?: DecodeArena,
): PackedFrames | string {
  if (payload.packed !== PACKED_FRAMES_FORMAT) return `unknown packed format ${JSON.stringify(payload.packed)}`;
  const count = payload.count;
  if (typeof count !== "number" || !Number.isSafeInteger(count) || count < 0)
    return `invalid count ${JSON.stringify(count)}`;
  if (payload.bytes !== undefined) {
    // Tagged rather than `instanceof`: a buffer made in another realm is one too.
    if (Object.prototype.toString.call(payload.bytes) !== "[object ArrayBuffer]") return "bytes is not an ArrayBuffer";
    const bytes = payload.bytes as ArrayBuffer;
    const length = payload.length ?? bytes.byteLength;
    if (typeof length !== "number" || !Number.isSafeInteger(length) || length < 0 || length > bytes.byteLength) {
      return `invalid length ${JSON.stringify(length)} of a ${bytes.byteLength}-byte buffer`;
    }
    return columnsOf(new Uint8Array(bytes, 0, length), count);
  }
  const text = payload.data;
  if (typeof text !== "string") return "data is not a string";
  const size = base64DecodedLength(text);
  if (size < 0) return "data is not standard base64";
  const head = 14 * count;
  if (size < head) return `${size} bytes cannot hold ${count} frames`;
  const bytes = arena ? arena.take(size) : new Uint8Array(size);
  if (!decodeBase64Into(text, bytes)) {
    arena?.giveBack(size);
    return "data is not standard base64";
  }
  const columns = columnsOf(bytes, count);
  if (typeof columns === "string") arena?.giveBack(size);
  return columns;
}

/**
 * The columns of `count` frames in `bytes` (a buffer in the layout above),
 * as views into it where the platform allows; the reason when the buffer is
 * shorter or longer than the count and lengths say.
 */
function columnsOf(bytes: Uint8Array, count: number): PackedFrames | string {
  const size = bytes.length;
  const head = 14 * count;
  if (size < head) return `${size} bytes cannot hold ${count} frames`;
  const lengths = bytes.subarray(13 * count, head);
  let dataBytes = 0;
  for (let i = 0; i < count; i++) dataBytes += lengths[i];
  if (size !== head + dataBytes) {
    return `${size - head} data bytes where the lengths of ${count} frames add up to ${dataBytes}`;
  }
  let timestamps: Float64Array;
  let ids: Uint32Array;
  if (LITTLE_ENDIAN && bytes.byteOffset % 8 === 0) {
    // Decoded buffers start at a multiple of 8 and byte blocks are buffers of
    // their own, so both columns are aligned.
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
