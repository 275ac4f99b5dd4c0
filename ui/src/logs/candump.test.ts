import { describe, expect, it } from "vitest";
import { CandumpReader, isCandumpLog, readCandumpLog } from "./candump";
import { MAX_LINE_BYTES } from "./textLog";
import { decodeLogText, detectLogFormat } from "./detect";
import { FrameColumns } from "./frameColumns";
import type { CanFrame } from "./textLog";
import { ASC2LOG, FIXTURES, PYTHON_CAN, run } from "../testing/logFiles";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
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
    // The direction python-can and asc2log write after the data.
    ["(1700000000.010000) can0 0CF00400#F07D7D001900F07D R", { id: 0x0cf00400, extended: true, dlc: 8 }],
    ["(0.1) can0 7DF#02010C T", { id: 0x7df, data: [2, 1, 0x0c] }],
    ["(0.1) can0 7DF#\tr\r", { id: 0x7df, dlc: 0, data: [] }],
    ["(0.1) can0 123##1AABB T", { is_fd: true, bitrate_switch: true, data: [0xaa, 0xbb] }],
    // Flags with FDF (bit 2) set, as newer can-utils write them.
    ["(0.1) can0 123##5AA", { is_fd: true, bitrate_switch: true, error_state_indicator: false, data: [0xaa] }],
    // The wire length code of an 8-byte classic frame is no data.
    ["(0.1) can0 123#1122334455667788_E", { dlc: 8, data: [0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88] }],
    ["(0.1) can0 123#0102030405060708", { dlc: 8 }],
    [`(0.1) can0 123##0${"ab".repeat(64)} R`, { is_fd: true, dlc: 64 }],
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
    "(0.3) can0 123#11 22",
    "(0.3) can0 123#1122 X",
    "(0.3) can0 123#1122R",
    "(0.3) can0 123#1122 R T",
    "(0.3) can0 123#RR",
    "(0.3) can0 123#R9",
    "(0.3) can0 123##1R",
    "(0.3) can0 123#11_E",
    "(0.3) can0 123##01122334455667788_E",
    // Longer than the kind allows: 9 bytes classic (also by an odd digit), 65 FD.
    "(0.3) can0 123#112233445566778899",
    "(0.3) can0 123#11223344556677889",
    `(0.3) can0 123##0${"00".repeat(65)}`,
    `(0.3) can0 123##0${"00".repeat(64)}1`,
    // An error frame: can-utils' error flag in the identifier (python-can writes it so).
    "(0.3) can0 20000080#0000000000000000",
    "(0.3) can0 20000080#",
    // A CAN XL frame: nothing a frame record holds.
    "(0.3) can0 0A123#01:00:00000000#0102",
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
    ["(0.1) can0 7DF#02 R", true],
    ["(0.1) can0 20000080#0000000000000000", true],
    [`(0.1) can0 7DF#${"00".repeat(3000)}`, false],
    ["", false],
  ])("%j → %s", (text, expected) => {
    expect(isCandumpLog(text)).toBe(expected);
  });

  it("sends a candump log behind 10 comment lines to the CL1000 reader", () => {
    expect(detectLogFormat("# comment\n".repeat(10) + "(0.1) can0 7DF#02")).toBe("cl1000");
  });
});

describe("remote frames", () => {
  it.each([
    ["(0.3) can0 123#R", { id: 0x123, extended: false }],
    ["(0.3) can0 7A1#r", { id: 0x7a1 }],
    ["(0.3) can0 123#R5 R", { id: 0x123 }],
    ["(0.3) can0 18DB33F1#R8_9 T", { id: 0x18db33f1, extended: true }],
  ])("%j gives the frame without data and counts the line", async (line, expected) => {
    const r = await one(line);
    expect(r.frames).toEqual([{ timestamp_us: 300_000, dlc: 0, data: [], extended: false, ...expected }]);
    expect([r.warnings, r.warningLines]).toEqual([1, [1]]);
  });
});

