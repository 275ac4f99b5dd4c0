import { afterEach, describe, expect, it } from "vitest";
import i18next, { initI18n, type LanguageTexts } from "./index";

const texts: LanguageTexts = {
  en: { t: { title: "Frames", count: "{{n}} frames", nested: "See $t(t.title)" } },
  de: { t: { title: "Frames (de)", count: "{{n}} Frames" } },
};

describe("text lookups", () => {
  afterEach(async () => {
    await i18next.changeLanguage("en");
  });

  it("kept texts follow the language, the tables and inserted values", async () => {
    await initI18n("en", texts);
    const t = i18next.getFixedT("en");
    expect(t("t.title")).toBe("Frames");
    expect(t("t.title")).toBe("Frames");
    expect(i18next.t("t.title")).toBe("Frames");
    // Values are inserted on every lookup, never kept.
    expect(t("t.count", { n: 1 })).toBe("1 frames");
    expect(t("t.count", { n: 2 })).toBe("2 frames");
    expect(i18next.t("t.title", { lng: "de" })).toBe("Frames (de)");
    expect(i18next.t("t.nested")).toBe("See Frames");

    await i18next.changeLanguage("de");
    expect(i18next.t("t.title")).toBe("Frames (de)");
    const de = i18next.getFixedT("de");
    expect(de("t.title")).toBe("Frames (de)");
    // A key German lacks falls back to English.
    expect(i18next.t("t.nested")).toBe("See Frames (de)");

    i18next.addResourceBundle("de", "translation", { t: { title: "Rahmen" } }, true, true);
    expect(i18next.t("t.title")).toBe("Rahmen");
    expect(de("t.title")).toBe("Rahmen");

    // A new set-up with other tables.
    await initI18n("en", { en: { t: { title: "Rows" } }, de: {} });
    expect(i18next.t("t.title")).toBe("Rows");
    expect(t("t.title")).toBe("Rows");
    expect(i18next.t("t.count", { n: 3 })).toBe("t.count");
  });
});
