import { describe, expect, it } from "vitest";
import { compareVersions, formatVersionLabel } from "./versions";

describe("compareVersions", () => {
  it.each([
    ["1.3.1291.1", "1.3.1291", 1],
    ["1.3.1291", "1.3.1291", 0],
    ["1.3.1291.0", "1.3.1291", 0],
    ["1.3.1290", "1.3.1291", -1],
    ["1.3", "1.3.0", 0],
    ["1.10", "1.9", 1],
    ["2.0-rc1", "2.0.1", 0],
    ["2.0-rc2", "2.0.1", 1],
    ["v1.4", "1.4", 0],
    ["", "0.0.0", 0],
    ["beta", "0.0.1", -1],
    ["0.0.0", "1.3.1291", -1],
    ["1.02", "1.2", 0],
  ] as const)("%s against %s gives %i", (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
    expect(compareVersions(b, a)).toBe(-expected || 0);
  });
});

describe("formatVersionLabel", () => {
  it.each([
    ["", "unknown"],
    [null, "unknown"],
    [undefined, "unknown"],
    ["1.4.2", "1.4.2"],
    ["1.4.2.77", "1.4.2 [77]"],
    ["1.4.2.77.3", "1.4.2 [77.3]"],
    ["v1-4-2+77", "1.4.2 [77]"],
    ["1.3.1291-beta", "1.3.1291-beta"],
  ] as const)("%s reads %s", (version, label) => {
    expect(formatVersionLabel(version)).toBe(label);
  });
});
