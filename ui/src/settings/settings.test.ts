// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryFsHost, setHost } from "../host";
import {
  SETTINGS_STORAGE_KEY,
  SettingsStore,
  defaultSettings,
  loadStoredSettings,
  useSettings,
  type SettingsStorage,
  type UseSettingsResult,
} from "./settings";
import { effectiveTheme, followTheme, type SchemeQuery } from "./theme";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const DIR = "/home/tester/.config/app.quorvane.desktop/quorvane";
const FILE = `${DIR}/settings.json`;

class MemoryStorage implements SettingsStorage {
  readonly items = new Map<string, string>();
  writes = 0;
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.writes++;
    this.items.set(key, value);
  }
  json(): Record<string, unknown> | undefined {
    const t = this.items.get(SETTINGS_STORAGE_KEY);
    return t === undefined ? undefined : JSON.parse(t);
  }
}

let host: MemoryFsHost;
let storage: MemoryStorage;
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  host = new MemoryFsHost();
  setHost(host);
  storage = new MemoryStorage();
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  setHost(null);
  errors.mockRestore();
});

async function started(): Promise<SettingsStore> {
  const store = new SettingsStore({ storage });
  await store.start();
  await store.writer.flush();
  return store;
}

const fileJson = () => JSON.parse(host.readFile(FILE)!);

