import i18next from "i18next";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { currentLanguage, formatBytes, formatFixed, formatNumber } from "./format";

beforeAll(async () => {
  await i18next.init({ lng: "en", resources: {} });
});
afterEach(async () => {
  await i18next.changeLanguage("en");
});

const TB = 1024 ** 4;

describe("formatBytes", () => {
  it.each([
    [0, "0 B", "0 B"],
    [1023, "1,023 B", "1.023 B"],
    [1024, "1 KB", "1 KB"],
    [1536, "1.5 KB", "1,5 KB"],
    [15360, "15 KB", "15 KB"],
    [1048576, "1 MB", "1 MB"],
    [123456789, "118 MB", "118 MB"],
    [1234567, "1.18 MB", "1,18 MB"],
    [10.5 * 1024, "10.5 KB", "10,5 KB"],
    [-5, "0 B", "0 B"],
    [1.5, "2 B", "2 B"],
    [TB, "1 TB", "1 TB"],
    [1024 * TB, "1,024 TB", "1.024 TB"],
    [5000 * TB, "5,000 TB", "5.000 TB"],
  ])("%d → %s / %s", async (count, en, de) => {
    expect(formatBytes(count)).toBe(en);
    await i18next.changeLanguage("de");
    expect(formatBytes(count)).toBe(de);
  });
});

describe("formatFixed", () => {
  it.each([
    [0, 1, "0.0", "0,0"],
    [3012.44, 1, "3,012.4", "3.012,4"],
    [87.25, 1, "87.3", "87,3"],
    [1234567.891, 2, "1,234,567.89", "1.234.567,89"],
  ])("%d with %d decimals → %s / %s", async (value, digits, en, de) => {
    expect(formatFixed(value, digits)).toBe(en);
    await i18next.changeLanguage("de");
    expect(formatFixed(value, digits)).toBe(de);
  });
});

describe("formatNumber", () => {
  it("groups in the interface language, bigints included", async () => {
    expect(formatNumber(1234567)).toBe("1,234,567");
    expect(formatNumber(2n ** 64n)).toBe("18,446,744,073,709,551,616");
    await i18next.changeLanguage("de");
    expect(formatNumber(1234567)).toBe("1.234.567");
    expect(formatNumber(4096n)).toBe("4.096");
  });

  it("falls back to English for a language the formatter rejects", async () => {
    await i18next.changeLanguage("not a tag!");
    expect(currentLanguage()).toBe("not a tag!");
    expect(formatNumber(1234)).toBe("1,234");
  });
});
