import { afterEach, describe, expect, it, vi } from "vitest";
import { encodeBase64, packFrameColumns, seededRandom } from "../testing";
import {
  DecodeArena,
  ReceivePool,
  base64DecodedLength,
  decodeBase64,
  decodeBase64Fallback,
  decodeBase64FallbackInto,
  decodeBase64Into,
  decodePackedFrames,
  packedBytesPayload,
} from "./packedFrames";

afterEach(() => {
  delete (Uint8Array as unknown as { fromBase64?: unknown }).fromBase64;
  delete (Uint8Array.prototype as unknown as { setFromBase64?: unknown }).setFromBase64;
});

/** Decodes into a new array of the length the text promises, by `into`; null when refused. */
function viaInto(into: (text: string, out: Uint8Array) => boolean, text: string): Uint8Array | null {
  const n = base64DecodedLength(text);
  if (n < 0) return null;
  const out = new Uint8Array(n);
  return into(text, out) ? out : null;
}

/**
 * The platform's strict decoder into an existing array: blanks skipped,
 * anything else that does not encode its bytes exactly refused (Node's Buffer
 * does the decoding).
 */
function platformSetFromBase64(this: Uint8Array, text: string) {
  const compact = text.replace(/[\t\n\f\r ]/g, "");
  const bytes = Buffer.from(compact, "base64");
  if (bytes.toString("base64") !== compact) throw new SyntaxError("not strict base64");
  const written = Math.min(bytes.length, this.length);
  this.set(bytes.subarray(0, written));
  return { read: text.length, written };
}

describe("base64", () => {
  it("the table decoder reads what the platform encoder writes, for every tail length", () => {
    const rnd = seededRandom(7);
    for (let n = 0; n < 70; n++) {
      const bytes = Uint8Array.from({ length: n }, () => Math.floor(rnd() * 256));
      const text = encodeBase64(bytes);
      expect(decodeBase64Fallback(text)).toEqual(bytes);
      expect(viaInto(decodeBase64FallbackInto, text)).toEqual(bytes);
      expect(base64DecodedLength(text)).toBe(n);
    }
  });

  it("decodes into an array only of the length the text promises", () => {
    expect(decodeBase64FallbackInto("AQID", new Uint8Array(4))).toBe(false);
    expect(decodeBase64FallbackInto("AQI=", new Uint8Array(3))).toBe(false);
    const out = new Uint8Array(2);
    expect(decodeBase64Into("AQI=", out)).toBe(true);
    expect([...out]).toEqual([1, 2]);
  });

  it.each([
    ["a character outside the alphabet", "AAA!"],
    ["a URL-safe character", "AA-_"],
    ["a character above 127", "AAÄA"],
    ["missing padding", "AAA"],
    ["padding inside the text", "AA==AAAA"],
    ["three padding characters", "A==="],
    ["bits left over after one byte", "AB=="],
    ["bits left over after two bytes", "AAB="],
    ["a blank", "AA AAAAA"],
  ])("refuses %s", (_, text) => {
    expect(decodeBase64Fallback(text)).toBeNull();
    expect(decodeBase64(text)).toBeNull();
    expect(viaInto(decodeBase64FallbackInto, text)).toBeNull();
    expect(viaInto(decodeBase64Into, text)).toBeNull();
    (Uint8Array.prototype as unknown as { setFromBase64?: unknown }).setFromBase64 = platformSetFromBase64;
    expect(viaInto(decodeBase64Into, text)).toBeNull();
  });

  it("uses the platform decoder, strictly, where it exists", () => {
    const fromBase64 = vi.fn((text: string) => new Uint8Array(Buffer.from(text, "base64")));
    (Uint8Array as unknown as { fromBase64?: unknown }).fromBase64 = fromBase64;
    expect(decodeBase64("AQID")).toEqual(new Uint8Array([1, 2, 3]));
    expect(fromBase64).toHaveBeenCalledWith("AQID", { lastChunkHandling: "strict" });
    fromBase64.mockImplementation(() => {
      throw new SyntaxError("bad");
    });
    expect(decodeBase64("AQID")).toBeNull();
  });

  it("decodes into an existing array by the platform decoder, strictly, where it exists", () => {
    const setFromBase64 = vi.fn(platformSetFromBase64);
    (Uint8Array.prototype as unknown as { setFromBase64?: unknown }).setFromBase64 = setFromBase64;
    expect(viaInto(decodeBase64Into, "AQID")).toEqual(new Uint8Array([1, 2, 3]));
    expect(setFromBase64).toHaveBeenCalledWith("AQID", { lastChunkHandling: "strict" });
    // Blanks are skipped by the platform decoder: fewer bytes than the length promises.
    expect(viaInto(decodeBase64Into, "AQID    ")).toBeNull();
    expect(setFromBase64).toHaveBeenCalledTimes(2);
  });
});

