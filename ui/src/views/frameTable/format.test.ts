import { describe, expect, it } from "vitest";
import { asciiPreview, formatDelta, formatFrameId, formatHexBytes, formatSeconds, hexPreview } from "./format";

const seq = (n: number, from = 0) => Array.from({ length: n }, (_, i) => (from + i) & 0xff);

describe("formatDelta", () => {
  it.each([
    [250, "+250 µs"],
    [999, "+999 µs"],
    [0, "+0 µs"],
    [1_000, "+1.000 ms"],
    [-1_500, "\u22121.500 ms"],
    [999_999, "+999.999 ms"],
    [1_000_000, "+1.000 s"],
    [12_345_000, "+12.345 s"],
    [-2_000_000, "\u22122.000 s"],
  ])("%d µs → %s", (d, text) => {
    expect(formatDelta(d)).toBe(text);
  });

  it("writes the minus sign U+2212, never a hyphen", () => {
    expect(formatDelta(-1)).not.toContain("-");
  });
});

describe("hexPreview", () => {
  it.each([
    ["64 bytes in 40 characters: 13 bytes and the ellipsis", seq(64), 40, formatHexBytes(seq(13)) + " …"],
    ["fits exactly (3n − 1)", seq(8), 23, "00 01 02 03 04 05 06 07"],
    ["one character short", seq(8), 22, "00 01 02 03 04 05 06 …"],
    ["room for 1 character: the ellipsis alone", seq(64), 1, "…"],
    ["room for 3 characters: the ellipsis alone", seq(64), 3, "…"],
    ["room for 4 characters: one byte", seq(64), 4, "00 …"],
    ["no room: nothing", seq(64), 0, ""],
    ["no bytes", [], 0, ""],
  ])("%s", (_, bytes, max, text) => {
    expect(hexPreview(bytes, max)).toBe(text);
  });
});

describe("asciiPreview", () => {
  it.each([
    ["12 bytes in 10 characters: 9 and the ellipsis", [...Buffer.from("Hello World!")], 10, "Hello Wor…"],
    ["bytes outside 32..126 are dots", [0x41, 0x00, 0x7f, 0x20, 0x7e, 0xff], 10, "A.. ~."],
    ["fits", [0x41, 0x42], 2, "AB"],
    ["no room", [0x41, 0x42], 0, ""],
  ])("%s", (_, bytes, max, text) => {
    expect(asciiPreview(bytes, max)).toBe(text);
  });
});

describe("frame identifiers and times", () => {
  it.each([
    [0x5, false, "005"],
    [0x7e0, false, "7E0"],
    [0x18da10f1, true, "18DA10F1"],
    [0x1, true, "00000001"],
  ])("id %i extended=%s → %s", (id, ext, text) => {
    expect(formatFrameId(id, ext)).toBe(text);
  });

  it.each([
    [10_000_000, 10_000_000, "0.000"],
    [11_500_000, 10_000_000, "1.500"],
    [9_900_000, 10_000_000, "-0.100"],
  ])("%d from %d → %s", (t, base, text) => {
    expect(formatSeconds(t, base)).toBe(text);
  });
});
