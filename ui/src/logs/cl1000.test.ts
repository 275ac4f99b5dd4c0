import { describe, expect, it } from "vitest";
import {
  formatBitRate,
  formatCl1000Time,
  parseCl1000Line,
  readCl1000Log,
  readCl1000Metadata,
  writeCl1000Log,
} from "./cl1000";
import { decodeLogText } from "./detect";
import { FrameColumns } from "./frameColumns";
import type { CanFrame } from "./textLog";
import { fixtureBytes } from "../testing/logFiles";

describe("parseCl1000Line", () => {
  it.each([
    [
      "01T000000050;0;7e8;04410c2ee0000000",
      { timestamp_us: 50_000, id: 0x7e8, extended: false, data: [0x04, 0x41, 0x0c, 0x2e, 0xe0, 0, 0, 0] },
      false,
    ],
    [
      "02T000000000;1;18db33f1;0201",
      { timestamp_us: 86_400_000_000, id: 0x18db33f1, extended: true, data: [2, 1] },
      false,
    ],
    [
      "01010203004;0;123;",
      { timestamp_us: (3_600 + 2 * 60 + 3) * 1_000_000 + 4_000, id: 0x123, extended: false, data: [] },
      false,
    ],
    ["  01T000000001;1;7DF;AB;extra  ", { timestamp_us: 1_000, id: 0x7df, extended: true, data: [0xab] }, false],
    // Parts are not range-checked.
    [
      "01T996199999;0;1;00",
      { timestamp_us: (99 * 3_600_000 + 61 * 60_000 + 99_000 + 999) * 1000, id: 1, extended: false, data: [0] },
      false,
    ],
    // A day beyond 99 (the writer's output for long spans) reads back.
    ["101T000000000;0;1;", { timestamp_us: 100 * 86_400_000_000, id: 1, extended: false, data: [] }, false],
    // Data defects keep the frame and warn.
    ["01T000000000;0;7e8;04410", { timestamp_us: 0, id: 0x7e8, extended: false, data: [0x04, 0x41, 0x00] }, true],
    ["01T000000000;0;7e8;0G41", { timestamp_us: 0, id: 0x7e8, extended: false, data: [0x00, 0x41] }, true],
    ["01T000000000;0;7e8;G041", { timestamp_us: 0, id: 0x7e8, extended: false, data: [0x41] }, true],
  ])("%j gives a frame", (line, frame, warning) => {
    const r = parseCl1000Line(line);
    expect(r.warning).toBe(warning);
    expect(r.frame).toEqual({ ...frame, dlc: frame.data.length });
  });

  it.each([
    ["", false],
    ["# Logger type: x", false],
    ["Timestamp;Type;ID;Data", false],
    ["01T000000050;2;7e8;00", true],
    ["1T000000050;0;7e8;00", true],
    ["01T00000050;0;7e8;00", true],
    [" 01T000000050 ;0;7e8;00", true],
    ["01T000000050;0;7e8", true],
    ["01T000000050;0;xyz;00", true],
    ["01T000000050;0;100000000;00", true],
    [`${"9".repeat(400)}T000000000;0;1;00`, true],
  ])("%j gives no frame (warning %s)", (line, warning) => {
    expect(parseCl1000Line(line)).toEqual({ frame: undefined, warning });
  });
});

const HEADER = "# Logger type: X\nTimestamp;Type;ID;Data\n";

describe("readCl1000Log", () => {
  it("starts after the column line and counts bad lines after it only", async () => {
    const text =
      "01T000000000;0;1;00\n# Time: 20250101T000000\n" +
      HEADER +
      "01T000000000;0;7e8;01\n\nbad\n01T000000001;9;7e8;01\n01T000000002;0;7e8;0\n";
    const r = await readCl1000Log(text);
    expect(r.frames.map((f) => f.timestamp_us)).toEqual([0, 2000]);
    expect(r.warnings).toBe(3);
    expect(r.warningLines).toEqual([7, 8, 9]);
    expect(r.metadata).toBeUndefined();
  });

  it("reads nothing and warns about nothing without a column line", async () => {
    expect(await readCl1000Log("01T000000000;0;1;00\nrubbish\n")).toEqual({
      frames: [],
      warnings: 0,
      warningLines: [],
    });
  });

  it("reads the CRLF example log like its LF copy, into records or columns alike", async () => {
    const crlfText = decodeLogText(fixtureBytes("example.cl1000.log"));
    expect(crlfText).toContain("\r\n");
    const lfText = crlfText.replace(/\r\n/g, "\n");
    const a = await readCl1000Log(crlfText);
    const b = await readCl1000Log(lfText);
    expect(a).toEqual(b);
    expect(a.frames).toHaveLength(22);
    expect(a.warnings).toBe(0);
    expect(a.frames[21]).toEqual({
      timestamp_us: 1_050_000,
      id: 0x738,
      extended: false,
      dlc: 8,
      data: [6, 0xf2, 6, 2, 0x64, 0x32, 0x2a, 0],
    });
    expect(readCl1000Metadata(crlfText, 22)).toEqual(readCl1000Metadata(lfText, 22));

    const columns = new FrameColumns(4);
    const c = await readCl1000Log(crlfText, undefined, { into: columns });
    expect(c.frames).toEqual([]);
    expect(c.columns).toBe(columns);
    expect(columns.appendFramesTo([])).toEqual(a.frames);
  });
});

