import { afterEach, describe, expect, it, vi } from "vitest";
import { encodeBase64, packFrameColumns, seededRandom } from "../testing";
import { decodeBase64, decodeBase64Fallback, decodePackedFrames } from "./packedFrames";

afterEach(() => {
  delete (Uint8Array as unknown as { fromBase64?: unknown }).fromBase64;
});

describe("base64", () => {
  it("the table decoder reads what the platform encoder writes, for every tail length", () => {
    const rnd = seededRandom(7);
    for (let n = 0; n < 70; n++) {
      const bytes = Uint8Array.from({ length: n }, () => Math.floor(rnd() * 256));
      expect(decodeBase64Fallback(encodeBase64(bytes))).toEqual(bytes);
    }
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
});

describe("decodePackedFrames", () => {
  const frames = [
    { timestamp_us: 1_700_000_000_000_123, id: 0x7e0, extended: false, dlc: 3, data: [1, 2, 3] },
    { timestamp_us: 1_700_000_000_000_456.5, id: 0x18daf110, extended: true, is_fd: true, bitrate_switch: true, dlc: 12, data: [...Array(12).keys()] },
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
    ["truncated data", { packed: "columns-v1", count: 3, data: encodeBase64(bytes.subarray(0, bytes.length - 2)) }, /data bytes where/],
    ["trailing bytes", { packed: "columns-v1", count: 3, data: encodeBase64(Uint8Array.from([...bytes, 0])) }, /data bytes where/],
  ])("refuses %s", (_, payload, reason) => {
    const p = decodePackedFrames(payload);
    expect(typeof p).toBe("string");
    expect(p).toMatch(reason);
  });
});
