import { describe, expect, it } from "vitest";
import { isCandumpLog, readCandumpLog } from "./candump";
import { decodeLogText, detectLogFormat } from "./detect";
import { FrameColumns } from "./frameColumns";
import type { CanFrame } from "./textLog";
import { ASC2LOG, FIXTURES, SED, run } from "../testing/logFiles";
import { join } from "node:path";
import { getHeapStatistics, setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";

async function one(line: string) {
  return readCandumpLog(line);
}

describe("candump -L lines", () => {
  it.each<[string, Partial<CanFrame>]>([
    ["(1.5) can0 18DB33F1#0201", { timestamp_us: 1_500_000, id: 0x18db33f1, extended: true, dlc: 2, data: [2, 1] }],
    ["(0.1) can0 7DF#02010C", { timestamp_us: 100_000, id: 0x7df, extended: false, dlc: 3, data: [2, 1, 0x0c] }],
    ["(0.1) can0 0001#00", { id: 1, extended: true, data: [0] }],
    ["(0.1) can0 800#", { id: 0x800, extended: true, dlc: 0, data: [] }],
    ["(0.1) can0 7ff#aa", { id: 0x7ff, extended: false, data: [0xaa] }],
    [
      "(0.2) can1 123##3AABB",
      {
        timestamp_us: 200_000,
        id: 0x123,
        extended: false,
        is_fd: true,
        bitrate_switch: true,
        error_state_indicator: true,
        dlc: 2,
        data: [0xaa, 0xbb],
      },
    ],
    ["(0.2) can1 123##0", { is_fd: true, bitrate_switch: false, error_state_indicator: false, dlc: 0, data: [] }],
    ["(0.2) can1 123##2AA", { is_fd: true, bitrate_switch: false, error_state_indicator: true }],
    ["\t (1700000000.123456)\tvcan0   1#01  ", { timestamp_us: 1_700_000_000_123_456, id: 1 }],
    // Exact decimal rounding of the fraction beyond microseconds.
    ["(1700000000.1234565) c 1#", { timestamp_us: 1_700_000_000_123_457 }],
    ["(1700000000.1234564999) c 1#", { timestamp_us: 1_700_000_000_123_456 }],
    ["(0.9999995) c 1#", { timestamp_us: 1_000_000 }],
    ["(-0.5) c 1#", { timestamp_us: -500_000 }],
    ["(12345678901.5) c 1#", { timestamp_us: 12_345_678_901_500_000 }],
  ])("%j", async (line, expected) => {
    const r = await one(line);
    expect(r.warnings).toBe(0);
    expect(r.frames).toHaveLength(1);
    expect(r.frames[0]).toMatchObject(expected);
    if (!expected.is_fd) expect(r.frames[0]).not.toHaveProperty("is_fd");
  });

  it("keeps the frame of a line with an odd number of data digits and counts the line", async () => {
    const r = await one("(0.1) can0 7E8#0441C");
    expect(r.frames[0].data).toEqual([0x04, 0x41, 0x0c]);
    expect(r.warnings).toBe(1);
    expect(r.warningLines).toEqual([1]);
  });

  it.each([
    "(0.3) can0 123#R",
    "(0.3) can0 123#1122 R",
    "(0.3) can0 123#11 22",
    "(0.3) can0 123##",
    "(0.3) can0 123##G00",
    "(0.3) can0 #00",
    "(0.3) can0 12G#00",
    "(.3) can0 123#00",
    "(3.) can0 123#00",
    "(3) can0 123#00",
    "0.3 can0 123#00",
    "(0.3)can0 123#00",
    "(0.3) can0123#00",
    "(0.3) can0 100000000#00",
    `(${"9".repeat(400)}.0) can0 123#00`,
    "123#00",
  ])("%j is malformed", async (line) => {
    const r = await one(line);
    expect(r.frames).toEqual([]);
    expect(r.warnings).toBe(1);
  });
});

describe("readCandumpLog", () => {
  it("skips blank and comment lines, keeps going past bad ones, and names the first frame's interface", async () => {
    const text = [
      "# candump",
      "",
      "garbage",
      "(1700000000.000000) can1 7DF#02010C",
      "(1700000000.5) can0 7E8#06",
      "bad again",
      "(1700000001.000000) can0 7E8#0641",
    ].join("\n");
    const r = await readCandumpLog(text);
    expect(r.frames.map((f) => f.timestamp_us)).toEqual([
      1_700_000_000_000_000, 1_700_000_000_500_000, 1_700_000_001_000_000,
    ]);
    expect(r.warnings).toBe(2);
    expect(r.warningLines).toEqual([3, 6]);
    expect(r.metadata).toEqual({
      interface: "can1",
      frameCount: 3,
      captureStart: new Date(1_700_000_000_000).toLocaleString(),
      captureEnd: new Date(1_700_000_001_000).toLocaleString(),
    });
  });

  it("leaves out capture times that are not wall-clock times, and both with one frame", async () => {
    expect((await readCandumpLog("(0.1) can0 1#\n(0.2) can0 1#")).metadata).toEqual({
      interface: "can0",
      frameCount: 2,
    });
    expect((await readCandumpLog("(1700000000.0) can0 1#")).metadata).toEqual({ interface: "can0", frameCount: 1 });
    expect((await readCandumpLog("")).metadata).toEqual({ frameCount: 0 });
  });

  it("puts the same frames into columns as into records", async () => {
    const text = [
      "(0.1) can0 7DF#02010C",
      "(0.2) can1 123##3AABB",
      "x",
      "(0.3) can0 18DB33F1#",
      "(0.4) can0 7E8#0441C",
    ].join("\n");
    const records = await readCandumpLog(text);
    const columns = new FrameColumns(1, 1);
    columns.push({ timestamp_us: 0, id: 9, extended: false, dlc: 1, data: [9] });
    const r = await readCandumpLog(text, undefined, { into: columns });
    expect(r.frames).toEqual([]);
    expect(r.metadata).toEqual(records.metadata);
    expect([r.warnings, r.warningLines]).toEqual([records.warnings, records.warningLines]);
    expect(columns.appendFramesTo([], 1)).toEqual(records.frames);
  });
});

describe("isCandumpLog", () => {
  it.each([
    ["(0.1) can0 7DF#02", true],
    ["# header\n\n(0.1) can0 7DF#02", true],
    ["x\n".repeat(9) + "(0.1) can0 7DF#02", true],
    ["x\n".repeat(10) + "(0.1) can0 7DF#02", false],
    ["# comment\n".repeat(10) + "(0.1) can0 7DF#02", false],
    ["(0.1) can0 7DF#02 R", false],
    ["", false],
  ])("%j → %s", (text, expected) => {
    expect(isCandumpLog(text)).toBe(expected);
  });

  it("sends a candump log behind 10 comment lines to the CL1000 reader", () => {
    expect(detectLogFormat("# comment\n".repeat(10) + "(0.1) can0 7DF#02")).toBe("cl1000");
  });
});

describe.skipIf(!ASC2LOG || !SED)("candump logs written by can-utils' asc2log", () => {
  // asc2log takes the ASC file's date only under a locale it can set; without
  // one it starts at the current time, so only differences of times are compared.
  const raw = () => run(ASC2LOG!, ["-I", join(FIXTURES, "capture.asc")], "").toString("utf8");

  it("are not candump -L logs while their lines end in a direction mark", async () => {
    const text = raw();
    expect(text).toMatch(/ [RT]\n/);
    expect(isCandumpLog(text)).toBe(false);
    const r = await readCandumpLog(text);
    expect(r.frames).toEqual([]);
    expect(r.warnings).toBe(9);
  });

  it("read fully once sed removes the marks; the remote frame is the one line skipped", async () => {
    const text = run(SED!, ["s/ [RT]$//"], raw()).toString("utf8");
    expect(isCandumpLog(text)).toBe(true);
    const r = await readCandumpLog(text);
    expect(r.warnings).toBe(1);
    expect(r.warningLines).toEqual([7]);
    const t0 = r.frames[0].timestamp_us;
    const rows = r.frames.map((f) => ({ ...f, timestamp_us: f.timestamp_us - t0 }));
    expect(rows).toEqual([
      { timestamp_us: 0, id: 0x7df, extended: false, dlc: 8, data: [2, 1, 0x0c, 0, 0, 0, 0, 0] },
      { timestamp_us: 50_000, id: 0x7e8, extended: false, dlc: 8, data: [4, 0x41, 0x0c, 0x2e, 0xe0, 0, 0, 0] },
      { timestamp_us: 100_000, id: 0x7e0, extended: false, dlc: 8, data: [3, 0x22, 0xf1, 0x90, 0, 0, 0, 0] },
      {
        timestamp_us: 150_000,
        id: 0x7e8,
        extended: false,
        dlc: 8,
        data: [0x10, 0x14, 0x62, 0xf1, 0x90, 0x57, 0x42, 0x41],
      },
      { timestamp_us: 200_000, id: 0x18db33f1, extended: true, dlc: 2, data: [2, 1] },
      { timestamp_us: 250_000, id: 0x123, extended: false, dlc: 0, data: [] },
      {
        timestamp_us: 350_000,
        id: 0x18daf110,
        extended: true,
        is_fd: true,
        bitrate_switch: true,
        error_state_indicator: false,
        dlc: 12,
        data: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12],
      },
      {
        timestamp_us: 400_000,
        id: 0x321,
        extended: false,
        is_fd: true,
        bitrate_switch: false,
        error_state_indicator: true,
        dlc: 2,
        data: [0xaa, 0xbb],
      },
    ]);
    expect(r.metadata?.interface).toBe("can0");
    expect(r.metadata?.frameCount).toBe(8);
  });
});

