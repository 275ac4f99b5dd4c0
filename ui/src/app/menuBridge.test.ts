import { afterEach, describe, expect, it, vi } from "vitest";
import { setHost } from "../host";
import { MenuBridge, menuItemStates, menuLabels, type MenuActions, type MenuInputs } from "./menuBridge";
import { MENU_LABEL_FIELDS, menuTexts } from "./menuTexts";
import { idleMenuInputs } from "../testing/menuInputs";

type Call = [name: string, args: Record<string, unknown>];

function recorder(fail: (name: string) => boolean = () => false) {
  const calls: Call[] = [];
  const invoke = vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
    calls.push([name, args]);
    if (fail(name)) throw "refused";
    return null;
  });
  setHost({ call: invoke });
  return { calls, invoke };
}

afterEach(() => setHost(null));

const idle = idleMenuInputs;

const twoLoggers = [
  { instanceName: "Bench A._vorlix-log._tcp.local.", host: "a.local", port: 2518 },
  { instanceName: "Bench B._vorlix-log._tcp.local.", host: "b.local", port: 2519 },
];

/** Records every action call as "name(args)". */
function recordingActions(extra: Partial<MenuActions> = {}): { log: string[]; actions: MenuActions } {
  const log: string[] = [];
  const rec =
    (name: string) =>
    (...args: unknown[]) => {
      log.push(`${name}(${args.map((a) => JSON.stringify(a)).join(",")})`);
    };
  const names = [
    "markDisconnected",
    "loadLogFile",
    "connectService",
    "showPluginInfo",
    "openLogDialog",
    "saveLog",
    "exportPdf",
    "exportFriendlyLog",
    "confirmClearCapture",
    "clearRecentFiles",
    "exit",
    "connectJ2534",
    "connectSocketcan",
    "openServiceDialog",
    "connectTcp",
    "disconnectJ2534",
    "disconnectSession",
    "setTheme",
    "setLocale",
    "setShowQualityTest",
    "openHelp",
    "loadExampleLog",
    "runUpdateCheck",
    "sendFeedback",
    "showAbout",
    "goTo",
  ] as const;
  const actions: MenuActions = { unhandled: (id) => log.push(`unhandled ${id}`) };
  for (const n of names) (actions as Record<string, unknown>)[n] = rec(n);
  actions.endLiveSource = async () => {
    log.push("endLiveSource()");
  };
  actions.openUtilitiesLink = async () => log.push("openUtilitiesLink()");
  actions.openVersionHistoryLink = async () => log.push("openVersionHistoryLink()");
  return { log, actions: { ...actions, ...extra } };
}