describe("settings store", () => {
  it("first start: defaults, and both copies written with the folder created", async () => {
    const store = await started();
    expect(store.settings).toEqual(defaultSettings);
    expect(store.settingsLoaded).toBe(true);
    expect(host.hasDir(DIR)).toBe(true);
    expect(fileJson()).toEqual(defaultSettings);
    expect(storage.json()).toEqual(defaultSettings);
  });

  it("a file with only the theme gives every other key its default", async () => {
    host.writeFile(FILE, '{"theme":"light"}');
    const store = await started();
    expect(store.settings).toEqual({ ...defaultSettings, theme: "light" });
    expect(store.settings.j2534AccessMode).toBe("listen_only");
    expect(store.settings.socketcanAccessMode).toBe("normal");
  });

  it("a key unknown to this version is kept and written back", async () => {
    host.writeFile(FILE, '{"futureKey":{"a":1},"locale":"de"}');
    const store = await started();
    store.setTheme("dark");
    await store.writer.flush();
    expect(fileJson()).toMatchObject({ futureKey: { a: 1 }, locale: "de", theme: "dark" });
    expect(storage.json()).toMatchObject({ futureKey: { a: 1 } });
  });

  it("the file wins over browser storage, which is not rewritten at start", async () => {
    storage.setItem(
      SETTINGS_STORAGE_KEY,
      JSON.stringify({ ...defaultSettings, connectionHost: "10.0.0.1", connectionPort: 1 }),
    );
    storage.writes = 0;
    host.writeFile(FILE, JSON.stringify({ ...defaultSettings, connectionHost: "10.0.0.2", connectionPort: 2518 }));
    const store = new SettingsStore({ storage });
    expect(store.settings.connectionHost).toBe("10.0.0.1"); // first drawing
    await store.start();
    expect(store.settings).toMatchObject({ connectionHost: "10.0.0.2", connectionPort: 2518 });
    expect(storage.writes).toBe(0);
  });

  it("a corrupt file is moved aside (one kept) before the browser-storage copy is written over it", async () => {
    storage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify({ theme: "dark" }));
    host.writeFile(`${DIR}/settings.json.bad`, "older bad file");
    host.writeFile(FILE, '{"theme": "light",');
    const store = await started();
    expect(store.settings.theme).toBe("dark");
    expect(host.readFile(`${DIR}/settings.json.bad`)).toBe('{"theme": "light",');
    expect(fileJson().theme).toBe("dark");
    expect(errors).toHaveBeenCalledWith("Failed to load settings from disk:", expect.anything());
  });

  it("a change made before the file was read never replaces it first", async () => {
    host.writeFile(FILE, '{"theme": "light",');
    const store = new SettingsStore({ storage });
    store.setConnectionHost("early");
    await new Promise((r) => setTimeout(r, 0));
    expect(host.readFile(FILE)).toBe('{"theme": "light",');
    await store.start();
    await store.writer.flush();
    expect(host.readFile(`${DIR}/settings.json.bad`)).toBe('{"theme": "light",');
    expect(fileJson().connectionHost).toBe("early"); // the browser-storage copy, which holds the change
  });

  it("a file that cannot be read is left alone for the whole run", async () => {
    host.writeFile(FILE, '{"theme":"light"}');
    host.fail("read_text_file", FILE, "Permission denied (os error 13)");
    const store = await started();
    store.setConnectionHost("x");
    await store.writer.flush();
    expect(host.readFile(FILE)).toBe('{"theme":"light"}');
    expect(host.count("plugin:fs|write_text_file")).toBe(0);
    expect(storage.json()).toMatchObject({ connectionHost: "x" });
  });

  it("known keys of the wrong kind take their defaults", async () => {
    host.writeFile(
      FILE,
      '{"recentFiles":"a.log","connectionPort":"80","theme":"blue","showQualityTest":1,"locale":""}',
    );
    const store = await started();
    expect(store.settings).toEqual(defaultSettings);
    store.addRecentFile("b.log");
    expect(store.settings.recentFiles).toEqual(["b.log"]);
  });

  it("a hand-edited language code is kept as it stands", async () => {
    host.writeFile(FILE, '{"locale":"fr"}');
    expect((await started()).settings.locale).toBe("fr");
  });

  it("browser storage that does not parse gives the defaults", () => {
    storage.setItem(SETTINGS_STORAGE_KEY, "{nope");
    expect(loadStoredSettings(storage)).toEqual(defaultSettings);
    expect(errors).toHaveBeenCalledWith("Failed to load settings:", expect.anything());
  });

  it.each([
    ["a new path goes first", ["a", "b", "c"], "d", ["d", "a", "b", "c"]],
    ["the third path moves to the front", ["a", "b", "c", "d"], "c", ["c", "a", "b", "d"]],
    [
      "an eleventh path drops the oldest",
      ["1", "2", "3", "4", "5", "6", "7", "8", "9", "10"],
      "11",
      ["11", "1", "2", "3", "4", "5", "6", "7", "8", "9"],
    ],
    ["exact text comparison", ["/a/B.log"], "/a/b.log", ["/a/b.log", "/a/B.log"]],
  ])("addRecentFile: %s", async (_, before, path, after) => {
    const store = new SettingsStore({ storage });
    store.setSettings((s) => ({ ...s, recentFiles: before }));
    store.addRecentFile(path);
    expect(store.settings.recentFiles).toEqual(after);
    store.clearRecentFiles();
    expect(store.settings.recentFiles).toEqual([]);
  });

  it("20 rapid changes leave the last value in the file, in one write", async () => {
    const store = await started();
    const before = store.writer.writes;
    for (let i = 1; i <= 20; i++) store.setConnectionHost(`host-${i}`);
    await store.writer.flush();
    expect(fileJson().connectionHost).toBe("host-20");
    expect(store.writer.writes - before).toBe(1);
    expect(storage.json()?.connectionHost).toBe("host-20");
  });

  it("a change made while a write is running lands after it, never before", async () => {
    const store = await started();
    const order: string[] = [];
    const original = host.call.bind(host);
    let release: () => void = () => {};
    host.call = async (name, args) => {
      if (name === "plugin:fs|write_text_file") {
        const host = JSON.parse(String(args.contents)).connectionHost as string;
        if (host === "first") await new Promise<void>((r) => (release = r));
        order.push(host);
      }
      return original(name, args);
    };
    store.setConnectionHost("first");
    await new Promise((r) => setTimeout(r, 0));
    store.setConnectionHost("second");
    store.setConnectionHost("third");
    release();
    await store.writer.flush();
    expect(order).toEqual(["first", "third"]);
    expect(fileJson().connectionHost).toBe("third");
  });

  it("a store that went away before the file answered changes nothing", async () => {
    host.writeFile(FILE, '{"theme":"light"}');
    const store = new SettingsStore({ storage });
    const pending = store.start();
    store.dispose();
    await pending;
    expect(store.settingsLoaded).toBe(false);
    expect(store.settings.theme).toBe("system");
  });

  it("a folder that cannot be created is reported and the write still tried", async () => {
    host.fail("mkdir", null, "Read-only file system (os error 30)");
    const store = await started();
    expect(errors).toHaveBeenCalledWith("Failed to create settings directory:", "Read-only file system (os error 30)");
    expect(errors).toHaveBeenCalledWith("Failed to save settings:", expect.anything());
    expect(store.settingsLoaded).toBe(true);
  });
});