describe("reading a file's bytes", () => {
  const enc = (text: string) => new TextEncoder().encode(text);
  const join = (...parts: Array<string | number[]>) => {
    const chunks = parts.map((p) => (typeof p === "string" ? enc(p) : new Uint8Array(p)));
    const out = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
    let at = 0;
    for (const c of chunks) {
      out.set(c, at);
      at += c.length;
    }
    return out;
  };
  // Every case reads from the bytes exactly as from the decoded text.
  const cases: Array<[string, Uint8Array]> = [
    [
      "plain lines, CRLF, comments, a bad line",
      enc("# x\r\n(0.1) can0 7DF#02010C\r\n\r\nbad\r\n(0.2) can1 123##3AABB\r\n(0.3) c 7E8#0441C"),
    ],
    ["a byte-order mark", enc("\uFEFF(1700000000.5) can0 7DF#02\n(1700000001.5) can0 7E8#03")],
    [
      "blanks outside ASCII between and around fields",
      enc("\u00A0(0.1)\u00A0can0\u3000\u2003123#01\u2028\n\u205F# note\n\u1680\n(0.2) can0 1#\uFEFF"),
    ],
    ["an interface name outside ASCII", enc("(0.1) cän0 7DF#02\n(0.2) can1 7E8#03")],
    ["a blank outside ASCII inside a raw name", enc("(0.1) can0 1#\n(0.2) ca\u00A0n1 7E8#03\n(0.3) ca\u00A0 7E8#03")],
    [
      "invalid UTF-8",
      join(
        "(0.1) c",
        [0xc3],
        "n0 1#00\n(0.2)",
        [0xa0],
        "can0 1#\n(0.3) can0",
        [0xe2, 0x80],
        " 1#\n(0.4) can0 1#0",
        [0xc2, 0x85],
      ),
    ],
    ["a line of a C1 control", join("(0.1) can0 1#01", [0xc2, 0x85], "\n(0.2) can0", [0xc2, 0x85], "x 2#")],
    ["negative and huge times", enc("(-0.5) c 1#\n(12345678901.5) c 1#\n(0.9999995) c 1#")],
    ["no frame at all", enc("")],
  ];

  it.each(cases)("%s", async (_name, bytes) => {
    const text = decodeLogText(bytes);
    for (const into of [undefined, () => new FrameColumns(1, 1)]) {
      const a = into?.();
      const b = into?.();
      const fromBytes = await readCandumpLog(bytes, undefined, a && { into: a });
      const fromText = await readCandumpLog(text, undefined, b && { into: b });
      expect(fromBytes).toEqual({ ...fromText, ...(a ? { columns: a } : {}) });
      if (a && b) expect(a.appendFramesTo([])).toEqual(b.appendFramesTo([]));
    }
  });

  it("report the same progress and malformed lines across chunks", async () => {
    const lines = Array.from(
      { length: 25_003 },
      (_, i) => `(${i}.5) can0 ${(i % 0x800).toString(16)}#${(i & 0xff).toString(16).padStart(2, "0")}`,
    );
    for (const k of [0, 9_999, 10_000, 20_001, 25_002]) lines[k] = k % 2 ? `(${k}.5)\u00A0cän${k} 1#0` : "bad";
    const bytes = enc(lines.join("\n"));
    const progress: Array<Array<[number, number]>> = [[], []];
    const fromBytes = await readCandumpLog(bytes, (p, n) => progress[0].push([p, n]));
    const fromText = await readCandumpLog(lines.join("\n"), (p, n) => progress[1].push([p, n]));
    expect(fromBytes).toEqual(fromText);
    expect(fromBytes.warningLines).toEqual([1, 10_000, 10_001, 20_002, 25_003]);
    expect(progress[0]).toEqual(progress[1]);
  });
});

