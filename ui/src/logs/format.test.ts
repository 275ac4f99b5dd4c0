import { describe, expect, it } from "vitest";
import { EARLIEST_PLAUSIBLE_US, formatDuration, formatPlausibleTime } from "./format";

describe("formatDuration", () => {
  it.each([
    [0, "0 ms"],
    [499, "0 ms"],
    [500, "1 ms"], // an exact tie rounds away from zero
    [999_499, "999 ms"],
    [999_500, "1000 ms"],
    [1_000_000, "1.00 s"],
    [12_345_000, "12.35 s"], // 12.345 is not exact in binary; it lies above the tie
    [59_999_000, "60.00 s"],
    [60_000_000, "1m 0.0s"],
    [185_250_000, "3m 5.3s"],
    [3_725_500_000, "62m 5.5s"],
  ])("%d µs is %s", (us, text) => {
    expect(formatDuration(0, us)).toBe(text);
  });

  it("measures from start to end", () => {
    expect(formatDuration(1_700_000_000_000_000, 1_700_000_000_250_000)).toBe("250 ms");
  });
});

describe("formatPlausibleTime", () => {
  const start = Date.UTC(2025, 0, 1);
  const dayUs = 86_400_000_000;

  it("shows times from 2006 up to a year after the interface started", () => {
    expect(formatPlausibleTime(EARLIEST_PLAUSIBLE_US, start)).toBe(new Date(Date.UTC(2006, 0, 1)).toLocaleString());
    expect(formatPlausibleTime(start * 1000 + 365 * dayUs, start)).toBeDefined();
  });

  it.each([
    ["before 2006", EARLIEST_PLAUSIBLE_US - 1],
    ["a logger's own clock", 123_456_789],
    ["more than a year after start", Date.UTC(2025, 0, 1) * 1000 + 365 * 86_400_000_000 + 1000],
    ["not a number", Number.NaN],
  ])("gives none for %s", (_, us) => {
    expect(formatPlausibleTime(us, start)).toBeUndefined();
  });
});
