import { describe, expect, it } from "vitest";
import { detectInitialLanguage, resolveUiLanguage } from "./language";
import { SETTINGS_STORAGE_KEY } from "../settings";

function storageWith(text: string | null, fail = false) {
  return {
    getItem(key: string) {
      if (fail) throw new Error("SecurityError");
      return key === SETTINGS_STORAGE_KEY ? text : null;
    },
  };
}

const stored = (locale: unknown) => JSON.stringify({ theme: "dark", locale });

describe("first language", () => {
  it.each<[string, string | null, boolean, string | undefined, string]>([
    ["stored de on an English system", stored("de"), false, "en-US", "de"],
    ["stored en on a German system", stored("en"), false, "de-DE", "en"],
    ["stored system on a German system", stored("system"), false, "de-AT", "de"],
    ["stored system on a Dutch system", stored("system"), false, "nl", "en"],
    ["a hand-edited code is the language as it stands", stored("fr"), false, "de-DE", "fr"],
    ["empty locale", stored(""), false, "de", "de"],
    ["locale of the wrong kind", stored(7), false, "de-DE", "de"],
    ["no locale key", JSON.stringify({ theme: "dark" }), false, "de-DE", "de"],
    ["unparseable storage", "{locale:", false, "de-DE", "de"],
    ["storage throws", null, true, "de-CH", "de"],
    ["stored value not an object", "42", false, "en", "en"],
    ["stored null", "null", false, "de", "de"],
  ])("%s", (_name, text, fail, system, expected) =>
    expect(detectInitialLanguage(storageWith(text, fail), system)).toBe(expected),
  );

  it.each<[string | undefined, string]>([
    ["de-DE", "de"],
    ["de-AT", "de"],
    ["DE", "de"],
    ["de", "de"],
    ["en-GB", "en"],
    ["fr-FR", "en"],
    ["nl", "en"],
    ["", "en"],
    [undefined, "en"],
  ])("nothing stored, system language %s gives %s", (system, expected) => {
    expect(detectInitialLanguage(null, system)).toBe(expected);
    expect(detectInitialLanguage(storageWith(null), system)).toBe(expected);
  });
});

describe("language of a locale setting", () => {
  it.each<[string, string | undefined, string]>([
    ["system", "de-DE", "de"],
    ["system", "en-US", "en"],
    ["system", undefined, "en"],
    ["en", "de-DE", "en"],
    ["de", "en-GB", "de"],
    ["fr", "de-DE", "fr"],
  ])("%s on a %s system gives %s", (locale, system, expected) =>
    expect(resolveUiLanguage(locale, system)).toBe(expected),
  );
});
