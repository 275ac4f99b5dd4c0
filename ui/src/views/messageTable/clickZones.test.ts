import { describe, expect, it } from "vitest";
import { classifyMessageClick, toggled, type ClickFacts } from "./clickZones";

const base: ClickFacts = {
  d: 10,
  x: 500,
  showHints: true,
  hasHintDetails: () => true,
  dataLength: 40,
  dataColumnStart: 445,
};

describe("classifyMessageClick", () => {
  it.each([
    ["hint line with details", { d: 40 }, "toggle-hint"],
    ["hint line top edge", { d: 34 }, "toggle-hint"],
    ["hint line bottom edge belongs to the next part", { d: 62 }, "select"],
    ["hint line without details", { d: 40, hasHintDetails: () => false }, "select"],
    ["hint line while hints are off", { d: 40, showHints: false }, "select"],
    ["data cell of a long message", { d: 10, x: 445 }, "toggle-data"],
    ["left of the data column", { d: 10, x: 444 }, "select"],
    ["data cell of 24 bytes", { d: 10, dataLength: 24 }, "select"],
    ["data cell of 25 bytes", { d: 10, dataLength: 25 }, "toggle-data"],
    ["unfolded details or data block", { d: 100 }, "select"],
    ["below the last row", { d: 5000 }, "select"],
  ])("%s", (_, over, zone) => {
    expect(classifyMessageClick({ ...base, ...over })).toBe(zone);
  });

  it("asks for the hint only on the hint line", () => {
    let asked = 0;
    classifyMessageClick({ ...base, d: 10, hasHintDetails: () => (asked++, true) });
    expect(asked).toBe(0);
  });
});

describe("toggled", () => {
  it("makes a new set each time", () => {
    const a = new Set([1]);
    const b = toggled(a, 2);
    const c = toggled(b, 1);
    expect([[...a], [...b], [...c]]).toEqual([[1], [1, 2], [2]]);
  });
});