describe("DecodeArena", () => {
  it("hands out aligned room after what was taken, takes back a refused batch's and starts over at reset", () => {
    const arena = new DecodeArena(64);
    const a = arena.take(13);
    const b = arena.take(8);
    expect([a.byteOffset, b.byteOffset]).toEqual([0, 16]);
    expect(a.buffer).toBe(b.buffer);
    arena.giveBack(8);
    expect(arena.take(4).byteOffset).toBe(16);
    arena.reset();
    expect(arena.take(8).byteOffset).toBe(0);
  });

  it("grows into a new buffer and leaves the room already handed out as it was", () => {
    const arena = new DecodeArena(32);
    const a = arena.take(24).fill(7);
    const b = arena.take(100).fill(9);
    expect(b.buffer).not.toBe(a.buffer);
    expect(arena.capacityBytes).toBeGreaterThanOrEqual(100);
    const c = arena.take(8).fill(1);
    expect([a.every((x) => x === 7), b.every((x) => x === 9), c.byteOffset]).toEqual([true, true, 104]);
  });

  it("gives up a buffer above the size it keeps at reset", () => {
    const arena = new DecodeArena(16, 1024);
    arena.take(4096);
    arena.reset();
    expect(arena.capacityBytes).toBe(16);
  });
});

describe("ReceivePool", () => {
  it("hands out room of a power of two from its least size, and the same room again once given back", () => {
    const pool = new ReceivePool(1 << 20, 1 << 20, 1 << 10);
    const a = pool.take(100)!;
    const b = pool.take(5000)!;
    expect([a.byteLength, b.byteLength]).toEqual([1024, 8192]);
    expect(pool.take(100)).not.toBe(a); // a is still out
    pool.giveBack(b);
    pool.giveBack(a);
    // The smallest free room that holds the size.
    expect(pool.take(600)).toBe(a);
    expect(pool.take(600)).toBe(b);
    expect(pool.freeBuffers).toBe(0);
  });

  it("refuses sizes above its largest room, so the caller uses a buffer of its own", () => {
    const pool = new ReceivePool(1 << 20, 4096, 1024);
    expect(pool.take(4096)?.byteLength).toBe(4096);
    expect(pool.take(4097)).toBeNull();
    pool.giveBack(new ArrayBuffer(8192)); // larger than it hands out: not kept
    expect(pool.freeBuffers).toBe(0);
  });

  it("stays bounded: keeps free buffers up to its bytes in all, each once", () => {
    const pool = new ReceivePool(102_000, 1 << 20, 1024);
    const given = [65536, 2048, 32768, 4096, 1024].map((n) => new ArrayBuffer(n));
    for (const b of given) pool.giveBack(b);
    pool.giveBack(given[0]);
    // 65536 + 2048 + 32768 fit; 4096 would pass the bound; 1024 still fits.
    expect([pool.freeBuffers, pool.freeBytes]).toEqual([4, 65536 + 2048 + 32768 + 1024]);
    expect(pool.take(3000)).toBe(given[2]);
    expect(pool.freeBytes).toBe(65536 + 2048 + 1024);
  });
});

