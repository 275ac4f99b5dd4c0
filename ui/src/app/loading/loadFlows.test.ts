import i18next from "i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CaptureCore } from "../../capture";
import type { FilterState, TransportMessage } from "../../engine";
import type { FileStatus } from "../../host";
import { initI18n } from "../../i18n";
import { bytesStream } from "../../logs";
import { inputsOf } from "../../testing";
import { fixtureBytes } from "../../testing/logFiles";
import type { TableSelection } from "../../views";
import { LoadFlows, fileNameOf, malformedLinesAlert, type LoadEnvironment, type PcapngResult } from "./loadFlows";
import { LoadStateStore } from "./loadState";
import { loadingTexts } from "./texts";

// The loading texts and the label of the action that titles the open dialog.
const texts = { ...loadingTexts.en, app: { ...loadingTexts.en.app, header: { open_log: "Open Log" } } };

// English texts with {{name}} filled in, as the translation lookup does;
// with a count, the key's "_one" or "_other" form.
function t(key: string, values: Record<string, unknown> = {}): string {
  const lookup = (path: string) => {
    let node: unknown = texts;
    for (const part of path.split(".")) node = (node as Record<string, unknown> | undefined)?.[part];
    return typeof node === "string" ? node : undefined;
  };
  const plural =
    typeof values.count === "number" ? lookup(`${key}_${values.count === 1 ? "one" : "other"}`) : undefined;
  const text = plural ?? lookup(key) ?? String(values.defaultValue ?? key);
  return text.replace(/\{\{(\w+)\}\}/g, (_, name: string) => String(values[name]));
}

const CL1000 =
  "# Logger type: X\r\nTimestamp;Type;ID;Data\r\n01T000000000;0;7e0;0210030000000000\r\n01T000000010;0;7e8;0650030032\r\n";
const CANDUMP = "(1700000000.000000) can0 7E0#0210030000000000\n(1700000000.010000) can0 7E8#065003\nnot a frame\n";
const CSV = "id,data\n7E0,021003\n";
const VORLIX = new TextDecoder().decode(fixtureBytes("session.vorlix.log"));

interface FakeFile {
  text: string;
  version: number;
}

function makeEnv(options: { frames?: boolean; t?: LoadEnvironment["t"] } = {}) {
  const files = new Map<string, FakeFile>();
  const loadState = new LoadStateStore();
  let filter: Partial<FilterState> = {};
  let selection: TableSelection = { selectedFrameIndex: 3, measureFrameIndex: 1, selectedMessageIndex: 2 };
  const core = new CaptureCore({ inputs: () => inputsOf(), createWorker: () => null });
  const calls: string[] = [];
  const alerts: string[] = [];
  const recent: string[] = [];
  let live = false;
  let answer = true;
  const readGate = new Map<string, Promise<void>>();
  const pcapng: Record<string, PcapngResult | string> = {};
  const env: LoadEnvironment = {
    core,
    loadState,
    editFilter: (c) => (filter = { ...filter, ...c }),
    updateSelection: (change) => (selection = change(selection)),
    liveActive: () => live,
    endLiveSource: async () => {
      calls.push("endLive");
      live = false;
    },
    addRecentFile: (p) => recent.unshift(p),
    recentFiles: () => recent,
    statFile: async (path): Promise<FileStatus> => {
      const f = files.get(path);
      if (!f) throw "No such file or directory (os error 2)";
      return { size: f.text.length, mtime: f.version, birthtime: null, dev: 1, ino: 7 };
    },
    readFileStream: async (path) => {
      calls.push(`read:${path}`);
      await readGate.get(path);
      const f = files.get(path);
      if (!f) throw "No such file or directory (os error 2)";
      return bytesStream(new TextEncoder().encode(f.text));
    },
    parsePcapng: async (path) => {
      const r = pcapng[path];
      if (typeof r === "string" || r === undefined) throw r ?? "Failed to create reader: not a capture";
      return r;
    },
    listenEvent: async () => () => {},
    openFileDialog: async (filters, title) => {
      calls.push(`dialog:${title}:${filters.map((f) => f.name).join("|")}`);
      return dialogAnswer;
    },
    confirm: async (message, title) => {
      calls.push(`confirm:${title}:${message}`);
      return answer;
    },
    alert: (m) => alerts.push(m),
    t: options.t ?? t,
    sleep: async () => {},
    ...(options.frames === false ? {} : { nextFrame: async () => {} }),
  };
  let dialogAnswer: string | null = null;
  const flows = new LoadFlows(env);
  return {
    flows,
    core,
    loadState,
    files,
    calls,
    alerts,
    recent,
    pcapng,
    readGate,
    write: (path: string, text: string) => files.set(path, { text, version: (files.get(path)?.version ?? 0) + 1 }),
    setLive: (v: boolean) => (live = v),
    answer: (v: boolean) => (answer = v),
    dialog: (p: string | null) => (dialogAnswer = p),
    filter: () => filter,
    selection: () => selection,
  };
}