describe("enabled states", () => {
  const enabledOf = (changes: Partial<MenuInputs>) =>
    Object.fromEntries(
      menuItemStates({ ...idle, ...changes }).filter(([id]) =>
        [
          "save",
          "export_friendly_log",
          "export_pdf",
          "clear",
          "connect",
          "disconnect",
          "goto_frame",
          "goto_message",
        ].includes(id),
      ),
    );

  it("sends 17 states in table order", () => {
    expect(menuItemStates(idle).map(([id]) => id)).toEqual([
      "open",
      "save",
      "export_friendly_log",
      "export_pdf",
      "clear",
      "connect",
      "disconnect",
      "goto_frame",
      "goto_message",
      "Plugins",
      "documentation",
      "utilities",
      "example_log",
      "check_updates",
      "version_history",
      "feedback",
      "about",
    ]);
  });

  it("a build without an update site disables Utilities and Version History, and only them", () => {
    const changed = menuItemStates({ ...idle, frameCount: 2, siteLinks: false }).filter(
      ([id, enabled]) => enabled !== Object.fromEntries(menuItemStates({ ...idle, frameCount: 2 }))[id],
    );
    expect(changed).toEqual([
      ["utilities", false],
      ["version_history", false],
    ]);
  });

  it("an update install disables only the update check", () => {
    const changed = menuItemStates({ ...idle, frameCount: 2, updateInstalling: true }).filter(
      ([id, enabled]) => enabled !== Object.fromEntries(menuItemStates({ ...idle, frameCount: 2 }))[id],
    );
    expect(changed).toEqual([["check_updates", false]]);
  });

  it.each<[string, Partial<MenuInputs>, Record<string, boolean>]>([
    [
      "nothing held, tcp without host",
      {},
      {
        save: false,
        export_friendly_log: false,
        export_pdf: false,
        clear: false,
        connect: false,
        disconnect: false,
        goto_frame: false,
        goto_message: false,
      },
    ],
    [
      "frames held",
      { frameCount: 3 },
      {
        save: true,
        export_friendly_log: true,
        export_pdf: true,
        clear: true,
        connect: false,
        disconnect: false,
        goto_frame: true,
        goto_message: false,
      },
    ],
    [
      "pcapng with messages only",
      { frameCount: 0, messageCount: 4, messagesOnlySource: true },
      {
        save: false,
        export_friendly_log: true,
        export_pdf: true,
        clear: true,
        connect: false,
        disconnect: false,
        goto_frame: false,
        goto_message: true,
      },
    ],
    [
      "frames of a messages-only source",
      { frameCount: 2, messageCount: 4, messagesOnlySource: true },
      {
        save: false,
        export_friendly_log: true,
        export_pdf: true,
        clear: true,
        connect: false,
        disconnect: false,
        goto_frame: true,
        goto_message: true,
      },
    ],
    [
      "tcp with a valid host",
      { hostPortValid: true },
      {
        save: false,
        export_friendly_log: false,
        export_pdf: false,
        clear: false,
        connect: true,
        disconnect: false,
        goto_frame: false,
        goto_message: false,
      },
    ],
    [
      "tcp with one logger",
      { loggers: twoLoggers.slice(0, 1) },
      {
        save: false,
        export_friendly_log: false,
        export_pdf: false,
        clear: false,
        connect: true,
        disconnect: false,
        goto_frame: false,
        goto_message: false,
      },
    ],
    [
      "socketcan",
      { mode: "socketcan" },
      {
        save: false,
        export_friendly_log: false,
        export_pdf: false,
        clear: false,
        connect: true,
        disconnect: false,
        goto_frame: false,
        goto_message: false,
      },
    ],
    [
      "j2534",
      { mode: "j2534" },
      {
        save: false,
        export_friendly_log: false,
        export_pdf: false,
        clear: false,
        connect: true,
        disconnect: false,
        goto_frame: false,
        goto_message: false,
      },
    ],
    [
      "a connection runs",
      { mode: "socketcan", active: true },
      {
        save: false,
        export_friendly_log: false,
        export_pdf: false,
        clear: false,
        connect: false,
        disconnect: true,
        goto_frame: false,
        goto_message: false,
      },
    ],
  ])("%s", (_name, changes, expected) => {
    expect(enabledOf(changes)).toEqual(expected);
  });
});

