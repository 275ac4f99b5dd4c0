import { describe, expect, it } from "vitest";
import { FileChangePoller, fileVersionKey } from "./poller";

// One step of a scenario: set the clock and what the status read answers,
// poll, and expect the reloads (their versions) and notices so far.
interface Step {
  at: number;
  key: string | Error;
  reloadResult?: boolean;
  canReload?: boolean;
  reloads: string[];
  events?: string[];
}

function run(steps: Step[]) {
  let now = 0;
  let key: string | Error = "v1";
  let canReload = true;
  let reloadResult = true;
  const reloads: string[] = [];
  const events: string[] = [];
  const poller = new FileChangePoller({
    version: "v1",
    readVersion: async () => {
      if (key instanceof Error) throw key;
      return key;
    },
    canReload: () => canReload,
    reload: async (v) => {
      reloads.push(v);
      return reloadResult;
    },
    onError: (e) => events.push(`error:${(e as Error).message}`),
    onRecovered: () => events.push("recovered"),
    now: () => now,
  });
  return (async () => {
    for (const [i, s] of steps.entries()) {
      now = s.at;
      key = s.key;
      canReload = s.canReload ?? true;
      reloadResult = s.reloadResult ?? true;
      await poller.poll();
      expect(reloads, `reloads after step ${i}`).toEqual(s.reloads);
      if (s.events) expect(events, `events after step ${i}`).toEqual(s.events);
    }
  })();
}