let errorSpy: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  errorSpy = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => errorSpy.mockRestore());

describe("format choice by name and content", () => {
  const message = {
    timestamp_us: 1,
    txId: 0x7e0,
    direction: "request",
    data: [0x10, 0x03],
    dlc: 8,
    frameCount: 1,
    complete: true,
    frameIndices: [],
  } as unknown as TransportMessage;
  it.each<[string, string, string, { type: string; frames: number; messages: number; messageOnly: boolean }]>([
    [
      "/logs/TRACE.PCAPNG",
      "",
      "native analysis for a capitalised extension",
      { type: "pcapng", frames: 0, messages: 1, messageOnly: true },
    ],
    [
      "/logs/old.pcap",
      CL1000,
      "a legacy .pcap file is read as text",
      { type: "cl1000", frames: 2, messages: 0, messageOnly: false },
    ],
    ["/logs/a.log", CANDUMP, "candump content", { type: "candump", frames: 2, messages: 0, messageOnly: false }],
    ["/logs/a.csv", CSV, "a CSV loads as candump", { type: "candump", frames: 1, messages: 0, messageOnly: false }],
  ])("%s: %s", async (path, text, _, want) => {
    const e = makeEnv();
    e.write(path, text);
    e.pcapng[path] = { isotpMessages: [message], metadata: { messageCount: 1, protocol: "DoIP" } };
    expect(await e.flows.loadLogFile(path)).toBe(true);
    const s = e.loadState.state;
    expect(s.metadata?.type).toBe(want.type);
    expect(e.core.store.frames.length).toBe(want.frames);
    expect(e.core.store.messages.length).toBe(want.messages);
    expect(s.messageOnly).toBe(want.messageOnly);
    expect(s.sourceName).toBe(fileNameOf(path));
    expect(s.sourcePath).toBe(path);
    expect(s.fileVersion).toBe(`${text.length}:1::1:7`);
    expect(s.loadInProgress).toBe(false);
    expect(s.isLoading).toBe(false);
    expect(e.recent).toEqual([path]);
    expect(e.core.live.counters.nextFrameIndex).toBe(want.frames);
  });

  it.each<[string, string, string, string]>([
    ["/logs/a.txt", CL1000, "Parsing CL1000 log 0.0 MB...", "Parsing CL1000 log..."],
    ["/logs/a.log", CANDUMP, "Parsing candump log 0.0 MB...", "Parsing candump log..."],
    ["/logs/a.csv", CSV, "Parsing candump log 0.0 MB...", "Parsing candump log..."],
    ["/logs/s.log", VORLIX, "Parsing Vorlix log 0.0 MB...", "Parsing Vorlix log..."],
  ])("%s: the progress texts are those of the reader chosen", async (path, text, sizeText, progress) => {
    const e = makeEnv();
    e.write(path, text);
    const shown: string[] = [];
    e.loadState.subscribe(() => {
      const t = e.loadState.state.loadingText;
      if (t !== "" && shown[shown.length - 1] !== t) shown.push(t);
    });
    expect(await e.flows.loadLogFile(path)).toBe(true);
    expect(shown.slice(0, 2)).toEqual(["Reading file...", sizeText]);
    const parsing = shown.filter((t) => t.startsWith("Parsing"));
    expect(parsing.every((t) => t === sizeText || t.startsWith(progress))).toBe(true);
  });

  it("a manual load with malformed lines commits, then shows the notice", async () => {
    const e = makeEnv();
    e.write("/logs/a.log", CANDUMP);
    expect(await e.flows.loadLogFile("/logs/a.log")).toBe(true);
    expect(e.alerts).toEqual([
      "a.log loaded with 1 malformed line(s). Sample line(s): 3. Parsed data may be incomplete.",
    ]);
    expect(e.selection()).toEqual({ selectedFrameIndex: null, measureFrameIndex: null, selectedMessageIndex: null });
  });

  it("a pcapng analysis error is shown unchanged and the previous capture stays", async () => {
    const e = makeEnv();
    e.write("/logs/a.txt", CL1000);
    await e.flows.loadLogFile("/logs/a.txt");
    e.write("/logs/x.pcapng", "junk");
    e.pcapng["/logs/x.pcapng"] = "Failed to create reader: bad block";
    expect(await e.flows.loadLogFile("/logs/x.pcapng")).toBe(false);
    expect(e.alerts).toEqual(["Failed to create reader: bad block"]);
    expect(e.loadState.state.sourceName).toBe("a.txt");
    expect(e.core.store.frames.length).toBe(2);
  });
});