describe("pushes", () => {
  it("builds the label record from the menu texts of the language", async () => {
    const { calls } = recorder();
    const bridge = new MenuBridge();
    const de = menuTexts.de.menu as Record<string, string>;
    expect(await bridge.pushMenuLabels((key) => de[key.slice("menu.".length)])).toBe(true);
    const labels = calls[0][1].labels as Record<string, string>;
    expect(Object.keys(labels)).toEqual(MENU_LABEL_FIELDS.map(([, f]) => f));
    expect(Object.keys(labels)).toHaveLength(39);
    expect(labels).toMatchObject({
      appMenu: "Quorvane",
      themeMenu: "Erscheinungsbild",
      noPluginsInstalled: "Keine Plugins gefunden...",
    });
    expect(bridge.menuGeneration).toBe(1);
    // Both languages carry the same 39 keys.
    expect(Object.keys(menuTexts.de.menu)).toEqual(Object.keys(menuTexts.en.menu));
    expect(menuLabels((k) => k).openLog).toBe("menu.open_log");
  });

  it("a refused label push raises nothing; refused pushes are swallowed", async () => {
    const { invoke } = recorder(() => true);
    const bridge = new MenuBridge();
    expect(await bridge.pushMenuLabels((k) => k)).toBe(false);
    expect(bridge.menuGeneration).toBe(0);
    bridge.pushMenuStates(idle);
    bridge.syncThemeMenu("dark");
    await Promise.resolve();
    expect(invoke).toHaveBeenCalledTimes(21);
  });

  it.each<[string, (b: MenuBridge) => void, Call[]]>([
    [
      "theme",
      (b) => b.syncThemeMenu("light"),
      [
        ["set_check_menu_item", { itemId: "theme_dark", checked: false }],
        ["set_check_menu_item", { itemId: "theme_light", checked: true }],
        ["set_check_menu_item", { itemId: "theme_system", checked: false }],
      ],
    ],
    [
      "language",
      (b) => b.syncLanguageMenu("de"),
      [
        ["set_check_menu_item", { itemId: "lang_system", checked: false }],
        ["set_check_menu_item", { itemId: "lang_en", checked: false }],
        ["set_check_menu_item", { itemId: "lang_de", checked: true }],
      ],
    ],
    [
      "quality test",
      (b) => b.pushQualityTestCheck(true),
      [["set_check_menu_item", { itemId: "quality_test", checked: true }]],
    ],
    [
      "plug-ins with a failed file",
      (b) =>
        b.pushPluginsMenu(
          [
            { id: "uds", name: "UDS", title: "UDS hints" },
            { id: "bmw", name: "BMW" },
          ],
          [{ fileName: "broken.json" }],
        ),
      [
        [
          "update_plugins_menu",
          {
            plugins: [
              { id: "uds", name: "UDS", title: "UDS hints" },
              { id: "bmw", name: "BMW" },
              { id: "failed_broken.json", name: "broken.json", title: "\u26a0\ufe0f broken.json" },
            ],
          },
        ],
      ],
    ],
    [
      "recent files with their list generation",
      (b) => b.pushRecentFilesMenu(["/a.log", "/b.log"]),
      [["update_recent_files_menu", { files: ["/a.log", "/b.log"], generation: 1 }]],
    ],
    [
      "loggers, tcp with an invalid host",
      (b) => b.pushConnectionsMenu({ ...idle, loggers: [{ ...twoLoggers[0], extra: 1 } as never] }),
      [
        [
          "update_connections_menu",
          {
            services: [{ instanceName: twoLoggers[0].instanceName, host: "a.local", port: 2518 }],
            connected: false,
            canConnect: true,
            generation: 1,
          },
        ],
      ],
    ],
    [
      "no loggers, tcp with an invalid host, connected",
      (b) => b.pushConnectionsMenu({ ...idle, active: true }),
      [["update_connections_menu", { services: [], connected: true, canConnect: false, generation: 1 }]],
    ],
  ])("%s", (_name, push, expected) => {
    const { calls } = recorder();
    push(new MenuBridge());
    expect(calls).toEqual(expected);
  });
});

