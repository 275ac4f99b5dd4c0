import i18next from "i18next";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initI18n } from "../i18n";
import type { UpdateCheckResult } from "./manifest";
import { runUpdateCheck, type UpdateCheckEnv } from "./runUpdateCheck";
import { LAST_CHECK_KEY, type UpdateStorage } from "./schedule";
import { updateAddresses } from "./settings";
import { updateTexts } from "./texts";

const HOUR = 3_600_000;
const START = Date.UTC(2026, 0, 10, 12);
const SITE = updateAddresses("https://www.updates.example.test")!;

class MemoryStorage implements UpdateStorage {
  readonly items = new Map<string, string>();
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

function linuxUpdate(notes?: string): UpdateCheckResult {
  return {
    status: "update",
    manifest: { version: "1.4.0", ...(notes !== undefined ? { notes } : {}) },
    platformKey: "linux-x64-appimage",
    platform: { url: "https://www.updates.example.test/downloads/Quorvane/q.AppImage" },
  };
}
const windowsUpdate = (sha256?: string, size?: unknown): UpdateCheckResult => ({
  status: "update",
  manifest: { version: "1.4.0" },
  platformKey: "windows-x64",
  platform: {
    url: "https://www.updates.example.test/q.zip",
    ...(sha256 !== undefined ? { sha256 } : {}),
    ...(size !== undefined ? { size: size as number } : {}),
  },
});

function makeEnv(result: UpdateCheckResult | (() => never), over: Partial<UpdateCheckEnv> = {}) {
  const storage = new MemoryStorage();
  const log: string[] = [];
  const env: UpdateCheckEnv = {
    addresses: SITE,
    appVersion: "1.3.0",
    buildVersion: "1.2.0",
    versionOverride: null,
    storage,
    now: () => Date.now(),
    t: (key, values) => i18next.t(key, values),
    alert: vi.fn((m: string) => void log.push(`alert: ${m}`)),
    ask: vi.fn(async (m: string, o) => (log.push(`ask ${o.title}/${o.kind}: ${m}`), true)),
    openUrl: vi.fn(async (u: string) => void log.push(`open ${u}`)),
    applyUpdate: vi.fn(
      async (u: string, s: string, size?: number) =>
        void log.push(`apply ${u} [${s}]${size === undefined ? "" : ` ${size} bytes`}`),
    ),
    overlay: { show: (text) => void log.push(`overlay ${text}`), hide: () => void log.push("overlay hidden") },
    installing: vi.fn((running: boolean) => void log.push(running ? "installing" : "installed or failed")),
    requestClose: vi.fn(() => void log.push("close")),
    check: vi.fn(async (address: string, current: string) => {
      log.push(`check ${address} as ${current}`);
      return typeof result === "function" ? result() : result;
    }),
    ...over,
  };
  return { env, storage, log };
}

beforeAll(async () => {
  await initI18n("en", updateTexts);
});
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(START);
});
afterEach(() => vi.useRealTimers());

describe("runUpdateCheck: when it runs", () => {
  it.each([
    ["never checked", null, false, true],
    ["checked 24 hours ago", String(START - 24 * HOUR), false, true],
    ["checked 23 hours ago", String(START - 23 * HOUR), false, false],
    ["checked 23 hours ago, manual", String(START - 23 * HOUR), true, true],
    ["a stored text that is not a number", "yesterday", false, false],
    ["a stored text that is not a number, manual", "yesterday", true, true],
  ])("%s", async (_, stored, manual, runs) => {
    const { env, storage, log } = makeEnv({ status: "current", manifest: { version: "1.3.0" } });
    if (stored !== null) storage.setItem(LAST_CHECK_KEY, stored);
    await runUpdateCheck({ manual }, env);
    expect(log.some((l) => l.startsWith("check"))).toBe(runs);
    // A check that runs restarts the period before it fetches.
    expect(storage.getItem(LAST_CHECK_KEY)).toBe(runs ? String(START) : stored);
  });

  it("unreadable storage counts as due and a failed write does not stop the check", async () => {
    const broken: UpdateStorage = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
      removeItem: () => {},
    };
    const { env, log } = makeEnv({ status: "current", manifest: { version: "1.3.0" } }, { storage: broken });
    await runUpdateCheck({ manual: false }, env);
    expect(log).toEqual([`check ${SITE.manifest} as 1.3.0`]);
  });

  it("a failed check still postpones the next automatic one by a day", async () => {
    const { env, log } = makeEnv(() => {
      throw "error sending request";
    });
    await runUpdateCheck({ manual: false }, env);
    vi.setSystemTime(START + 23 * HOUR);
    await runUpdateCheck({ manual: false }, env);
    vi.setSystemTime(START + 24 * HOUR);
    await runUpdateCheck({ manual: false }, env);
    expect(log.filter((l) => l.startsWith("check"))).toHaveLength(2);
    expect(env.alert).not.toHaveBeenCalled();
  });
});