describe("decodePackedFrames", () => {
  const frames = [
    { timestamp_us: 1_700_000_000_000_123, id: 0x7e0, extended: false, dlc: 3, data: [1, 2, 3] },
    {
      timestamp_us: 1_700_000_000_000_456.5,
      id: 0x18daf110,
      extended: true,
      is_fd: true,
      bitrate_switch: true,
      dlc: 12,
      data: [...Array(12).keys()],
    },
    { timestamp_us: 1_700_000_000_001_000, id: 0x33, extended: false, is_kline: true, dlc: 0, data: [] },
  ];
  const bytes = packFrameColumns(frames);
  const data = encodeBase64(bytes);

  it("reads the columns in the writer's layout", () => {
    const p = decodePackedFrames({ packed: "columns-v1", count: 3, data });
    if (typeof p === "string") throw new Error(p);
    expect(Array.from(p.timestamps)).toEqual(frames.map((f) => f.timestamp_us));
    expect(Array.from(p.ids)).toEqual([0x7e0, 0x18daf110, 0x33]);
    expect(Array.from(p.flags)).toEqual([0, 1 | 2 | 4, 16]);
    expect(Array.from(p.lengths)).toEqual([3, 12, 0]);
    expect(Array.from(p.data)).toEqual([1, 2, 3, ...Array(12).keys()]);
  });

  it("reads the raw bytes of the binary channel into the same frames as the base64 form, as views without a copy", () => {
    const buffer = bytes.slice().buffer;
    const raw = decodePackedFrames(packedBytesPayload(3, buffer));
    const text = decodePackedFrames({ packed: "columns-v1", count: 3, data });
    if (typeof raw === "string" || typeof text === "string") throw new Error(String(raw) + String(text));
    for (const k of ["timestamps", "ids", "flags", "lengths", "data"] as const) {
      expect(Array.from(raw[k]), k).toEqual(Array.from(text[k]));
      expect(raw[k].buffer, k).toBe(buffer);
    }
  });

  it("reads only the batch's length of pooled room, whatever follows it", () => {
    const room = new ArrayBuffer(256);
    new Uint8Array(room).fill(0xee).set(bytes);
    const pooled = decodePackedFrames(packedBytesPayload(3, room, bytes.length));
    const text = decodePackedFrames({ packed: "columns-v1", count: 3, data });
    if (typeof pooled === "string" || typeof text === "string") throw new Error(String(pooled) + String(text));
    for (const k of ["timestamps", "ids", "flags", "lengths", "data"] as const)
      expect(Array.from(pooled[k]), k).toEqual(Array.from(text[k]));
  });

  it.each([
    [
      "a length past the end of the room",
      packedBytesPayload(3, bytes.slice().buffer, bytes.length + 1),
      /invalid length/,
    ],
    ["a negative length", packedBytesPayload(3, bytes.slice().buffer, -1), /invalid length/],
    ["a fractional length", packedBytesPayload(3, bytes.slice().buffer, 2.5), /invalid length/],
    ["a length as text", { ...packedBytesPayload(3, bytes.slice().buffer), length: "50" }, /invalid length/],
    [
      "a length that cuts the last frame's data",
      packedBytesPayload(3, bytes.slice().buffer, bytes.length - 1),
      /data bytes where/,
    ],
  ])("refuses pooled room with %s", (_, payload, reason) => {
    expect(decodePackedFrames(payload)).toMatch(reason);
  });

  it.each([
    [
      "bytes that are no ArrayBuffer",
      packedBytesPayload(3, Array.from(bytes) as unknown as ArrayBuffer),
      /not an ArrayBuffer/,
    ],
    [
      "a typed array instead of its buffer",
      packedBytesPayload(3, bytes as unknown as ArrayBuffer),
      /not an ArrayBuffer/,
    ],
    ["bytes shorter than the count needs", packedBytesPayload(30, bytes.slice().buffer), /cannot hold 30 frames/],
    ["bytes with a trailing byte", packedBytesPayload(3, Uint8Array.from([...bytes, 0]).buffer), /data bytes where/],
    ["an invalid count", packedBytesPayload(-1, bytes.slice().buffer), /invalid count/],
  ])("refuses %s", (_, payload, reason) => {
    expect(decodePackedFrames(payload)).toMatch(reason);
  });

  it("an empty batch is valid", () => {
    expect(decodePackedFrames({ packed: "columns-v1", count: 0, data: "" })).toMatchObject({ count: 0 });
  });

  it.each([
    ["an unknown format", { packed: "columns-v2", count: 3, data }, /unknown packed format/],
    ["a negative count", { packed: "columns-v1", count: -1, data }, /invalid count/],
    ["a fractional count", { packed: "columns-v1", count: 1.5, data }, /invalid count/],
    ["a count as text", { packed: "columns-v1", count: "3", data }, /invalid count/],
    ["no data", { packed: "columns-v1", count: 3 }, /not a string/],
    ["data that is not base64", { packed: "columns-v1", count: 3, data: data.slice(0, -4) + "@@==" }, /base64/],
    ["a count larger than the buffer holds", { packed: "columns-v1", count: 30, data }, /cannot hold 30 frames/],
    ["a count smaller than the buffer holds", { packed: "columns-v1", count: 2, data }, /data bytes where/],
    [
      "truncated data",
      { packed: "columns-v1", count: 3, data: encodeBase64(bytes.subarray(0, bytes.length - 2)) },
      /data bytes where/,
    ],
    [
      "trailing bytes",
      { packed: "columns-v1", count: 3, data: encodeBase64(Uint8Array.from([...bytes, 0])) },
      /data bytes where/,
    ],
  ])("refuses %s", (_, payload, reason) => {
    const p = decodePackedFrames(payload);
    expect(typeof p).toBe("string");
    expect(p).toMatch(reason);
  });
});