describe("clicks", () => {
  async function click(
    id: string,
    inputs: Partial<MenuInputs> = {},
    prepare?: (b: MenuBridge) => void,
    extra?: Partial<MenuActions>,
  ) {
    recorder();
    const bridge = new MenuBridge();
    prepare?.(bridge);
    const { log, actions } = recordingActions(extra);
    await bridge.handleMenuEvent(id, { ...idle, ...inputs }, actions);
    return log;
  }

  it.each<[string, Partial<MenuInputs>, string[]]>([
    ["open", {}, ["openLogDialog()"]],
    ["save", {}, ["saveLog()"]],
    ["export_pdf", {}, ["exportPdf()"]],
    ["export_friendly_log", {}, ["exportFriendlyLog()"]],
    ["clear", {}, ["confirmClearCapture()"]],
    ["clear_recent", {}, ["clearRecentFiles()"]],
    ["exit", {}, ["exit()"]],
    ["connect", { mode: "j2534" }, ["connectJ2534()"]],
    ["connect", { mode: "socketcan", loggers: twoLoggers }, ["connectSocketcan()"]],
    ["connect", { mode: "tcp", loggers: twoLoggers.slice(0, 1) }, ["openServiceDialog()"]],
    ["connect", { mode: "tcp" }, ["connectTcp()"]],
    ["disconnect", { mode: "j2534" }, ["disconnectJ2534()"]],
    ["disconnect", { mode: "socketcan" }, ["disconnectSession()"]],
    ["disconnect", { mode: "tcp" }, ["disconnectSession()"]],
    ["quality_test", { showQualityTest: true }, ["setShowQualityTest(false)"]],
    ["documentation", {}, ['openHelp("index")']],
    ["show_plugins", {}, ['openHelp("plugins")']],
    ["no_plugins", {}, ['openHelp("plugins")']],
    ["utilities", {}, ["openUtilitiesLink()"]],
    ["version_history", {}, ["openVersionHistoryLink()"]],
    ["example_log", {}, ["loadExampleLog()"]],
    ["check_updates", {}, ["runUpdateCheck()"]],
    ["feedback", {}, ["sendFeedback()"]],
    ["about", {}, ["showAbout()"]],
    ["goto_frame", { frameCount: 1 }, ['goTo("frame")']],
    ["goto_frame", { messageCount: 1 }, []],
    ["goto_message", { messageCount: 1 }, ['goTo("message")']],
    ["theme_dark", {}, ['setTheme("dark")']],
    ["lang_de", {}, ['setLocale("de")']],
    ["recent_placeholder", {}, []],
    ["plugin_missing", {}, []],
    ["qv:submenu:1", {}, []],
  ])("%s %j", async (id, inputs, expected) => {
    expect(await click(id, inputs)).toEqual(expected);
  });

  it("theme and language clicks push the group's marks before the setting", async () => {
    const { calls } = recorder();
    const bridge = new MenuBridge();
    const { log, actions } = recordingActions({
      setTheme: (t) => log.push(`setTheme after ${calls.length} calls: ${t}`),
    });
    await bridge.handleMenuEvent("theme_light", idle, actions);
    expect(calls.map(([, a]) => a)).toEqual([
      { itemId: "theme_dark", checked: false },
      { itemId: "theme_light", checked: true },
      { itemId: "theme_system", checked: false },
    ]);
    expect(log).toEqual(["setTheme after 3 calls: light"]);
  });

  it("an action the root view lacks goes to the unhandled report", async () => {
    const log: string[] = [];
    const bridge = (recorder(), new MenuBridge());
    await bridge.handleMenuEvent("about", idle, { unhandled: (id) => log.push(id) });
    await bridge.handleMenuEvent("goto_frame", idle, { unhandled: (id) => log.push(id) });
    expect(log).toEqual(["about"]);
  });

  it("plug-in entries: loaded by id, failed files by name, a loaded id beginning with failed_ is looked up among the failures", async () => {
    const inputs: Partial<MenuInputs> = {
      plugins: [
        { id: "uds", name: "UDS" },
        { id: "failed_x.json", name: "odd" },
      ],
      failedPlugins: [{ fileName: "broken.json" }],
    };
    expect(await click("plugin_uds", inputs)).toEqual(['showPluginInfo({"pluginId":"uds"})']);
    expect(await click("plugin_failed_broken.json", inputs)).toEqual(['showPluginInfo({"failedFile":"broken.json"})']);
    expect(await click("plugin_failed_x.json", inputs)).toEqual([]);
  });

  it("logger entries resolve against the list that was pushed; a stale or unversioned id does nothing", async () => {
    const pushTwo = (b: MenuBridge) => b.pushConnectionsMenu({ ...idle, loggers: twoLoggers });
    expect(await click("service_1@1", {}, pushTwo)).toEqual([`connectService(${JSON.stringify(twoLoggers[1])},1)`]);
    expect(await click("service_2@1", {}, pushTwo)).toEqual([]);
    expect(await click("service_1", {}, pushTwo)).toEqual([]);
    // The list shrank and was pushed again: an entry of the old list is stale.
    const shrink = (b: MenuBridge) => {
      b.pushConnectionsMenu({ ...idle, loggers: twoLoggers });
      b.pushConnectionsMenu({ ...idle, loggers: twoLoggers.slice(1) });
    };
    expect(await click("service_0@1", {}, shrink)).toEqual([]);
    expect(await click("service_0@2", {}, shrink)).toEqual([`connectService(${JSON.stringify(twoLoggers[1])},0)`]);
  });

  it("recent entries open the file their label showed, ending a live source first", async () => {
    const files = ["/logs/new.log", "/logs/old.log"];
    const push = (b: MenuBridge) => b.pushRecentFilesMenu(files);
    expect(await click("recent_1@1", {}, push)).toEqual(['loadLogFile("/logs/old.log")']);
    expect(await click("recent_1@1", { active: true }, push)).toEqual([
      "endLiveSource()",
      "markDisconnected()",
      'loadLogFile("/logs/old.log")',
    ]);
    // The settings list moved on but the menu still shows the pushed one.
    expect(await click("recent_0@1", { recentFiles: ["/elsewhere.log"] }, push)).toEqual([
      'loadLogFile("/logs/new.log")',
    ]);
    // A newer push replaced the list: the old entry does nothing.
    const twice = (b: MenuBridge) => {
      b.pushRecentFilesMenu(files);
      b.pushRecentFilesMenu(["/other.log"]);
    };
    expect(await click("recent_0@1", {}, twice)).toEqual([]);
    expect(await click("recent_2@1", {}, push)).toEqual([]);
  });

  it("a recent click goes to the root view's own opener when it has one, live or not", async () => {
    const bridge = (recorder(), new MenuBridge());
    bridge.pushRecentFilesMenu(["/a.log"]);
    const { log, actions } = recordingActions({ openRecentFile: (p: string) => void log.push(`openRecentFile(${p})`) });
    await bridge.handleMenuEvent("recent_0@1", { ...idle, active: true }, actions);
    await bridge.handleMenuEvent("recent_0@1", idle, actions);
    expect(log).toEqual(["openRecentFile(/a.log)", "openRecentFile(/a.log)"]);
  });

  it("a recent click waits for the live source to end before loading", async () => {
    recorder();
    const bridge = new MenuBridge();
    bridge.pushRecentFilesMenu(["/a.log"]);
    let release: () => void = () => {};
    const { log, actions } = recordingActions({
      endLiveSource: () =>
        new Promise<void>((resolve) => {
          log.push("ending");
          release = resolve;
        }),
    });
    const done = bridge.handleMenuEvent("recent_0@1", { ...idle, active: true }, actions);
    await Promise.resolve();
    expect(log).toEqual(["ending"]);
    release();
    await done;
    expect(log).toEqual(["ending", "markDisconnected()", 'loadLogFile("/a.log")']);
  });

  it("link failures are written to the console", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = (recorder(), new MenuBridge());
    const failing = {
      openUtilitiesLink: () => Promise.reject("no opener"),
      openVersionHistoryLink: () => Promise.reject("no opener"),
    };
    await bridge.handleMenuEvent("utilities", idle, failing);
    await bridge.handleMenuEvent("version_history", idle, failing);
    await new Promise((r) => setTimeout(r, 0));
    expect(error.mock.calls).toEqual([
      ["Failed to open utilities link:", "no opener"],
      ["Failed to open version history link:", "no opener"],
    ]);
    error.mockRestore();
  });
});
