// @vitest-environment jsdom
// The interface language as the root view runs it: the setting decides, the
// native menu gets its labels in that language and, after every label push,
// all its marks, states and lists again.
import i18next from "i18next";
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { deliverEvent, mkdir, writeTextFile } from "../host";
import { settingsPaths } from "../settings";
import { setUpAppDom } from "../testing/appDom";

type Push = [command: string, args: Record<string, unknown>];
let pushes: Push[];

const record = (command: string) => (args: Record<string, unknown>) => {
  pushes.push([command, args]);
  return null;
};

const dom = setUpAppDom(() => ({
  set_menu_labels: record("set_menu_labels"),
  set_check_menu_item: record("set_check_menu_item"),
  set_menu_item_enabled: record("set_menu_item_enabled"),
  update_recent_files_menu: record("update_recent_files_menu"),
  update_plugins_menu: record("update_plugins_menu"),
  update_connections_menu: record("update_connections_menu"),
}));

beforeEach(() => {
  pushes = [];
});

/** The last state pushed for each check item. */
function marks(from: readonly Push[] = pushes): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [command, args] of from) if (command === "set_check_menu_item") out[String(args.itemId)] = args.checked;
  return out;
}

function languageMarks(from?: readonly Push[]) {
  const m = marks(from);
  return { lang_system: m.lang_system, lang_en: m.lang_en, lang_de: m.lang_de };
}

function labelPushes(from: readonly Push[] = pushes): Record<string, string>[] {
  return from.filter(([c]) => c === "set_menu_labels").map(([, a]) => a.labels as Record<string, string>);
}

/** What followed the last label push. */
function afterLastLabels(): Push[] {
  const i = pushes.map(([c]) => c).lastIndexOf("set_menu_labels");
  return pushes.slice(i + 1);
}

function storedLocale(): unknown {
  return (JSON.parse(localStorage.getItem("quorvane-settings") ?? "{}") as { locale?: unknown }).locale;
}

const openTitle = () => dom.container.querySelector<HTMLButtonElement>("[data-control=open]")!.title;

describe("interface language", () => {
  it("a language neither table holds shows English and leaves all three language entries unmarked", async () => {
    localStorage.setItem("quorvane-settings", JSON.stringify({ locale: "fr" }));
    await dom.mount();
    expect(i18next.language).toBe("fr");
    expect(openTitle()).toBe("Open Log");
    expect(labelPushes().at(-1)?.openLog).toBe("Open Log...");
    expect(languageMarks()).toEqual({ lang_system: false, lang_en: false, lang_de: false });
  });

  it("picking German in the native menu saves it, redraws in German and rebuilds the whole menu in German", async () => {
    await dom.mount();
    expect(labelPushes().at(-1)?.settings).toBe("Settings");
    expect(languageMarks()).toEqual({ lang_system: true, lang_en: false, lang_de: false });
    pushes = [];

    await act(async () => deliverEvent("menu-event", "lang_de"));
    await dom.settle();

    // The marks go out at the click, before the labels.
    const firstLabels = pushes.findIndex(([c]) => c === "set_menu_labels");
    expect(languageMarks(pushes.slice(0, firstLabels))).toEqual({ lang_system: false, lang_en: false, lang_de: true });
    expect(storedLocale()).toBe("de");
    expect(openTitle()).toBe("Protokoll öffnen");
    expect(labelPushes()).toHaveLength(1);
    expect(labelPushes()[0]).toMatchObject({
      settings: "Optionen",
      exportPdf: "Als PDF exportieren …",
      languageGerman: "Deutsch",
    });

    // The rebuilt menu starts from its defaults: everything is pushed again after the labels.
    const after = afterLastLabels();
    const commands = after.map(([c]) => c);
    expect(commands.filter((c) => c === "set_menu_item_enabled")).toHaveLength(17);
    expect(Object.keys(marks(after)).sort()).toEqual(
      ["lang_de", "lang_en", "lang_system", "quality_test", "theme_dark", "theme_light", "theme_system"].sort(),
    );
    expect(languageMarks(after)).toEqual({ lang_system: false, lang_en: false, lang_de: true });
    expect(commands).toEqual(
      expect.arrayContaining(["update_recent_files_menu", "update_plugins_menu", "update_connections_menu"]),
    );
  });

  it("picking the language already set keeps the texts, saves it again and pushes the marks again", async () => {
    localStorage.setItem("quorvane-settings", JSON.stringify({ locale: "en" }));
    await dom.mount();
    pushes = [];
    localStorage.removeItem("quorvane-settings");

    await act(async () => deliverEvent("menu-event", "lang_en"));
    await dom.settle();

    expect(labelPushes()).toEqual([]);
    expect(languageMarks()).toEqual({ lang_system: false, lang_en: true, lang_de: false });
    expect(storedLocale()).toBe("en");
    expect(openTitle()).toBe("Open Log");
  });

  it("when the settings file and the browser copy disagree, the file's language follows, menu labels included", async () => {
    localStorage.setItem("quorvane-settings", JSON.stringify({ locale: "en" }));
    const paths = await settingsPaths();
    await mkdir(paths.folder);
    await writeTextFile(paths.file, JSON.stringify({ locale: "de" }));
    await dom.mount();
    const labels = labelPushes();
    expect(labels.map((l) => l.file)).toEqual(["File", "Datei"]);
    expect(openTitle()).toBe("Protokoll öffnen");
    expect(languageMarks()).toEqual({ lang_system: false, lang_en: false, lang_de: true });
  });
});