describe("runUpdateCheck: what the user sees", () => {
  it.each([
    [
      "manual, failed",
      true,
      () => {
        throw "HTTP status client error (404 Not Found) for url (x)";
      },
      ["alert: Failed to check for updates: HTTP status client error (404 Not Found) for url (x)"],
    ],
    [
      "automatic, failed: silent",
      false,
      () => {
        throw "error sending request";
      },
      [],
    ],
    [
      "manual, a manifest that is not JSON",
      true,
      () => {
        throw new SyntaxError("Unexpected token <");
      },
      ["alert: Failed to check for updates: Unexpected token <"],
    ],
    [
      "manual, current",
      true,
      { status: "current", manifest: { version: "1.3.0" } },
      ["alert: Quorvane 1.3.0 is already the latest version."],
    ],
    ["automatic, current: silent", false, { status: "current", manifest: { version: "1.3.0" } }, []],
    [
      "manual, unsupported",
      true,
      { status: "unsupported", reason: "missing_platform" },
      ["alert: No update available for this platform."],
    ],
    ["automatic, unsupported: silent", false, { status: "unsupported", reason: "unsupported_platform" }, []],
  ] as const)("%s", async (_, manual, result, shown) => {
    const { env, log } = makeEnv(result as UpdateCheckResult | (() => never));
    await runUpdateCheck({ manual }, env);
    expect(log.slice(1)).toEqual(shown);
  });

  it.each([
    ["the request's version", { version: "0.0.0" }, { versionOverride: "0.5" }, "0.0.0"],
    ["the stored override", {}, { versionOverride: "0.5" }, "0.5"],
    ["the shell's version", {}, {}, "1.3.0"],
    ["the build's version when the shell gave none", {}, { appVersion: "" }, "1.2.0"],
  ])("the current version is %s", async (_, request, over, current) => {
    const { env, log } = makeEnv({ status: "current", manifest: { version: "0.0.1" } }, over);
    await runUpdateCheck({ manual: false, ...request }, env);
    expect(log[0]).toBe(`check ${SITE.manifest} as ${current}`);
  });

  it("no version at all: a manual check says so, fetching nothing", async () => {
    const { env, log } = makeEnv(
      { status: "current", manifest: { version: "1" } },
      { appVersion: "", buildVersion: "" },
    );
    await runUpdateCheck({ manual: true }, env);
    await runUpdateCheck({ manual: false }, env);
    expect(log).toEqual(["alert: Failed to determine current version."]);
  });

  it("a build without an update origin checks nothing; a manual check says updates are off", async () => {
    const { env, storage, log } = makeEnv({ status: "current", manifest: { version: "1" } }, { addresses: null });
    await runUpdateCheck({ manual: false }, env);
    await runUpdateCheck({ manual: true }, env);
    expect(log).toEqual(["alert: Failed to check for updates: Updates are turned off in this build."]);
    expect(storage.getItem(LAST_CHECK_KEY)).toBeNull();
  });
});