describe("readCl1000Metadata", () => {
  it("reads the example log's header", () => {
    const text = decodeLogText(fixtureBytes("example.cl1000.log"));
    expect(readCl1000Metadata(text, 22)).toEqual({
      type: "cl1000",
      frameCount: 22,
      loggerType: "CAN-Logger-App",
      hwRevision: "1.0",
      fwRevision: "1.0",
      loggerId: "demo0001",
      sessionNumber: "1",
      splitNumber: "1",
      captureTime: "2025-12-20 11:30:00",
      bitRate: "500 kbit/s",
      silentMode: "false",
      cyclicMode: "false",
    });
  });

  it.each([
    ["# Bit-rate: 250000", { bitRate: "250 kbit/s" }],
    ["#Bit-Rate:1250000", { bitRate: "1.25 Mbit/s" }],
    ["# Bit-rate: 800", { bitRate: "800 bit/s" }],
    ["# Bit-rate: fast", { bitRate: "fast" }],
    ["# Time: 20251220T113000", { captureTime: "2025-12-20 11:30:00" }],
    ["# Time: 2025-12-20", { captureTime: "2025-12-20" }],
    ["# Time:", {}],
    ["# Time:   ", {}],
    ['# Logger ID: " abc "', { loggerId: "abc" }],
    ['# Logger ID: ""', { loggerId: "" }],
    ["# Logger ID: a: b", { loggerId: "a: b" }],
    ["# Unknown key: 1", {}],
    ["  # HW rev: 2", {}],
    ["# HW rev: 1\n# HW rev: 2\r", { hwRevision: "2" }],
  ])("%j", (text, fields) => {
    expect(readCl1000Metadata(text, 0)).toEqual({ type: "cl1000", frameCount: 0, ...fields });
  });

  it("formats times and bit rates", () => {
    expect(formatCl1000Time("20251220T113000")).toBe("2025-12-20 11:30:00");
    expect(formatCl1000Time("20251220T1130")).toBe("20251220T1130");
    expect(formatBitRate("1000000")).toBe("1 Mbit/s");
    expect(formatBitRate("83333")).toBe("83.333 kbit/s");
  });
});

describe("writeCl1000Log", () => {
  const now = new Date(Date.UTC(2025, 11, 20, 11, 30, 5));

  it("writes the 17 header lines, then one line a frame, with no final line feed", () => {
    const text = writeCl1000Log([{ timestamp_us: 5, id: 0x7e8, extended: false, dlc: 2, data: [0x0a, 0xff] }], now);
    expect(text.split("\n")).toEqual([
      "# Logger type: CAN-Logger-App",
      "# HW rev: 1.0",
      "# FW rev: 1.0",
      "# Logger ID: app0001",
      "# Session No.: 1",
      "# Split No.: 1",
      "# Time: 20251220T113005",
      '# Value separator: ";"',
      "# Time format: 4",
      '# Time separator: ""',
      '# Time separator ms: ""',
      '# Date separator: ""',
      '# Time and date separator: "T"',
      "# Bit-rate: 500000",
      "# Silent mode: false",
      "# Cyclic mode: false",
      "Timestamp;Type;ID;Data",
      "01T000000000;0;7e8;0aff",
    ]);
    expect(writeCl1000Log([], now).endsWith("Timestamp;Type;ID;Data")).toBe(true);
  });

  it("writes times relative to the first frame in whole milliseconds", () => {
    const frames = [0, 1_500, 90_061_001_000, 8_640_000_000_000].map((t): CanFrame => ({
      timestamp_us: 1_000_000 + t,
      id: 0x18db33f1,
      extended: true,
      dlc: 0,
      data: [],
    }));
    const lines = writeCl1000Log(frames, now).split("\n").slice(17);
    expect(lines).toEqual([
      "01T000000000;1;18db33f1;",
      "01T000000001;1;18db33f1;",
      "02T010101001;1;18db33f1;",
      "101T000000000;1;18db33f1;",
    ]);
  });

  it("writes a frame earlier than the first at 0, where it stays readable", async () => {
    const frames: CanFrame[] = [
      { timestamp_us: 10_000, id: 1, extended: false, dlc: 1, data: [1] },
      { timestamp_us: 2_000, id: 2, extended: false, dlc: 1, data: [2] },
    ];
    const r = await readCl1000Log(writeCl1000Log(frames, now));
    expect(r.warnings).toBe(0);
    expect(r.frames.map((f) => [f.id, f.timestamp_us])).toEqual([
      [1, 0],
      [2, 0],
    ]);
  });
});
