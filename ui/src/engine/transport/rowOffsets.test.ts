import { describe, expect, it } from "vitest";
import { RowOffsets } from "./rowOffsets";

/** Row starts of rows with these lengths (one more entry than rows). */
function startsOf(lengths: number[]): number[] {
  const starts = [0];
  for (const n of lengths) starts.push(starts[starts.length - 1] + n);
  return starts;
}

describe("RowOffsets", () => {
  it.each([
    ["no rows", []],
    ["empty rows across groups", Array.from({ length: 40 }, () => 0)],
    ["classic and FD rows across groups", Array.from({ length: 100 }, (_, i) => [0, 8, 64, 3][i % 4])],
    // 16 rows of 4,369 bytes still fit the 16-bit distances; one byte more does not.
    ["a group at the 16-bit edge", Array.from({ length: 33 }, () => 4369)],
    [
      "a long row widens the distances, later rows stay exact",
      [8, 8, 70_000, 8, ...Array.from({ length: 40 }, () => 5000)],
    ],
  ])("gives back every row start: %s", (_, lengths) => {
    const starts = startsOf(lengths as number[]);
    const o = RowOffsets.forRows(lengths.length);
    starts.forEach((s, r) => o.set(r, s));
    expect(Array.from(starts, (_, r) => o.at(r))).toEqual(starts);
    expect(RowOffsets.of(starts).at(starts.length - 1)).toBe(starts[starts.length - 1]);
  });

  it("keeps the starts through growth and in views of whole groups", () => {
    const lengths = Array.from({ length: 70 }, (_, i) => (i * 7) % 65);
    const starts = startsOf(lengths);
    let rows = 8;
    let o = RowOffsets.forRows(rows);
    for (let r = 0; r < starts.length; r++) {
      if (r > rows) o = o.grown((rows *= 2), r - 1);
      o.set(r, starts[r]);
    }
    expect(Array.from(starts, (_, r) => o.at(r))).toEqual(starts);
    const view = o.view(32, 16);
    expect(Array.from({ length: 17 }, (_, r) => view.at(r))).toEqual(starts.slice(32, 49));
  });

  it("holds 2.25 bytes a row", () => {
    expect(RowOffsets.bytesFor(65_536)).toBe(4 * 4097 + 2 * 65_537);
  });
});
