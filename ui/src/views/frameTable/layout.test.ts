import { describe, expect, it } from "vitest";
import {
  cellStarts,
  centredFrameOffset,
  charsThatFit,
  frameColumnWidths,
  frameRowAt,
  frameRowWindow,
  rowOfStoreIndex,
} from "./layout";
import { COMPRESSED_SCROLL_HEIGHT, makeScrollMapping } from "./scrollMapping";

describe("frame column layout", () => {
  it.each([1200, 800, 514, 300])("data column of a %d px canvas is width − 514 (never negative)", (w) => {
    expect(frameColumnWidths(w)[7]).toBe(Math.max(0, w - 514));
  });

  it.each([
    [100, 8, 11],
    [10, 8, 0],
    [0, 8, 0],
    [100, 0, 0],
  ])("%d px of %d px characters hold %d", (w, cw, n) => {
    expect(charsThatFit(w, cw)).toBe(n);
  });
});

describe("row walker", () => {
  it.each([
    ["top of a long list", 0, 320, 1000, 0, 11],
    ["half a row scrolled", 16, 320, 1000, 0, 12],
    ["near the end", 32 * 995, 320, 1000, 995, 1000],
    ["fewer rows than fit", 0, 320, 3, 0, 3],
    ["empty", 0, 320, 0, 0, 0],
  ])("%s", (_, offset, height, count, first, end) => {
    expect(frameRowWindow(offset, height, count)).toEqual({ first, end });
  });

  it.each([
    [0, 0, 10, 0],
    [31, 0, 10, 0],
    [32, 0, 10, 1],
    [5, 32 * 9, 10, 9],
    [40, 32 * 9, 10, -1],
    [-1, 0, 10, -1],
  ])("a click at %d with offset %d over %d rows hits row %d", (y, offset, count, row) => {
    expect(frameRowAt(y, offset, count)).toBe(row);
  });

  it("centres a row and never scrolls above the top", () => {
    expect(centredFrameOffset(100, 320)).toBe(100 * 32 - 144);
    expect(centredFrameOffset(1, 320)).toBe(0);
  });

  it("finds a store index in a filtered view by binary search", () => {
    const idx = [2, 5, 9, 40, 41, 1000];
    const rows = { length: idx.length, originalIndex: (r: number) => idx[r] };
    expect(idx.map((s) => rowOfStoreIndex(rows, idx.length, s))).toEqual([0, 1, 2, 3, 4, 5]);
    expect([0, 3, 42, 2000].map((s) => rowOfStoreIndex(rows, idx.length, s))).toEqual([-1, -1, -1, -1]);
    expect(rowOfStoreIndex(null, 10, 7)).toBe(7);
    expect(rowOfStoreIndex(null, 10, 10)).toBe(-1);
  });
});

describe("makeScrollMapping", () => {
  it("is the identity up to 33,000,000 px", () => {
    const m = makeScrollMapping(33_000_000, 800);
    expect(m.enabled).toBe(false);
    expect(m.scrollContentHeight).toBe(33_000_000);
    expect(m.virtualToActual(12_345_678)).toBe(12_345_678);
    expect(m.actualToVirtual(12_345_678)).toBe(12_345_678);
  });

  it("compresses 1,100,000 rows of 32 px into 250,000 px and maps both ends", () => {
    const V = 800;
    const H = 1_100_000 * 32;
    const m = makeScrollMapping(H, V);
    expect(m.enabled).toBe(true);
    expect(m.scrollContentHeight).toBe(COMPRESSED_SCROLL_HEIGHT);
    const a = COMPRESSED_SCROLL_HEIGHT - V;
    expect(m.actualToVirtual(a)).toBe(H - V);
    expect(m.actualToVirtual(0)).toBe(0);
    expect(m.virtualToActual(H - V)).toBe(a);
    expect(m.actualToVirtual(a / 2)).toBeCloseTo((H - V) / 2, 6);
    // Positions outside the ranges are clamped.
    expect(m.actualToVirtual(a + 5000)).toBe(H - V);
    expect(m.virtualToActual(-10)).toBe(0);
  });

  it("keeps a viewport taller than the compressed range", () => {
    const m = makeScrollMapping(40_000_000, 300_000);
    expect(m.scrollContentHeight).toBe(300_000);
    // Actual range max(1, S − V) = 1.
    expect(m.actualToVirtual(1)).toBe(40_000_000 - 300_000);
  });
});

describe("cell grid", () => {
  it("puts every column where the header grid has it (12 px padding, 2 px gaps)", () => {
    const widths = frameColumnWidths(1000);
    const starts = cellStarts(widths);
    expect(starts.slice(0, 3)).toEqual([12, 18, 65]);
    // The data column follows the seven fixed ones and the ASCII column ends 12 px before the edge.
    expect(starts[7]).toBe(12 + 374 + 7 * 2);
    expect(starts[8] + widths[8]).toBe(1000 - 12);
  });
});
