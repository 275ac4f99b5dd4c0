import i18next from "i18next";
import { beforeAll, describe, expect, it, vi } from "vitest";
import type { CanFrame, TransferSession } from "../engine";
import { readCl1000Log, writeCl1000Log } from "../logs";
import { setExportLimits } from "./exportLimits";
import {
  cl1000LogFileName,
  saveCl1000Log,
  saveQualityTestFile,
  saveTransferData,
  textPieces,
  transferFileName,
  type SaveDeps,
  type TransferNameSource,
} from "./saves";
import { exportTexts } from "./texts";

const clock = new Date("2025-06-01T08:15:30.123Z");

// The save flows' texts, and the labels of the actions that title their dialogs.
const texts = {
  ...exportTexts.en,
  app: { ...exportTexts.en.app, header: { save_log: "Save Log (CL1000)" } },
  isotp_table: { save_transfer_data: "Save Transfer Data" },
};

beforeAll(async () => {
  await i18next.init({ lng: "en", resources: { en: { translation: texts } } });
});

describe("default file names", () => {
  it("CL1000 log carries the full time", () => {
    expect(cl1000LogFileName(clock)).toBe("can_log_2025-06-01T08-15-30-123Z.txt");
  });

  const session = (p: Partial<TransferSession>) => ({ direction: "download" as const, ...p });
  const src = (sourceName: string | null, type?: string, vin?: string | null): TransferNameSource => ({
    sourceName,
    metadata: type ? ({ type, vin } as TransferNameSource["metadata"]) : null,
  });
  const cases: [string, ReturnType<typeof session>, TransferNameSource, string][] = [
    ["source without extension, no target", session({}), src("trace.log"), "trace_download_2025-06-01T08-15-30.bin"],
    ["only the last extension goes", session({}), src("a.b.txt"), "a.b_download_2025-06-01T08-15-30.bin"],
    ["live capture", session({ direction: "upload" }), src(null), "transfer_upload_2025-06-01T08-15-30.bin"],
    [
      "vorlix VIN, address and size in upper-case hex",
      session({ targetAddress: 0x1a000n, targetSize: 0xff0n }),
      src("ecu.vlx", "vorlix", "WVWZZZ1JZXW000001"),
      "ecu_WVWZZZ1JZXW000001_addr-1A000_size-FF0_download_2025-06-01T08-15-30.bin",
    ],
    [
      "pcapng VIN",
      session({}),
      src("c.pcapng", "pcapng", "1HGCM82633A004352"),
      "c_1HGCM82633A004352_download_2025-06-01T08-15-30.bin",
    ],
    [
      "candump VIN is not used",
      session({}),
      src("d.log", "candump", "1HGCM82633A004352"),
      "d_download_2025-06-01T08-15-30.bin",
    ],
    [
      "a VIN that is not 17 VIN characters is dropped",
      session({}),
      src("v.vlx", "vorlix", "../../x"),
      "v_download_2025-06-01T08-15-30.bin",
    ],
    [
      "a VIN with the letter O is dropped",
      session({}),
      src("v.vlx", "cl1000", "1HGCM82633AO04352"),
      "v_download_2025-06-01T08-15-30.bin",
    ],
    ["unsafe source characters are cleaned", session({}), src("a<b> c.log"), "a-b-c_download_2025-06-01T08-15-30.bin"],
  ];
  it.each(cases)("transfer: %s", (_n, s, source, expected) => {
    expect(transferFileName(s, source, clock)).toBe(expected);
  });
});

interface Recorder {
  deps: SaveDeps;
  chosen: { title: string; name: string; filters: unknown }[];
  written: Map<string, string | Uint8Array>;
  alerts: string[];
  writes?: number;
}

function recorder(answer: string | null | Error, writeFails?: string): Recorder {
  const r: Recorder = { chosen: [], written: new Map(), alerts: [], deps: undefined as unknown as SaveDeps };
  r.deps = {
    now: () => clock,
    chooseFile: async (name, filters, title) => {
      r.chosen.push({ title, name, filters });
      if (answer instanceof Error) throw answer;
      return answer;
    },
    writeText: async (path, text, options) => {
      if (writeFails) throw writeFails;
      r.writes = (r.writes ?? 0) + 1;
      r.written.set(path, options?.append ? (r.written.get(path) as string) + text : text);
    },
    writeBytes: async (path, data) => {
      if (writeFails) throw writeFails;
      r.written.set(path, data);
    },
    alert: (m) => r.alerts.push(m),
  };
  return r;
}

const frames: CanFrame[] = [
  { timestamp_us: 1_000_000, id: 0x7e0, dlc: 2, data: [0x10, 0x03] },
  { timestamp_us: 1_005_000, id: 0x18daf110, extended: true, dlc: 3, data: [0x50, 0x03, 0x00] },
];