describe("useSettings", () => {
  it("draws the browser-storage copy first, then the file's values", async () => {
    storage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify({ theme: "dark", connectionHost: "stored" }));
    host.writeFile(FILE, JSON.stringify({ theme: "light", connectionHost: "file" }));
    const seen: Array<[string, string, boolean]> = [];
    let api: UseSettingsResult | undefined;
    function Probe() {
      api = useSettings({ storage });
      seen.push([api.settings.theme, api.settings.connectionHost, api.settingsLoaded]);
      return null;
    }
    const el = document.createElement("div");
    const root = createRoot(el);
    await act(async () => root.render(createElement(Probe)));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(seen[0]).toEqual(["dark", "stored", false]);
    expect(seen.at(-1)).toEqual(["light", "file", true]);
    await act(async () => api!.setConnectionHost("typed"));
    expect(seen.at(-1)).toEqual(["light", "typed", true]);
    act(() => root.unmount());
  });
});

describe("theme", () => {
  function fakeQuery(matches: boolean) {
    const listeners = new Set<() => void>();
    const q = {
      matches,
      addEventListener: (_: "change", l: () => void) => listeners.add(l),
      removeEventListener: (_: "change", l: () => void) => listeners.delete(l),
      set(v: boolean) {
        q.matches = v;
        for (const l of listeners) l();
      },
      listeners,
    };
    return q satisfies SchemeQuery & { set(v: boolean): void };
  }

  it.each([
    ["dark", false, "dark"],
    ["light", true, "light"],
    ["system", true, "dark"],
    ["system", false, "light"],
  ] as const)("%s with system dark %s → %s", (theme, dark, effective) => {
    expect(effectiveTheme(theme, dark)).toBe(effective);
  });

  it('follows a system change only for "system", and stops when the watch ends', () => {
    const root = document.createElement("html");
    const q = fakeQuery(false);
    const stop = followTheme("system", root, q);
    expect(root.className).toBe("light");
    q.set(true);
    expect(root.className).toBe("dark");
    stop();
    expect(q.listeners.size).toBe(0);
    const stopLight = followTheme("light", root, q);
    expect(root.className).toBe("light");
    q.set(false);
    q.set(true);
    expect(root.className).toBe("light");
    stopLight();
  });

  it("the stylesheet defines 54 variables for both themes and 11 more for light only", () => {
    // Tests run from ui/.
    const css = readFileSync(resolve(process.cwd(), "src/settings/theme.css"), "utf8");
    const block = (selector: string) => {
      const start = css.indexOf(`${selector} {`);
      const body = css.slice(start, css.indexOf("}", start));
      return new Map([...body.matchAll(/(--[a-z0-9-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
    };
    const dark = block(":root");
    const light = block(":root.light");
    expect(dark.size).toBe(54);
    expect(light.size).toBe(65);
    for (const name of dark.keys()) expect(light.has(name)).toBe(true);
    expect([...light.keys()].filter((k) => !dark.has(k)).every((k) => k.startsWith("--quality-"))).toBe(true);
    const telling: Array<[string, string | undefined, string]> = [
      ["--bg-primary", "oklch(20.8% .042 265.755)", "#f8fafc"],
      ["--bg-input", "oklch(37.2% .044 257.287)", "#fff"],
      ["--text-primary", "#fff", "#0f172a"],
      ["--accent", "oklch(62.3% .214 259.815)", "#2563eb"],
      ["--table-row-selected", "#1e40af4d", "#2563eb1a"],
      ["--table-row-search", "#d9770624", "#d9770614"],
      ["--table-search-ring", "#f59e0be6", "#d97706c2"],
      ["--table-id-standard", "oklch(76.5% .177 163.223)", "#15803d"],
      ["--table-id-extended", "oklch(75% .183 55.934)", "#c2410c"],
      ["--table-ascii", "#facc15c7", "#78716c"],
      ["--table-panel-bg", "var(--surface-elevated)", "var(--surface-elevated)"],
      ["--quality-surface-success", undefined, "#e5f4e8"],
    ];
    for (const [name, d, l] of telling) {
      expect(dark.get(name)).toBe(d);
      expect(light.get(name)).toBe(l);
    }
  });
});
