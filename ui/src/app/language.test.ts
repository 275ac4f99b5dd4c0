import { describe, expect, it } from "vitest";
import { detectInitialLanguage, languageForLocale } from "./language";
import { SETTINGS_STORAGE_KEY } from "../settings";

function storageWith(text: string | null, fail = false) {
  return {
    getItem(key: string) {
      if (fail) throw new Error("SecurityError");
      return key === SETTINGS_STORAGE_KEY ? text : null;
    },
  };
}

describe("first language", () => {
  it.each<[string, string | null, boolean, string | undefined, string]>([
    ["stored de on an English system", JSON.stringify({ locale: "de" }), false, "en-US", "de"],
    ["stored en on a German system", JSON.stringify({ locale: "en" }), false, "de-DE", "en"],
    ["system on a German system", JSON.stringify({ locale: "system" }), false, "de-AT", "de"],
    ["system language in capitals", null, false, "DE", "de"],
    ["nothing stored, English system", null, false, "en-GB", "en"],
    ["nothing stored, French system", null, false, "fr-FR", "en"],
    ["unparseable storage", "{locale:", false, "de-DE", "de"],
    ["storage throws", null, true, "de-CH", "de"],
    ["stored value not an object", "42", false, "en", "en"],
    ["unknown locale", JSON.stringify({ locale: "fr" }), false, "de", "de"],
    ["no web view language", null, false, undefined, "en"],
  ])("%s", (_name, stored, fail, system, expected) =>
    expect(detectInitialLanguage(storageWith(stored, fail), system)).toBe(expected),
  );

  it("follows a changed locale setting", () => {
    expect(languageForLocale("de", "en-US")).toBe("de");
    expect(languageForLocale("system", "de-DE")).toBe("de");
    expect(languageForLocale("system", "en-US")).toBe("en");
  });
});
