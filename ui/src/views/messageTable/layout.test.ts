import { describe, expect, it } from "vitest";
import { seededRandom } from "../../testing";
import { cellStarts } from "../frameTable";
import {
  MessageRowLayout,
  dataBlockHeight,
  getColumnStart,
  hintDetailsHeight,
  messageColumnWidths,
  type LayoutInputs,
} from "./layout";

const rowsOf = (storeIndices: number[]) => ({
  length: storeIndices.length,
  originalIndex: (r: number) => storeIndices[r],
});

function layoutOf(over: Partial<LayoutInputs> & { storeIndices: number[] }): MessageRowLayout {
  const l = new MessageRowLayout();
  l.compute({
    rows: rowsOf(over.storeIndices),
    showHints: over.showHints ?? true,
    expandedHints: over.expandedHints ?? new Set(),
    expandedData: over.expandedData ?? new Set(),
    detailCount: over.detailCount ?? (() => 3),
    dataLength: over.dataLength ?? (() => 100),
    bytesPerLine: over.bytesPerLine ?? 32,
  });
  return l;
}

const range = (n: number, from = 0) => Array.from({ length: n }, (_, i) => from + i);

describe("row arithmetic", () => {
  it.each([
    ["folded with hints", { showHints: true }, 62],
    ["folded without hints", { showHints: false }, 34],
    ["hint with 3 details unfolded", { expandedHints: new Set([0]) }, 62 + 76],
    ["hint unfolded but without details", { expandedHints: new Set([0]), detailCount: () => 0 }, 62],
    ["hint details while hints are off", { showHints: false, expandedHints: new Set([0]) }, 34],
    ["25 bytes at 32 per line", { showHints: false, expandedData: new Set([0]), dataLength: () => 25 }, 34 + 30],
    ["100 bytes at 32 per line", { showHints: false, expandedData: new Set([0]), dataLength: () => 100 }, 34 + 72],
    ["both unfolded", { expandedHints: new Set([0]), expandedData: new Set([0]) }, 62 + 76 + 72],
  ])("%s", (_, over, height) => {
    const l = layoutOf({ storeIndices: [0], ...over });
    expect(l.getRowHeight(0)).toBe(height);
    expect(l.totalHeight).toBe(height);
  });

  it("details and data blocks follow their formulas", () => {
    expect([0, 1, 3].map(hintDetailsHeight)).toEqual([16, 36, 76]);
    expect([
      dataBlockHeight(1, 64),
      dataBlockHeight(64, 64),
      dataBlockHeight(65, 64),
      dataBlockHeight(100, 32),
    ]).toEqual([30, 30, 44, 72]);
  });

  it("lays out the data column as width − 459 and starts it at 445", () => {
    const widths = messageColumnWidths(1000);
    expect(widths[8]).toBe(541);
    expect(getColumnStart(widths, 8)).toBe(445);
    expect(getColumnStart(widths, 0)).toBe(12);
    // Painted, the data column sits under its heading, 2 px right of the click edge.
    expect(cellStarts(widths)[8]).toBe(447);
    expect(cellStarts(widths)[8] + widths[8]).toBe(1000 - 12);
  });

  it("finds unfolded rows by store index in a filtered view", () => {
    const l = layoutOf({
      storeIndices: [3, 8, 20, 21],
      expandedHints: new Set([8, 9]),
      expandedData: new Set([21, 5]),
    });
    expect([0, 1, 2, 3].map((r) => l.getRowHeight(r))).toEqual([62, 62 + 76, 62, 62 + 72]);
    expect(l.rowOffset(3)).toBe(62 * 3 + 76);
  });

  it.each([
    ["no rows", [], 10, -1],
    ["above the first row", range(3), -5, 0],
    ["below the last row", range(3), 10_000, 2],
  ])("getRowIndexAtY: %s", (_, rows, y, r) => {
    expect(layoutOf({ storeIndices: rows }).getRowIndexAtY(y)).toBe(r);
  });

  it("agrees with plain prefix sums for any mix of unfolded rows", () => {
    const rand = seededRandom(1406);
    for (let round = 0; round < 40; round++) {
      const n = 1 + Math.floor(rand() * 300);
      const storeIndices = range(n, 0).map((i) => i * 2 + (rand() < 0.5 ? 1 : 0));
      const hints = new Set<number>();
      const data = new Set<number>();
      for (const s of storeIndices) {
        if (rand() < 0.1) hints.add(s);
        if (rand() < 0.1) data.add(s);
      }
      const details = (s: number) => s % 5;
      const lengths = (s: number) => 20 + (s % 200);
      const showHints = rand() < 0.7;
      const l = layoutOf({
        storeIndices,
        showHints,
        expandedHints: hints,
        expandedData: data,
        detailCount: details,
        dataLength: lengths,
        bytesPerLine: 16,
      });
      // The rule, row by row.
      const heights = storeIndices.map(
        (s) =>
          34 +
          (showHints ? 28 : 0) +
          (showHints && hints.has(s) && details(s) > 0 ? hintDetailsHeight(details(s)) : 0) +
          (data.has(s) ? dataBlockHeight(lengths(s), 16) : 0),
      );
      const offsets = [0];
      for (const h of heights) offsets.push(offsets.at(-1)! + h);
      expect(l.totalHeight).toBe(offsets[n]);
      for (let r = 0; r < n; r++) {
        expect(l.rowOffset(r)).toBe(offsets[r]);
        expect(l.getRowHeight(r)).toBe(heights[r]);
        expect(l.getRowIndexAtY(offsets[r])).toBe(r);
        expect(l.getRowIndexAtY(offsets[r] + heights[r] - 1)).toBe(r);
      }
    }
  });
});