describe("runUpdateCheck: an available update", () => {
  it.each([
    ["automatic, with notes", false, "Fixes.", "\n\nFixes."],
    ["manual, empty notes", true, "", ""],
    ["manual, no notes", true, undefined, ""],
  ])("on Linux (%s) the offer opens the download page", async (_, manual, notes, tail) => {
    const { env, log } = makeEnv(linuxUpdate(notes));
    await runUpdateCheck({ manual }, env);
    expect(log.slice(1)).toEqual([
      `ask Update Available/info: Version 1.4.0 is available (current 1.3.0). Open the download page?${tail}`,
      "open https://www.updates.example.test/downloads/Quorvane/",
    ]);
    expect(env.applyUpdate).not.toHaveBeenCalled();
  });

  it("on Linux a declined offer opens nothing; a failing opener is reported even automatically", async () => {
    const declined = makeEnv(linuxUpdate(), { ask: vi.fn(async () => false) });
    await runUpdateCheck({ manual: true }, declined.env);
    expect(declined.env.openUrl).not.toHaveBeenCalled();

    const failing = makeEnv(linuxUpdate(), { openUrl: vi.fn(async () => Promise.reject("cannot open x: no handler")) });
    await runUpdateCheck({ manual: false }, failing.env);
    expect(failing.log.at(-1)).toBe("alert: Failed to check for updates: cannot open x: no handler");
  });

  it("elsewhere: offer, download under the overlay, then the quit question closes through the exit path", async () => {
    const { env, log } = makeEnv(windowsUpdate("AB12"));
    await runUpdateCheck({ manual: false }, env);
    expect(log.slice(1)).toEqual([
      "ask Update Available/info: Version 1.4.0 is available (current 1.3.0). Download and install now?",
      "overlay Downloading update...",
      "installing",
      "apply https://www.updates.example.test/q.zip [AB12]",
      "installed or failed",
      "overlay hidden",
      "ask Update Ready/info: Update downloaded and ready to install. Quit now?",
      "close",
    ]);
  });

  it.each([
    [
      "an entry without a digest sends an empty one",
      windowsUpdate(),
      async () => true,
      null,
      ["installing", "apply https://www.updates.example.test/q.zip []", "installed or failed", "overlay hidden"],
    ],
    ["a declined offer downloads nothing", windowsUpdate(), async () => false, null, []],
    [
      "a declared package size bounds the download",
      windowsUpdate("ab", 1234),
      async () => true,
      null,
      [
        "installing",
        "apply https://www.updates.example.test/q.zip [ab] 1234 bytes",
        "installed or failed",
        "overlay hidden",
      ],
    ],
    [
      "a size that is not a whole number of bytes is not passed on",
      windowsUpdate("ab", "1234"),
      async () => true,
      null,
      ["installing", "apply https://www.updates.example.test/q.zip [ab]", "installed or failed", "overlay hidden"],
    ],
    [
      "a failed download is shown, ends the install state and removes the overlay",
      windowsUpdate("ab"),
      async () => true,
      "Downloaded update failed SHA256 verification.",
      [
        "installing",
        "installed or failed",
        "alert: Update failed: Downloaded update failed SHA256 verification.",
        "overlay hidden",
      ],
    ],
  ])("%s", async (_, result, answer, applyError, tail) => {
    const { env, log } = makeEnv(result, {
      ask: vi.fn(answer),
      ...(applyError ? { applyUpdate: vi.fn(async () => Promise.reject(applyError)) } : {}),
    });
    await runUpdateCheck({ manual: true }, env);
    const rest = log
      .slice(1)
      .filter(
        (l) => l.startsWith("apply") || l.startsWith("alert") || l.startsWith("install") || l === "overlay hidden",
      );
    expect(rest).toEqual(tail);
    if (applyError || !(await answer())) expect(env.requestClose).not.toHaveBeenCalled();
  });

  it("declining the quit question leaves the program running", async () => {
    const ask = vi.fn(async (_m: string, o: { title: string }) => o.title === "Update Available");
    const { env } = makeEnv(windowsUpdate("ab"), { ask });
    await runUpdateCheck({ manual: true }, env);
    expect(ask).toHaveBeenCalledTimes(2);
    expect(env.requestClose).not.toHaveBeenCalled();
  });
});
