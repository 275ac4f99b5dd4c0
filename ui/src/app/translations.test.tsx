// @vitest-environment jsdom
// The assembled English and German tables as the interface starts with them:
// same shape, same placeholders, the expected number of texts per namespace,
// plurals, fall-backs and unescaped values.
import i18next from "i18next";
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { useTranslation } from "react-i18next";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { initI18n, type TextTable } from "../i18n";
import { translationTables } from "./bootstrap";
import { menuLabels } from "./menuBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const tables = translationTables();

/** Every text of a table as dotted path → text; a value that is neither text nor table is reported. */
function flatten(table: TextTable, prefix = "", out = new Map<string, string>()): Map<string, string> {
  for (const [key, value] of Object.entries(table)) {
    if (typeof value === "string") out.set(prefix + key, value);
    else if (typeof value === "object" && value !== null) flatten(value, `${prefix}${key}.`, out);
    else out.set(prefix + key, `not a text: ${String(value)}`);
  }
  return out;
}

const en = flatten(tables.en);
const de = flatten(tables.de);

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{\s*([^}]+?)\s*\}\}/g)].map((m) => m[1]).sort();
}

/** English texts per namespace. */
const NAMESPACE_SIZES: Readonly<Record<string, number>> = {
  app: 101,
  common: 3,
  language: 4,
  errors: 7,
  menu: 39,
  update: 11,
  connection: 38,
  goto: 5,
  filter: 41,
  frame_table: 20,
  help: 4,
  isotp_table: 21,
  search: 14,
  quality_test: 2,
  service_dialog: 7,
  stats: 9,
  transport: 1,
  send: 44,
  j2534: 49,
  j1939_dashboard: 3,
  canHealth: 19,
  pdf_export: 23,
  pdf_report: 66,
};

/** Every namespace the interface has; the PDF export's two are sized once their texts are in. */
const KNOWN_NAMESPACES: readonly string[] = [...Object.keys(NAMESPACE_SIZES), "pdf_export", "pdf_report"];

/** Looked up with an English default that neither language holds. */
const LOOKUP_DEFAULTS: ReadonlyArray<[key: string, text: string]> = [
  ["app.file_filters.all_files", "All Files"],
  ["app.dialog.log_metadata.unique_ids", "Unique IDs"],
  ["app.dialog.log_metadata.standard_frames", "Standard (11-bit)"],
  ["app.dialog.log_metadata.extended_frames", "Extended (29-bit)"],
  ["app.dialog.log_metadata.avg_rate", "Avg. Rate"],
  ["app.dialog.log_metadata.frames_per_sec", "frames/s"],
  ["app.dialog.log_metadata.top_ids", "Most Active IDs"],
];

describe("resource shape", () => {
  it("every value is a text", () => {
    const notTexts = [...en, ...de].filter(([, v]) => v.startsWith("not a text:"));
    expect(notTexts).toEqual([]);
  });

  it("German has every English key but the two ECU-list notices, and nothing of its own", () => {
    expect([...en.keys()].filter((k) => !de.has(k))).toEqual(["filter.loading_ecus", "filter.no_ecus"]);
    expect([...de.keys()].filter((k) => !en.has(k))).toEqual([]);
  });

  it("both languages give each key the same placeholders", () => {
    const differing = [...en]
      .filter(([k]) => de.has(k))
      .filter(([k, text]) => placeholders(text).join() !== placeholders(de.get(k) ?? "").join())
      .map(([k]) => k);
    expect(differing).toEqual([]);
  });

  it("no text is empty and no placeholder is left half-open", () => {
    const bad = [...en, ...de]
      .filter(([, v]) => v.trim() === "" || /\{\{[^}]*$|\{\{[^}]*\}(?!\})/.test(v))
      .map(([k]) => k);
    expect(bad).toEqual([]);
  });

  it("each namespace holds its number of English texts", () => {
    const sizes: Record<string, number> = {};
    for (const key of en.keys()) {
      const ns = key.slice(0, key.indexOf("."));
      sizes[ns] = (sizes[ns] ?? 0) + 1;
    }
    expect(Object.keys(sizes).filter((ns) => !KNOWN_NAMESPACES.includes(ns))).toEqual([]);
    const sized = Object.fromEntries(Object.entries(sizes).filter(([ns]) => ns in NAMESPACE_SIZES));
    expect(sized).toEqual(NAMESPACE_SIZES);
  });

  it("the keys looked up with a default are in neither language", () => {
    expect(LOOKUP_DEFAULTS.filter(([k]) => en.has(k) || de.has(k))).toEqual([]);
  });
});