/** What python-can's own reader makes of a file, one entry a line. */
function pythonCanRead(path: string): Array<Record<string, unknown>> {
  const script = [
    "import can, json, sys",
    "out = []",
    "for m in can.CanutilsLogReader(sys.argv[1]):",
    "    out.append(dict(id=m.arbitration_id, ext=m.is_extended_id, remote=m.is_remote_frame,",
    "                    error=m.is_error_frame, fd=m.is_fd, brs=m.bitrate_switch, esi=m.error_state_indicator,",
    "                    data=list(m.data or b''), t=round(m.timestamp * 1e6)))",
    "print(json.dumps(out))",
  ].join("\n");
  return JSON.parse(run(PYTHON_CAN!, ["-c", script, path], "").toString("utf8"));
}

describe.skipIf(!PYTHON_CAN)("candump logs written by python-can's CanutilsLogWriter", () => {
  // Received and sent frames of every kind the writer knows, from python-can itself.
  const write = [
    "import can, sys",
    "M = can.Message",
    "msgs = [",
    "  M(timestamp=1700000000.01, arbitration_id=0x0CF00400, data=bytes.fromhex('F07D7D001900F07D')),",
    "  M(timestamp=1700000000.02, arbitration_id=0x7DF, is_extended_id=False, data=b'\\x02\\x01\\x0c', is_rx=False),",
    "  M(timestamp=1700000000.03, arbitration_id=0x7E8, is_extended_id=False, data=b''),",
    "  M(timestamp=1700000000.04, arbitration_id=0x123, is_extended_id=False, is_remote_frame=True, dlc=4),",
    "  M(timestamp=1700000000.05, is_error_frame=True),",
    "  M(timestamp=1700000000.06, arbitration_id=0x18DAF110, is_fd=True, bitrate_switch=True, data=bytes(range(12))),",
    "  M(timestamp=1700000000.07, arbitration_id=0x321, is_extended_id=False, is_fd=True,",
    "    error_state_indicator=True, data=bytes(range(64)), is_rx=False),",
    "]",
    "w = can.CanutilsLogWriter(sys.argv[1], channel='vcan1')",
    "for m in msgs: w.on_message_received(m)",
    "w.stop()",
  ].join("\n");

  it("reads every frame python-can reads back, and counts the lines a frame record cannot hold", async () => {
    const dir = mkdtempSync(join(tmpdir(), "qv-candump-"));
    try {
      const path = join(dir, "python-can.log");
      run(PYTHON_CAN!, ["-c", write, path], "");
      const text = readFileSync(path, "utf8");
      // The writer's own form, direction marks and all.
      expect(text).toContain("(1700000000.010000) vcan1 0CF00400#F07D7D001900F07D R\n");
      expect(text).toContain(" 7DF#02010C T\n");
      expect(isCandumpLog(text)).toBe(true);
      const r = await readCandumpLog(new Uint8Array(readFileSync(path)));
      const theirs = pythonCanRead(path);
      const kept = theirs.filter((m) => !m.error);
      expect(
        r.frames.map((f) => ({
          id: f.id,
          ext: f.extended,
          fd: f.is_fd === true,
          brs: f.bitrate_switch === true,
          esi: f.error_state_indicator === true,
          data: f.data,
          t: f.timestamp_us,
        })),
      ).toEqual(kept.map((m) => ({ id: m.id, ext: m.ext, fd: m.fd, brs: m.brs, esi: m.esi, data: m.data, t: m.t })));
      // The remote frame (line 4) is kept without its remote flag, the error frame (line 5) is not a frame.
      expect(theirs.map((m) => [m.remote, m.error])[3]).toEqual([true, false]);
      expect([r.warnings, r.warningLines]).toEqual([2, [4, 5]]);
      expect(r.metadata?.interface).toBe("vcan1");
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe.skipIf(!ASC2LOG)("candump logs written by can-utils' asc2log", () => {
  // asc2log takes the ASC file's date only under a locale it can set; without
  // one it starts at the current time, so only differences of times are compared.
  const raw = () => run(ASC2LOG!, ["-I", join(FIXTURES, "capture.asc")], "").toString("utf8");

  it("reads direction marks, keeps remote frames without data and counts them and error frames", async () => {
    const text = raw();
    expect(text).toMatch(/ [RT]\n/);
    expect(text).toMatch(/ 20000080#0000000000000000\n/);
    expect(isCandumpLog(text)).toBe(true);
    const r = await readCandumpLog(text);
    // Lines 7 and 8 are remote frames (asc2log writes the asked length as R5), line 9 an error frame.
    expect(r.warnings).toBe(3);
    expect(r.warningLines).toEqual([7, 8, 9]);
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
      { timestamp_us: 300_000, id: 0x456, extended: false, dlc: 0, data: [] },
      { timestamp_us: 310_000, id: 0x456, extended: false, dlc: 0, data: [] },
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
      {
        // asc2log writes this frame's flags as 2 (ESI alone).
        timestamp_us: 410_000,
        id: 0x322,
        extended: false,
        is_fd: true,
        bitrate_switch: false,
        error_state_indicator: true,
        dlc: 64,
        data: Array.from({ length: 64 }, (_, i) => i),
      },
    ]);
    expect(r.metadata?.interface).toBe("can0");
    expect(r.metadata?.frameCount).toBe(11);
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

describe("lines in the form most writers give, read from bytes", () => {
  // The byte reader takes a shorter road for the usual form of a line; the
  // text reader never does. Lines on both sides of every edge of that form,
  // mixed at random, must read the same both ways and in any pieces.
  const times = [
    "(1700000000.001056)",
    "(0.000000)",
    "(9000000000.999999)",
    "(9000000001.000000)",
    "(1.12345)",
    "(1.1234565)",
    "(-1.000000)",
    "(.000001)",
    "(1.)",
    "(00001.000001)",
    "(1.00000a)",
    "(1,000000)",
  ];
  const gaps = [" ", "  ", "\t", "", "\u00a0"];
  const names = [
    "can0",
    "vcan10",
    "c",
    "can\u007f",
    "ca\u0001n",
    "cän0",
    "",
    "n".repeat(MAX_LINE_BYTES - 60),
    "n".repeat(MAX_LINE_BYTES),
  ];
  const ids = [
    "7DF",
    "7ff",
    "800",
    "1",
    "0001",
    "1FFFFFFF",
    "20000000",
    "20000080",
    "FFFFFFFF",
    "000000123",
    "100000000",
    "18DAF110",
    "g1",
    "",
  ];
  const bodies = [
    "#",
    "#0102030405060708",
    "#0102030405060708_E",
    "#010203040506070809",
    "#0",
    "#ABCDEF",
    "#abcdef",
    "#R",
    "#r3",
    "#R8_9",
    "##1",
    "##3" + "11".repeat(64),
    "##0" + "11".repeat(65),
    "##G00",
    "##",
    "#0102X",
    "#0102 ",
  ];
  const ends = ["", " R", " t", " T", " r", " X", "  R", " R ", "\r", " R\r", " RT"];
  const seeded = (seed: number) => () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) / 4294967296;
  };

  it("read the same from bytes, in pieces and as text", async () => {
    const rnd = seeded(0x2545f491);
    const pick = <T>(list: readonly T[]) => (rnd() < 0.5 ? list[0] : list[Math.floor(rnd() * list.length)]);
    const lines: string[] = [];
    for (let i = 0; i < 3000; i++)
      lines.push(`${pick(times)}${pick(gaps)}${pick(names)}${pick(gaps)}${pick(ids)}${pick(bodies)}${pick(ends)}`);
    for (const last of ["", "\n"]) {
      const text = lines.join("\n") + last;
      const bytes = new TextEncoder().encode(text);
      const a = new FrameColumns(1, 1);
      const b = new FrameColumns(1, 1);
      const fromBytes = await readCandumpLog(bytes, undefined, { into: a });
      const fromText = await readCandumpLog(text, undefined, { into: b });
      expect({ ...fromBytes, columns: undefined }).toEqual({ ...fromText, columns: undefined });
      expect(a.appendFramesTo([])).toEqual(b.appendFramesTo([]));
      // Both kinds of line are there in numbers.
      expect(a.length).toBeGreaterThan(500);
      expect(fromText.warnings).toBeGreaterThan(500);
      for (const size of [13, 4096, 65_536]) {
        const c = new FrameColumns(1, 1);
        const reader = new CandumpReader(c);
        for (let at = 0; at < bytes.length; at += size) reader.push(bytes.subarray(at, at + size));
        reader.end();
        expect(c.appendFramesTo([])).toEqual(b.appendFramesTo([]));
        expect([reader.bad.count, reader.bad.lines, reader.iface]).toEqual([
          fromText.warnings,
          fromText.warningLines,
          fromText.metadata?.interface,
        ]);
      }
    }
  });
});

describe("a file read in pieces", () => {
  const enc = (text: string) => new TextEncoder().encode(text);
  async function whole(bytes: Uint8Array) {
    const columns = new FrameColumns(1, 1);
    const r = await readCandumpLog(bytes, undefined, { into: columns });
    return {
      rows: columns.appendFramesTo([]),
      warnings: r.warnings,
      lines: r.warningLines,
      iface: r.metadata?.interface,
    };
  }
  function inPieces(bytes: Uint8Array, size: number) {
    const columns = new FrameColumns(1, 1);
    const reader = new CandumpReader(columns);
    for (let at = 0; at < bytes.length; at += size) reader.push(bytes.subarray(at, at + size));
    reader.end();
    return {
      rows: columns.appendFramesTo([]),
      warnings: reader.bad.count,
      lines: reader.bad.lines,
      iface: reader.iface,
    };
  }

  it("reads as the file read whole, wherever the pieces end", async () => {
    const bytes = enc(
      [
        "# candump",
        "bad",
        "(0.1) cän0 7DF#02010C R",
        "(0.2) can1 123##3AABB\r",
        "\u00A0(0.3)\u00A0can0 7E8#0441C",
        "(0.4) can0 123#R5 T",
        "",
        "(0.5) can0 20000080#0000000000000000",
        `(0.6) can0 123#${"00".repeat(9)}`,
        "(0.7) can0 18DB33F1#1122334455667788_E",
        "(0.8) can0 7E8#01",
      ].join("\n"),
    );
    const expected = await whole(bytes);
    expect(expected.rows).toHaveLength(6);
    expect(expected.warnings).toBe(5);
    expect(expected.iface).toBe("cän0");
    for (const size of [1, 2, 3, 7, 16, 64, bytes.length]) expect(inPieces(bytes, size)).toEqual(expected);
    // A final line feed is one more, empty, line.
    const ended = new Uint8Array([...bytes, 0x0a]);
    for (const size of [1, 5, ended.length]) expect(inPieces(ended, size)).toEqual(await whole(ended));
  });

  it("counts a line longer than any frame line, however long, and keeps none of it", async () => {
    const line = new Uint8Array(8 << 20).fill(0x41);
    line.set(enc("(0.1) can0 7DF#"));
    const bytes = new Uint8Array([...enc("(0.0) can0 1#01\n"), ...line, ...enc("\n(0.2) can0 7E8#02\n")]);
    for (const read of [() => inPieces(bytes, 65_536), () => whole(bytes)]) {
      const r = await read();
      expect(r.rows.map((f) => f.id)).toEqual([1, 0x7e8]);
      expect([r.warnings, r.lines]).toEqual([1, [2]]);
    }
    // The form itself within the bound: a long interface name is read.
    const named = `(0.1) ${"n".repeat(MAX_LINE_BYTES - 40)} 7DF#02`;
    expect((await whole(enc(named))).rows).toHaveLength(1);
    expect((await whole(enc(`(0.1) ${"n".repeat(MAX_LINE_BYTES)} 7DF#02`))).warnings).toBe(1);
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
  });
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