describe("chunk boundaries", () => {
  it("number the malformed lines and keep frame order across chunks", async () => {
    const bad = new Set([1, 10_000, 10_001, 20_000, 20_001, 25_000]);
    const lines = Array.from({ length: 25_000 }, (_, i) =>
      bad.has(i + 1) ? "oops" : `(${i}.000001) can0 123#${(i & 0xff).toString(16).padStart(2, "0")}`,
    );
    for (const text of [lines.join("\n"), lines.join("\r\n") + "\r\n"]) {
      const r = await readCandumpLog(text);
      expect(r.warnings).toBe(6);
      expect(r.warningLines).toEqual([1, 10_000, 10_001, 20_000, 20_001]);
      expect(r.frames).toHaveLength(25_000 - 6);
      expect(r.frames.every((f, k) => k === 0 || f.timestamp_us > r.frames[k - 1].timestamp_us)).toBe(true);
    }
  });
});

describe("a million-line log", () => {
  it("reports progress once every 10,000 lines and yields between chunks", async () => {
    const lines = 1_000_000;
    const text =
      "(1700000000.000100) can0 7E8#0102030405060708\n".repeat(lines - 1) + "(1700000000.000200) can0 7E8#01";
    const reports: Array<[number, number]> = [];
    let ticks = 0;
    let running = true;
    const tick = () => {
      ticks++;
      if (running) setImmediate(tick);
    };
    setImmediate(tick);
    const columns = new FrameColumns(lines);
    const r = await readCandumpLog(text, (p, n) => reports.push([p, n]), { into: columns });
    running = false;
    expect(r.warnings).toBe(0);
    expect(columns.length).toBe(lines);
    expect(reports).toHaveLength(Math.ceil(lines / 10_000));
    expect(reports[0]).toEqual([1, 10_000]);
    expect(reports[reports.length - 1]).toEqual([100, lines]);
    expect(ticks).toBeGreaterThanOrEqual(reports.length - 1);
  }, 60_000);
});