describe("saveCl1000Log", () => {
  it("writes every frame it is given as a CL1000 log the reader reads back", async () => {
    const r = recorder("/tmp/out.txt");
    expect(await saveCl1000Log(frames, r.deps)).toBe(true);
    expect(r.chosen).toEqual([
      {
        title: "Save Log (CL1000)",
        name: "can_log_2025-06-01T08-15-30-123Z.txt",
        filters: [{ name: "CL1000 Log", extensions: ["txt"] }],
      },
    ]);
    const back = await readCl1000Log(r.written.get("/tmp/out.txt") as string);
    expect(back.frames.map((f) => [f.id, f.data])).toEqual(frames.map((f) => [f.id, f.data]));
    expect(r.alerts).toEqual([]);
  });

  it("a large log is made and written in parts from a view of the columns, the same text as whole", async () => {
    const many: CanFrame[] = Array.from({ length: 300 }, (_, i) => ({
      timestamp_us: 1_000_000 + i * 1_250,
      id: 0x100 + i,
      extended: i % 3 === 0,
      dlc: i % 9,
      data: Array.from({ length: i % 9 }, (_, k) => (i * 7 + k) & 0xff),
    }));
    let made = 0;
    const view = { length: many.length, get: (i: number) => (made++, many[i]) };
    setExportLimits({ partBytes: 1000 });
    try {
      const r = recorder("/tmp/big.txt");
      expect(await saveCl1000Log(view, r.deps)).toBe(true);
      expect(r.writes).toBeGreaterThan(5);
      expect(r.written.get("/tmp/big.txt")).toBe(writeCl1000Log(many, clock));
      expect(made).toBeLessThanOrEqual(many.length + 1);
      // Text in pieces never splits a character made of two UTF-16 units.
      const text = "ab" + "😀".repeat(700) + "c";
      const pieces = [...textPieces(text)];
      expect(pieces.join("")).toBe(text);
      expect(pieces.length).toBeGreaterThan(1);
      for (const p of pieces) expect(p).toBe(new TextDecoder().decode(new TextEncoder().encode(p)));
    } finally {
      setExportLimits({ partBytes: undefined });
    }
  });

  it("does nothing without frames", async () => {
    const r = recorder("/tmp/out.txt");
    expect(await saveCl1000Log([], r.deps)).toBe(false);
    expect(r.chosen).toEqual([]);
  });

  it.each([
    ["a cancelled dialog is silent", null, undefined, []],
    ["a failing dialog is shown", new Error("no display"), undefined, ["Failed to save file: no display"]],
    [
      "a failing write is shown",
      "/ro/out.txt",
      "Permission denied (os error 13)",
      ["Failed to save file: Permission denied (os error 13)"],
    ],
  ] as const)("%s", async (_n, answer, writeFails, alerts) => {
    const r = recorder(answer as string | null | Error, writeFails);
    expect(await saveCl1000Log(frames, r.deps)).toBe(false);
    expect(r.written.size).toBe(0);
    expect(r.alerts).toEqual(alerts);
  });
});

describe("saveTransferData", () => {
  it("writes the payload unchanged under the Binary Data filter", async () => {
    const r = recorder("/tmp/t.bin");
    const payload = new Uint8Array([0, 0xff, 0x36, 0x7f]);
    const session: TransferSession = {
      startIndex: 0,
      endIndex: 3,
      txId: 0x7e0,
      rxId: 0x7e8,
      direction: "download",
      transferDataIndices: [1],
    };
    expect(await saveTransferData(payload, session, { sourceName: null, metadata: null }, r.deps)).toBe(true);
    expect(r.chosen[0]).toEqual({
      title: "Save Transfer Data",
      name: "transfer_download_2025-06-01T08-15-30.bin",
      filters: [{ name: "Binary Data", extensions: ["bin"] }],
    });
    expect(Array.from(r.written.get("/tmp/t.bin") as Uint8Array)).toEqual([0, 0xff, 0x36, 0x7f]);
  });

  it("shows a failed write", async () => {
    const r = recorder("/tmp/t.bin", "disk full");
    const session: TransferSession = {
      startIndex: 0,
      endIndex: 0,
      txId: 1,
      rxId: 2,
      direction: "upload",
      transferDataIndices: [],
    };
    expect(await saveTransferData(new Uint8Array([1]), session, { sourceName: null, metadata: null }, r.deps)).toBe(
      false,
    );
    expect(r.alerts).toEqual(["Failed to save file: disk full"]);
  });
});

describe("saveQualityTestFile", () => {
  it.each([
    ["csv", "Quality Test (CSV)", "quality-test-2025-06-01T08-15-30-123Z.csv", { name: "CSV", extensions: ["csv"] }],
    [
      "json",
      "Quality Test (JSON)",
      "quality-test-2025-06-01T08-15-30-123Z.json",
      { name: "JSON", extensions: ["json"] },
    ],
  ] as const)("%s: title, default name and filter, text written as given", async (format, title, name, filter) => {
    const r = recorder("/tmp/q");
    expect(await saveQualityTestFile("a;b\n1;2", format, r.deps)).toBe(true);
    expect(r.chosen).toEqual([{ title, name, filters: [filter] }]);
    expect(r.written.get("/tmp/q")).toBe("a;b\n1;2");
  });

  it.each([
    ["csv", "Failed to export CSV:"],
    ["json", "Failed to export JSON:"],
  ] as const)("%s: a failed write is logged and shown", async (format, prefix) => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const r = recorder("/tmp/q", "read-only");
    expect(await saveQualityTestFile("x", format, r.deps)).toBe(false);
    expect(log).toHaveBeenCalledWith(prefix, "read-only");
    expect(r.alerts).toEqual(["Failed to save file: read-only"]);
    log.mockRestore();
  });
});