describe("lookups", () => {
  beforeAll(async () => {
    await initI18n("en", tables);
  });
  beforeEach(async () => {
    await i18next.changeLanguage("en");
  });

  it.each(["en", "de"])("defaults at the lookup read the same in %s", async (lang) => {
    await i18next.changeLanguage(lang);
    expect(LOOKUP_DEFAULTS.map(([k, text]) => i18next.t(k, { defaultValue: text }))).toEqual(
      LOOKUP_DEFAULTS.map(([, text]) => text),
    );
  });

  it.each<[lang: string, key: string, count: number, text: string]>([
    ["en", "service_dialog.count", 0, "0 loggers found"],
    ["en", "service_dialog.count", 1, "1 logger found"],
    ["en", "service_dialog.count", 2, "2 loggers found"],
    ["en", "connection.tooltip.loggers_found", 1, "1 logger found"],
    ["en", "connection.tooltip.loggers_found", 12, "12 loggers found"],
    ["de", "service_dialog.count", 0, "0 Logger gefunden"],
    ["de", "service_dialog.count", 1, "1 Logger gefunden"],
    ["de", "connection.tooltip.loggers_found", 2, "2 Logger gefunden"],
  ])("%s %s with count %i", async (lang, key, count, text) => {
    await i18next.changeLanguage(lang);
    expect(i18next.t(key, { count })).toBe(text);
  });

  it("German shows the two ECU-list notices in English", async () => {
    await i18next.changeLanguage("de");
    expect([i18next.t("filter.title"), i18next.t("filter.loading_ecus"), i18next.t("filter.no_ecus")]).toEqual([
      "Filter",
      "Loading ECUs...",
      "No ECUs detected",
    ]);
  });

  it("a language neither table holds reads every text in English, and a missing key shows its path", async () => {
    await i18next.changeLanguage("fr");
    expect(i18next.language).toBe("fr");
    expect(i18next.resolvedLanguage).toBe("en");
    const t = i18next.t.bind(i18next);
    expect(menuLabels((k) => t(k))).toEqual(await labelsIn("en"));
    expect(t("update.check_failed", { message: "x" })).toBe("Failed to check for updates: x");
    expect(t("menu.no_such_entry")).toBe("menu.no_such_entry");
  });

  it.each<[lang: string, field: string, text: string]>([
    ["en", "openLog", "Open Log..."],
    ["en", "exportFriendlyLog", "Export Friendly Log as Markdown..."],
    ["en", "noPluginsInstalled", "No plugins found..."],
    ["en", "languageGerman", "German"],
    ["de", "settings", "Optionen"],
    ["de", "exportPdf", "Als PDF exportieren …"],
    ["de", "languageEnglish", "Englisch"],
  ])("the %s menu label %s reads %j", async (lang, field, text) => {
    expect((await labelsIn(lang))[field]).toBe(text);
  });

  it("the German label record differs from the English one wherever the words differ", async () => {
    const enLabels = await labelsIn("en");
    const deLabels = await labelsIn("de");
    expect(Object.keys(deLabels)).toHaveLength(39);
    const same = Object.keys(enLabels).filter((f) => enLabels[f] === deLabels[f]);
    expect(same.sort()).toEqual(["appMenu", "languageSystem", "plugins", "themeSystem"]);
  });

  it("an inserted value with markup characters is shown literally", async () => {
    const value = "<b>Tom & Jerry</b> &amp;";
    expect(i18next.t("update.check_failed", { message: value })).toBe(`Failed to check for updates: ${value}`);
    const container = document.createElement("div");
    const root = createRoot(container);
    function Probe() {
      const { t } = useTranslation();
      return createElement("p", null, t("update.download_failed", { message: value }));
    }
    await act(async () => root.render(createElement(Probe)));
    expect(container.querySelector("p")?.textContent).toBe(`Update failed: ${value}`);
    expect(container.querySelector("b")).toBeNull();
    await act(async () => root.unmount());
  });
});

async function labelsIn(lang: string): Promise<Record<string, string>> {
  await i18next.changeLanguage(lang);
  return menuLabels((k) => i18next.t(k));
}