describe("FileChangePoller", () => {
  it.each<[string, Step[]]>([
    [
      "steady key never reloads",
      [
        { at: 0, key: "v1", reloads: [] },
        { at: 5_000, key: "v1", reloads: [] },
      ],
    ],
    [
      "a new key reloads once it reads the same 1,000 ms later, then is the accepted one",
      [
        { at: 0, key: "v2", reloads: [] },
        { at: 999, key: "v2", reloads: [] },
        { at: 1_000, key: "v2", reloads: ["v2"] },
        { at: 2_000, key: "v2", reloads: ["v2"] },
      ],
    ],
    [
      "a key changing while settling restarts the settling",
      [
        { at: 0, key: "v2", reloads: [] },
        { at: 800, key: "v3", reloads: [] },
        { at: 1_200, key: "v3", reloads: [] },
        { at: 1_800, key: "v3", reloads: ["v3"] },
      ],
    ],
    [
      "the file going back to the accepted key drops the candidate",
      [
        { at: 0, key: "v2", reloads: [] },
        { at: 500, key: "v1", reloads: [] },
        { at: 1_500, key: "v2", reloads: [] },
        { at: 2_500, key: "v2", reloads: ["v2"] },
      ],
    ],
    [
      "a reload that returned false is tried again no sooner than 3,000 ms later",
      [
        { at: 0, key: "v2", reloads: [] },
        { at: 1_000, key: "v2", reloadResult: false, reloads: ["v2"] },
        { at: 2_000, key: "v2", reloads: ["v2"] },
        { at: 3_999, key: "v2", reloads: ["v2"] },
        { at: 4_000, key: "v2", reloads: ["v2", "v2"] },
      ],
    ],
    [
      "canReload false skips the poll entirely",
      [
        { at: 0, key: "v2", canReload: false, reloads: [] },
        { at: 1_000, key: "v2", reloads: [] },
        { at: 2_000, key: "v2", reloads: ["v2"] },
      ],
    ],
    [
      "a failed status read reports once per failure and recovers on the next good read",
      [
        { at: 0, key: new Error("ENOENT"), reloads: [], events: ["error:ENOENT"] },
        { at: 1_000, key: new Error("ENOENT"), reloads: [], events: ["error:ENOENT", "error:ENOENT"] },
        { at: 2_000, key: "v1", reloads: [], events: ["error:ENOENT", "error:ENOENT", "recovered"] },
        { at: 3_000, key: "v1", reloads: [], events: ["error:ENOENT", "error:ENOENT", "recovered"] },
      ],
    ],
    [
      "a failure while settling forgets the candidate",
      [
        { at: 0, key: "v2", reloads: [] },
        { at: 500, key: new Error("EIO"), reloads: [] },
        { at: 1_500, key: "v2", reloads: [] },
        { at: 2_500, key: "v2", reloads: ["v2"] },
      ],
    ],
  ])("%s", async (_, steps) => {
    await run(steps);
  });

  it("a rejected reload is reported through onError and retried after settling again", async () => {
    const errors: unknown[] = [];
    let now = 0;
    let attempts = 0;
    const poller = new FileChangePoller({
      version: "v1",
      readVersion: async () => "v2",
      canReload: () => true,
      reload: async () => {
        attempts++;
        throw new Error("boom");
      },
      onError: (e) => errors.push(e),
      now: () => now,
    });
    await poller.poll();
    now = 1_000;
    await poller.poll();
    expect(errors).toHaveLength(1);
    now = 2_000;
    await poller.poll();
    expect(attempts).toBe(1);
    now = 3_000;
    await poller.poll();
    expect(attempts).toBe(2);
  });

  it("busy: a poll while one is running does nothing", async () => {
    let release: (v: string) => void = () => {};
    let reads = 0;
    const poller = new FileChangePoller({
      version: "v1",
      readVersion: () => {
        reads++;
        return new Promise<string>((r) => (release = r));
      },
      canReload: () => true,
      reload: async () => true,
      onError: () => {},
      now: () => 0,
    });
    const first = poller.poll();
    await poller.poll();
    expect(reads).toBe(1);
    release("v1");
    await first;
    const second = poller.poll();
    expect(reads).toBe(2);
    release("v1");
    await second;
  });

  it("stop aborts the signal of a running reload and silences its failure", async () => {
    let now = 0;
    let signal: AbortSignal | undefined;
    let fail: (e: unknown) => void = () => {};
    const errors: unknown[] = [];
    const poller = new FileChangePoller({
      version: "v1",
      readVersion: async () => "v2",
      canReload: () => true,
      reload: (_, s) => {
        signal = s;
        return new Promise<boolean>((_, reject) => (fail = reject));
      },
      onError: (e) => errors.push(e),
      now: () => now,
    });
    await poller.poll();
    now = 1_000;
    const running = poller.poll();
    await Promise.resolve();
    await Promise.resolve();
    expect(signal?.aborted).toBe(false);
    poller.stop();
    expect(signal?.aborted).toBe(true);
    fail(new Error("File load superseded"));
    await running;
    expect(errors).toEqual([]);
    await poller.poll();
    expect(errors).toEqual([]);
  });

  it("a status read that ends after stop changes nothing", async () => {
    let release: (v: string) => void = () => {};
    const recovered: string[] = [];
    const poller = new FileChangePoller({
      version: "v1",
      readVersion: () => new Promise<string>((r) => (release = r)),
      canReload: () => true,
      reload: async () => {
        recovered.push("reload");
        return true;
      },
      onError: () => recovered.push("error"),
      onRecovered: () => recovered.push("recovered"),
      now: () => 5_000,
    });
    const p = poller.poll();
    poller.stop();
    release("v9");
    await p;
    expect(recovered).toEqual([]);
  });
});

describe("fileVersionKey", () => {
  it.each([
    [
      { size: 10, mtime: 1700000000123, birthtime: 1690000000000, dev: 2049, ino: 77 },
      "10:1700000000123:1690000000000:2049:77",
    ],
    [{ size: 0, mtime: 5, birthtime: null, dev: 1, ino: 2 }, "0:5::1:2"],
    [{ size: 3, mtime: 5.5, birthtime: null, dev: null, ino: null }, "3:5.5:::"],
  ])("%o → %s", (status, key) => {
    expect(fileVersionKey(status)).toBe(key);
  });
});