describe("memory after a read", () => {
  // A collector the test can call: V8's own, switched on for this process.
  setFlagsFromString("--expose-gc");
  const collect = runInNewContext("gc") as () => void;
  const heap = () => {
    collect();
    collect();
    return getHeapStatistics().used_heap_size;
  };
  /** About 12 MB of text: far more than anything a read may keep. */
  function bigLog(iface: string): string {
    const lines: string[] = [];
    for (let i = 0; i < 200_000; i++)
      lines.push(`(1700000000.${String(i).padStart(6, "0")}) ${iface} 7E8#0102030405060708`);
    return lines.join("\n");
  }

  it.each([
    ["a short interface name", "can0"],
    ["a long interface name", "vcan_gateway_front_left0"],
  ])("keeps none of the text alive once it returns: %s", async (_name, iface) => {
    const before = heap();
    let textLength = 0;
    const read = async () => {
      const text = bigLog(iface);
      textLength = text.length;
      // Columns keep their rows outside the heap: what the heap holds
      // afterwards is what the read kept of the text.
      return readCandumpLog(text, undefined, { into: new FrameColumns(16) });
    };
    const r = await read();
    expect(r.metadata?.interface).toBe(iface);
    expect(heap() - before).toBeLessThan(textLength / 4);
  });
});
