import i18next from "i18next";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { MemoryFsHost, setHost } from "../../host";
import { initI18n } from "../../i18n";
import { confirmExit, requestExit, type ExitState } from "./confirmExit";
import { feedbackMailto, sendFeedback, type FeedbackContext } from "./feedback";
import { dialogTexts } from "./texts";

beforeAll(async () => {
  await initI18n("en", dialogTexts);
});
afterEach(async () => {
  setHost(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
  await i18next.changeLanguage("en");
});

const SYSTEM = { version: "1.3.1291", platform: "Linux x86_64", userAgent: "Mozilla/5.0 (X11; Linux x86_64) WebKit" };
const HEAD =
  "mailto:team@feedback.example.test?subject=Quorvane%20Feedback&body=" +
  "---%20Please%20describe%20your%20feedback%20below%20---%0A%0A%0A%0A" +
  "---%20System%20Information%20(auto-filled)%20---%0A" +
  "App%20Version%3A%201.3.1291%0APlatform%3A%20Linux%20x86_64%0A" +
  "User%20Agent%3A%20Mozilla%2F5.0%20(X11%3B%20Linux%20x86_64)%20WebKit";

describe("feedbackMailto", () => {
  it.each([
    ["nothing loaded: the body ends with the user agent", { loadedFileName: null, loadedFilePath: null }, HEAD],
    [
      "a file from disk: the loaded-file block names the file, not the path",
      { loadedFileName: "drive ä.log", loadedFilePath: "/home/u/logs/drive ä.log" },
      HEAD +
        "%0A%0A---%20Loaded%20File%20---%0AFile%3A%20drive%20%C3%A4.log%0A%0A" +
        "The%20file%20has%20been%20revealed%20in%20Finder%20%E2%80%93%20drag%20it%20into%20this%20email%20to%20attach.",
    ],
    [
      "the example log: one line, nothing revealed",
      { loadedFileName: "Example: BMW F10", loadedFilePath: null },
      HEAD + "%0A%0ALoaded%3A%20Example%3A%20BMW%20F10%20(example%20log)",
    ],
  ])("%s", (_, loaded, expected) => {
    expect(feedbackMailto({ ...SYSTEM, ...loaded }, "team@feedback.example.test")).toBe(expected);
  });

  it("an empty version reads unknown; characters that would break the link are escaped", () => {
    const url = feedbackMailto(
      { ...SYSTEM, version: "", userAgent: "a&b=c?d#e", loadedFileName: null, loadedFilePath: null },
      "",
    );
    expect(url.startsWith("mailto:?subject=Quorvane%20Feedback&body=")).toBe(true);
    expect(url).toContain("App%20Version%3A%20unknown%0A");
    expect(url.endsWith("User%20Agent%3A%20a%26b%3Dc%3Fd%23e")).toBe(true);
  });
});

describe("sendFeedback through the host", () => {
  const ctx = (loadedFileName: string | null, loadedFilePath: string | null): FeedbackContext => ({
    ...SYSTEM,
    loadedFileName,
    loadedFilePath,
  });

  function host(failing: Partial<Record<"reveal_in_file_manager" | "plugin:opener|open_url", string>> = {}) {
    const order: string[] = [];
    const answer = (name: keyof typeof failing) => (args: Record<string, unknown>) => {
      order.push(`${name} ${JSON.stringify(args)}`);
      if (failing[name]) throw failing[name];
      return null;
    };
    setHost(
      new MemoryFsHost({
        commands: {
          reveal_in_file_manager: answer("reveal_in_file_manager"),
          "plugin:opener|open_url": answer("plugin:opener|open_url"),
        },
      }),
    );
    return order;
  }

  it("reveals the loaded file first, waits 300 ms, then opens the mail", async () => {
    vi.useFakeTimers();
    const order = host();
    const done = sendFeedback(ctx("a.log", "/data/a.log"), { address: "x@feedback.example.test" });
    await vi.advanceTimersByTimeAsync(299);
    expect(order).toEqual(['reveal_in_file_manager {"path":"/data/a.log"}']);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(order[1]).toBe(
      `plugin:opener|open_url ${JSON.stringify({ url: feedbackMailto(ctx("a.log", "/data/a.log"), "x@feedback.example.test") })}`,
    );
  });

  it.each([
    ["nothing loaded reveals nothing", null, null, {}, ["plugin:opener|open_url"], null],
    ["the example log reveals nothing", "Example", null, {}, ["plugin:opener|open_url"], null],
    [
      "a failed reveal also suppresses the mail",
      "a.log",
      "/gone/a.log",
      { reveal_in_file_manager: "cannot reveal /gone/a.log: No such file or directory" },
      ["reveal_in_file_manager"],
      "cannot reveal /gone/a.log: No such file or directory",
    ],
    [
      "a failed opener is only logged",
      null,
      null,
      { "plugin:opener|open_url": "cannot open mailto:: no handler" },
      ["plugin:opener|open_url"],
      "cannot open mailto:: no handler",
    ],
  ] as const)("%s", async (_, name, path, failing, calls, logged) => {
    const order = host(failing);
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    await sendFeedback(ctx(name, path), { wait: async () => {} });
    expect(order.map((c) => c.split(" ")[0])).toEqual(calls);
    expect(err.mock.calls).toEqual(logged ? [["Failed to open mail client:", logged]] : []);
  });
});

describe("confirmExit", () => {
  const CONNECTED = "You are currently connected to a logger. Are you sure you want to exit?";
  const UNSAVED = "You have unsaved recorded data. Are you sure you want to exit?";
  it.each<[string, ExitState, boolean, string | null, boolean]>([
    [
      "connected without frames asks",
      { connected: true, storedFrames: 0, loadedFileName: null },
      false,
      CONNECTED,
      false,
    ],
    [
      "connected, yes: no second question",
      { connected: true, storedFrames: 10, loadedFileName: null },
      true,
      CONNECTED,
      true,
    ],
    [
      "active but not connected with no frames closes",
      { connected: false, storedFrames: 0, loadedFileName: null },
      false,
      null,
      true,
    ],
    [
      "a live recording (also after saving it) asks",
      { connected: false, storedFrames: 5, loadedFileName: null },
      false,
      UNSAVED,
      false,
    ],
    ["a live recording, yes", { connected: false, storedFrames: 5, loadedFileName: null }, true, UNSAVED, true],
    [
      "a loaded log closes without asking",
      { connected: false, storedFrames: 5, loadedFileName: "trace.log" },
      false,
      null,
      true,
    ],
    [
      "a loaded log while connected still asks the connected question",
      { connected: true, storedFrames: 5, loadedFileName: "trace.log" },
      false,
      CONNECTED,
      false,
    ],
  ])("%s", async (_, state, answer, asked, result) => {
    const ask = vi.fn(async () => answer);
    expect(await confirmExit(state, ask)).toBe(result);
    expect(ask.mock.calls).toEqual(asked ? [[asked, { title: "Exit Quorvane", kind: "warning" }]] : []);
  });

  it("asks in German after a language switch", async () => {
    await i18next.changeLanguage("de");
    const ask = vi.fn(async () => true);
    await confirmExit({ connected: false, storedFrames: 1, loadedFileName: null }, ask);
    expect(ask).toHaveBeenCalledWith("Es gibt ungespeicherte aufgezeichnete Daten. App wirklich schließen?", {
      title: "Quorvane beenden",
      kind: "warning",
    });
  });

  it("a question that cannot be asked keeps the window", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(
      await confirmExit({ connected: true, storedFrames: 0, loadedFileName: null }, async () =>
        Promise.reject("no dialog"),
      ),
    ).toBe(false);
  });
});

describe("requestExit", () => {
  it.each([
    ["yes destroys the main window", true, null, [["plugin:window|destroy", { label: "main" }]], []],
    ["no leaves it", false, null, [], []],
    [
      "a failed destroy is logged",
      true,
      "window not found: main",
      [["plugin:window|destroy", { label: "main" }]],
      [["Failed to close window:", "window not found: main"]],
    ],
  ] as const)("%s", async (_, answer, failure, calls, logged) => {
    const host = new MemoryFsHost({
      commands: {
        "plugin:window|destroy": () => {
          if (failure) throw failure;
          return null;
        },
      },
    });
    setHost(host);
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    await requestExit({ connected: true, storedFrames: 0, loadedFileName: null }, { ask: async () => answer });
    expect(host.calls).toEqual(calls);
    expect(err.mock.calls).toEqual(logged);
  });
});