describe("animation frames", () => {
  it("a web view that gives none does not keep the overlay open", async () => {
    const raf = vi.fn(() => 0);
    vi.stubGlobal("requestAnimationFrame", raf);
    try {
      const e = makeEnv({ frames: false });
      e.write("/logs/a.log", CANDUMP);
      expect(await e.flows.loadLogFile("/logs/a.log")).toBe(true);
      expect(raf).toHaveBeenCalled();
      expect([e.loadState.state.isLoading, e.loadState.state.loadingText]).toEqual([false, ""]);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("files that do not open", () => {
  it.each([
    ["/logs/empty.log", "", "empty.log: no CAN frames found. Logs read: CL1000, candump -L"],
    ["/logs/notes.txt", "hello\nworld\n", "notes.txt: no CAN frames found. Logs read:"],
    ["/logs/zeros.log", "\0".repeat(100_000), "zeros.log: no CAN frames found. Logs read:"],
    [
      "/logs/errors.log",
      "(0.1) can0 20000080#0000000000000000\n(0.2) can0 1#R\u0000\n",
      "errors.log: no CAN frames found (2 lines could not be read). Logs read:",
    ],
  ])(
    "%s is refused with its name: the log shown before stays and the recent list is unchanged",
    async (path, text, said) => {
      const e = makeEnv();
      e.write("/logs/a.log", CANDUMP);
      await e.flows.loadLogFile("/logs/a.log");
      const before = { ...e.loadState.state };
      e.alerts.length = 0;
      e.write(path, text);
      expect(await e.flows.loadLogFile(path)).toBe(false);
      expect(e.alerts).toHaveLength(1);
      expect(e.alerts[0].startsWith(said)).toBe(true);
      expect(e.recent).toEqual(["/logs/a.log"]);
      const s = e.loadState.state;
      expect([s.sourceName, s.sourcePath, s.metadata, s.fileVersion]).toEqual([
        before.sourceName,
        before.sourcePath,
        before.metadata,
        before.fileVersion,
      ]);
      expect(e.core.store.frames.length).toBe(2);
      expect([s.isLoading, s.loadInProgress]).toEqual([false, false]);
    },
  );

  it("an automatic reload of a file that became junk keeps the capture and says why in the banner", async () => {
    const e = makeEnv();
    e.write("/logs/a.log", CANDUMP);
    await e.flows.loadLogFile("/logs/a.log");
    e.write("/logs/a.log", "garbage");
    expect(await e.flows.loadLogFile("/logs/a.log", { automatic: true })).toBe(false);
    expect(e.loadState.state.reloadError).toMatch(/^a\.log: no CAN frames found\. /);
    expect(e.core.store.frames.length).toBe(2);
  });
});

/** What the native analysis gives for a capture of `linkTypes` packets without a diagnostic message. */
function noMessages(packets: number, linkTypes: { linkType: number; packets: number }[]): PcapngResult {
  return {
    isotpMessages: [],
    metadata: { protocol: "unknown", packetCount: packets, messageCount: 0 },
    linkTypes,
    truncated: null,
  };
}

/** A DoIP capture of `n` packets, one message each; `cut` when it ends inside a block. */
function doipCapture(n: number, cut = false): PcapngResult {
  const messages = Array.from(
    { length: n },
    (_, i) =>
      ({
        timestamp_us: 1_700_000_000_000_000 + i,
        txId: 0x0e80,
        rxId: 0x1001,
        direction: "request",
        data: [0x22, 0xf1, i],
        frameCount: 1,
        complete: true,
        frameIndices: [],
      }) as unknown as TransportMessage,
  );
  return {
    isotpMessages: messages,
    metadata: { protocol: "doip", packetCount: n, messageCount: n },
    linkTypes: [{ linkType: 1, packets: n }],
    truncated: cut ? { offset: 4096, bytes: 60 } : null,
  };
}

describe("captures without diagnostic messages", () => {
  const tail =
    " Logs read: CL1000, candump -L, CAN CSV (minimal, semicolon, columnar), Vorlix and PCAPNG (DoIP, HSFZ).";
  it.each<[string, PcapngResult, string]>([
    [
      "SocketCAN frames",
      noMessages(101, [{ linkType: 227, packets: 101 }]),
      "can.pcapng: no DoIP or HSFZ diagnostic messages found; the capture holds 101 packets of link type 227 (SocketCAN).",
    ],
    [
      "several link types, an unnamed one and packets of no described interface",
      noMessages(7, [
        { linkType: 1, packets: 1 },
        { linkType: 113, packets: 3 },
        { linkType: 300, packets: 1 },
      ]),
      "can.pcapng: no DoIP or HSFZ diagnostic messages found; the capture holds 1 packet of link type 1 (Ethernet), " +
        "3 packets of link type 113 (Linux cooked capture), 1 packet of link type 300, 2 packets of undescribed interfaces.",
    ],
    [
      "no packets at all",
      noMessages(0, []),
      "can.pcapng: no DoIP or HSFZ diagnostic messages found; the capture holds no packets.",
    ],
  ])(
    "%s: refused naming what the capture holds; the log shown before and the recent list stay",
    async (_, result, said) => {
      const e = makeEnv();
      e.write("/logs/a.log", CANDUMP);
      await e.flows.loadLogFile("/logs/a.log");
      const before = { ...e.loadState.state };
      e.alerts.length = 0;
      e.write("/logs/can.pcapng", "");
      e.pcapng["/logs/can.pcapng"] = result;
      expect(await e.flows.loadLogFile("/logs/can.pcapng")).toBe(false);
      expect(e.alerts).toEqual([said + tail]);
      expect(e.recent).toEqual(["/logs/a.log"]);
      const s = e.loadState.state;
      expect([s.sourceName, s.sourcePath, s.metadata, s.fileVersion, s.messageOnly]).toEqual([
        before.sourceName,
        before.sourcePath,
        before.metadata,
        before.fileVersion,
        false,
      ]);
      expect([e.core.store.frames.length, e.core.store.messages.length]).toEqual([2, 0]);
      expect([s.isLoading, s.loadInProgress]).toEqual([false, false]);
    },
  );

  it("an automatic reload of a capture that lost its messages keeps them and says why in the banner", async () => {
    const e = makeEnv();
    e.write("/logs/can.pcapng", "1");
    e.pcapng["/logs/can.pcapng"] = doipCapture(4);
    expect(await e.flows.loadLogFile("/logs/can.pcapng")).toBe(true);
    e.write("/logs/can.pcapng", "2");
    e.pcapng["/logs/can.pcapng"] = noMessages(101, [{ linkType: 227, packets: 101 }]);
    expect(await e.flows.loadLogFile("/logs/can.pcapng", { automatic: true })).toBe(false);
    expect(e.loadState.state.reloadError).toBe(
      "can.pcapng: no DoIP or HSFZ diagnostic messages found; the capture holds 101 packets of link type 227 (SocketCAN)." +
        tail,
    );
    expect(e.core.store.messages.length).toBe(4);
    expect(e.alerts).toEqual([]);
  });
});

describe("captures cut short inside their last block", () => {
  const notice =
    "trace.pcapng ends inside a block, as a capture cut short by a crash or a full disk does. " +
    "The 16 complete packets before it were read; the cut block at the end was not.";

  it("a manual load shows the complete packets, then the notice, and enters the recent list", async () => {
    const e = makeEnv();
    e.write("/logs/trace.pcapng", "x");
    e.pcapng["/logs/trace.pcapng"] = doipCapture(16, true);
    expect(await e.flows.loadLogFile("/logs/trace.pcapng")).toBe(true);
    expect(e.core.store.messages.length).toBe(16);
    expect(e.alerts).toEqual([notice]);
    expect(e.recent).toEqual(["/logs/trace.pcapng"]);
    expect(e.loadState.state.metadata).toMatchObject({ type: "pcapng", packetCount: 16, messageCount: 16 });
  });

  it("a whole capture shows no notice", async () => {
    const e = makeEnv();
    e.write("/logs/trace.pcapng", "x");
    e.pcapng["/logs/trace.pcapng"] = doipCapture(17);
    expect(await e.flows.loadLogFile("/logs/trace.pcapng")).toBe(true);
    expect(e.core.store.messages.length).toBe(17);
    expect(e.alerts).toEqual([]);
  });

  it("an automatic reload does not replace the log shown with a cut capture; the notice goes to the banner", async () => {
    const e = makeEnv();
    e.write("/logs/trace.pcapng", "x");
    e.pcapng["/logs/trace.pcapng"] = doipCapture(10);
    await e.flows.loadLogFile("/logs/trace.pcapng");
    e.write("/logs/trace.pcapng", "xy");
    e.pcapng["/logs/trace.pcapng"] = doipCapture(16, true);
    expect(await e.flows.loadLogFile("/logs/trace.pcapng", { automatic: true })).toBe(false);
    expect(e.loadState.state.reloadError).toBe(notice);
    expect(e.core.store.messages.length).toBe(10);
    expect(e.alerts).toEqual([]);
  });
});

describe("capture refusal and notice in the interface language", () => {
  it.each<[string, string, string]>([
    [
      "en",
      "can.pcapng: no DoIP or HSFZ diagnostic messages found; the capture holds 1 packet of link type 227 (SocketCAN), 2 packets of undescribed interfaces.",
      "cut.pcapng ends inside a block, as a capture cut short by a crash or a full disk does. The 1 complete packet before it was read; the cut block at the end was not.",
    ],
    [
      "de",
      "can.pcapng: keine DoIP- oder HSFZ-Diagnosenachrichten gefunden; der Mitschnitt enthält 1 Paket des Linktyps 227 (SocketCAN), 2 Pakete nicht beschriebener Schnittstellen.",
      "cut.pcapng endet mitten in einem Block, wie ein durch einen Absturz oder eine volle Platte abgebrochener Mitschnitt. Das 1 vollständige Paket davor wurde gelesen, der abgeschnittene Block am Ende nicht.",
    ],
  ])("%s", async (lang, refusal, notice) => {
    await initI18n(lang, loadingTexts);
    try {
      const e = makeEnv({
        t: (key, values) => i18next.t(key, { ...values, interpolation: { escapeValue: false } }) as string,
      });
      e.write("/logs/can.pcapng", "x");
      e.pcapng["/logs/can.pcapng"] = noMessages(3, [{ linkType: 227, packets: 1 }]);
      expect(await e.flows.loadLogFile("/logs/can.pcapng")).toBe(false);
      e.write("/logs/cut.pcapng", "x");
      e.pcapng["/logs/cut.pcapng"] = doipCapture(1, true);
      expect(await e.flows.loadLogFile("/logs/cut.pcapng")).toBe(true);
      expect(e.alerts).toHaveLength(2);
      expect(e.alerts[0].startsWith(refusal + " ")).toBe(true);
      expect(e.alerts[1]).toBe(notice);
    } finally {
      await i18next.changeLanguage("en");
    }
  });
});

describe("tokens", () => {
  it("a newer load supersedes a slower older one: only the newer commits, the older reports nothing", async () => {
    const e = makeEnv();
    e.write("/logs/a.txt", CL1000);
    e.write("/logs/b.log", CANDUMP.replace("not a frame\n", ""));
    let releaseA: () => void = () => {};
    e.readGate.set("/logs/a.txt", new Promise<void>((r) => (releaseA = r)));
    const a = e.flows.loadLogFile("/logs/a.txt");
    await vi.waitFor(() => expect(e.calls).toContain("read:/logs/a.txt"), { timeout: 300_000 });
    const b = await e.flows.loadLogFile("/logs/b.log");
    releaseA();
    expect(await a).toBe(false);
    expect(b).toBe(true);
    expect(e.loadState.state.sourceName).toBe("b.log");
    expect(e.loadState.state.metadata?.type).toBe("candump");
    expect(e.alerts).toEqual([]);
    expect(e.loadState.state.reloadError).toBeNull();
    expect(e.recent).toEqual(["/logs/b.log"]);
  });

  it("clearing the capture while a load reads makes it commit nothing", async () => {
    const e = makeEnv();
    e.write("/logs/a.txt", CL1000);
    let release: () => void = () => {};
    e.readGate.set("/logs/a.txt", new Promise<void>((r) => (release = r)));
    const a = e.flows.loadLogFile("/logs/a.txt");
    await vi.waitFor(() => expect(e.calls).toContain("read:/logs/a.txt"), { timeout: 300_000 });
    e.loadState.clear();
    release();
    expect(await a).toBe(false);
    expect(e.core.store.frames.length).toBe(0);
    expect(e.loadState.state.sourceName).toBeNull();
  });

  it("an aborted reload signal supersedes the load silently", async () => {
    const e = makeEnv();
    e.write("/logs/a.txt", CL1000);
    const controller = new AbortController();
    controller.abort();
    expect(await e.flows.loadLogFile("/logs/a.txt", { automatic: true, signal: controller.signal })).toBe(false);
    expect(e.loadState.state.reloadError).toBeNull();
  });
});

describe("automatic reloads", () => {
  it.each<[string, (e: ReturnType<typeof makeEnv>) => void, string | null, boolean]>([
    [
      "the file changed while being read",
      (e) =>
        e.readGate.set(
          "/logs/a.log",
          Promise.resolve().then(() => void e.write("/logs/a.log", CANDUMP)),
        ),
      "The file changed while it was being read. Retrying after the save finishes.",
      false,
    ],
    [
      "malformed lines are not committed",
      (e) => e.write("/logs/a.log", CANDUMP),
      "a.log loaded with 1 malformed line(s). Sample line(s): 3. Parsed data may be incomplete.",
      false,
    ],
    ["the file is missing", (e) => e.files.delete("/logs/a.log"), "No such file or directory (os error 2)", false],
  ])("%s", async (_, change, error, ok) => {
    const e = makeEnv();
    e.write("/logs/a.log", CANDUMP.replace("not a frame\n", ""));
    await e.flows.loadLogFile("/logs/a.log");
    change(e);
    expect(await e.flows.loadLogFile("/logs/a.log", { automatic: true })).toBe(ok);
    expect(e.loadState.state.reloadError).toBe(error);
    expect(e.alerts).toEqual([]);
    expect(e.core.store.frames.length).toBe(2);
  });

  it("a version other than the poller saw returns false without a message", async () => {
    const e = makeEnv();
    e.write("/logs/a.log", CANDUMP);
    expect(await e.flows.loadLogFile("/logs/a.log", { automatic: true, version: "old" })).toBe(false);
    expect(e.loadState.state.reloadError).toBeNull();
    expect(e.calls.filter((c) => c.startsWith("read:"))).toEqual([]);
  });

  it("keeps selections below the new frame count, drops the rest and the message selection, and clears the banner", async () => {
    const e = makeEnv();
    e.write("/logs/a.txt", CL1000);
    e.loadState.update({ reloadError: "earlier" });
    expect(await e.flows.loadLogFile("/logs/a.txt", { automatic: true })).toBe(true);
    expect(e.selection()).toEqual({ selectedFrameIndex: null, measureFrameIndex: 1, selectedMessageIndex: null });
    expect(e.loadState.state.reloadError).toBeNull();
    expect(e.recent).toEqual([]);
  });
});

describe("entry points", () => {
  it("the open dialog asks before ending a live source, offers the filters and loads the pick", async () => {
    const e = makeEnv();
    e.write("/logs/a.txt", CL1000);
    e.setLive(true);
    e.dialog("/logs/a.txt");
    await e.flows.openLogDialog();
    expect(e.calls.slice(0, 4)).toEqual([
      "confirm:Disconnect and Load:Loading a file will disconnect from the logger. Continue?",
      "endLive",
      "dialog:Open Log:All Log Files|CL1000 Log|PCAPNG Capture|All Files",
      "read:/logs/a.txt",
    ]);
    expect(e.loadState.state.sourcePath).toBe("/logs/a.txt");
  });

  it.each<[string, (e: ReturnType<typeof makeEnv>) => Promise<unknown>]>([
    ["open dialog", (e) => e.flows.openLogDialog()],
    ["recent file", (e) => e.flows.openRecentFile("0")],
    ["drop", (e) => e.flows.handleFileDrop({ type: "drop", paths: ["/logs/a.txt"] })],
    ["example log", (e) => e.flows.loadExampleLog()],
  ])("%s: declining the question keeps the live source and loads nothing", async (_, start) => {
    const e = makeEnv();
    e.write("/logs/a.txt", CL1000);
    e.recent.push("/logs/a.txt");
    e.dialog("/logs/a.txt");
    e.setLive(true);
    e.answer(false);
    await start(e);
    expect(e.calls.filter((c) => c.startsWith("confirm:Disconnect and Load"))).toHaveLength(1);
    expect(e.calls).not.toContain("endLive");
    expect(e.core.store.frames.length).toBe(0);
  });

  it.each([["9"], ["x"], ["-1"], ["1.5"], [""]])("openRecentFile(%j) with two entries does nothing", async (index) => {
    const e = makeEnv();
    e.recent.push("/logs/a.txt", "/logs/b.txt");
    expect(await e.flows.openRecentFile(index)).toBeNull();
    expect(e.calls).toEqual([]);
  });

  it("a drop shows the overlay while dragging and loads only the first path", async () => {
    const e = makeEnv();
    e.write("/logs/a.log", CANDUMP);
    e.write("/logs/b.log", CANDUMP);
    await e.flows.handleFileDrop({ type: "enter", paths: [] });
    expect(e.loadState.state.dropActive).toBe(false);
    await e.flows.handleFileDrop({ type: "enter", paths: ["/logs/a.log"] });
    expect(e.loadState.state.dropActive).toBe(true);
    await e.flows.handleFileDrop({ type: "drop", paths: ["/logs/a.log", "/logs/b.log", "/logs/c.log"] });
    expect(e.loadState.state.dropActive).toBe(false);
    expect(e.calls.filter((c) => c.startsWith("read:"))).toEqual(["read:/logs/a.log"]);
  });

  it("the example log: 22 frames, its name, no path, hints on, never a recent file", async () => {
    const e = makeEnv();
    e.write("/logs/a.txt", CL1000);
    await e.flows.loadLogFile("/logs/a.txt");
    e.loadState.update({ reloadError: "x" });
    const before = e.loadState.state.loadToken;
    await e.flows.loadExampleLog();
    const s = e.loadState.state;
    expect(e.core.store.frames.length).toBe(22);
    expect(s.sourceName).toBe("Quorvane Example Log");
    expect(s.sourcePath).toBeNull();
    expect(s.fileVersion).toBeNull();
    expect(s.reloadError).toBeNull();
    expect(s.loadToken).toBeGreaterThan(before);
    expect(s.isLoading).toBe(false);
    expect(s.metadata).toMatchObject({
      type: "cl1000",
      loggerId: "demo0001",
      vin: "WBADP5555E1234567",
      duration: "1.05 s",
    });
    expect(e.filter()).toMatchObject({ showIsoTp: true, showHints: true });
    expect(e.recent).toEqual(["/logs/a.txt"]);
    expect(e.alerts).toEqual([]);
  });
});

describe("malformedLinesAlert", () => {
  it.each<[number, number[] | undefined, string]>([
    [3, undefined, "f.log loaded with 3 malformed line(s). Parsed data may be incomplete."],
    [3, [], "f.log loaded with 3 malformed line(s). Parsed data may be incomplete."],
    [
      12345,
      [1, 4, 9],
      `f.log loaded with ${new Intl.NumberFormat().format(12345)} malformed line(s). Sample line(s): 1, 4, 9. Parsed data may be incomplete.`,
    ],
  ])("%d with %j", (count, sample, text) => {
    expect(malformedLinesAlert("f.log", count, sample, t)).toBe(text);
  });
});

describe("fileNameOf", () => {
  it.each([
    ["/a/b/c.log", "c.log"],
    ["C:\\logs\\x.txt", "x.txt"],
    ["/a/b/", "/a/b/"],
    ["plain", "plain"],
  ])("%s → %s", (path, name) => expect(fileNameOf(path)).toBe(name));
});
