import { describe, expect, it } from "vitest";
import { isColumnarCanCsv, mapColumnarHeader, readColumnarCanCsv } from "./columnar";

describe("isColumnarCanCsv", () => {
  it.each([
    ["Time,ID,Ext,DLC,D0,D1,D2", true],
    ["timestamp, id, len, data 0, data 1", true],
    ["Time;ID;Byte0", true],
    ["CAN ID,D0,D1", true],
    ["\n\n\n\nTime,ID,D0", true],
    ["\n\n\n\n\nTime,ID,D0", false],
    ["Time,ID,D2,D3", false],
    ["Time,IDX,D0", false],
    ["D0,ID", false],
    ["id,data", false],
  ])("%j → %s", (text, expected) => {
    expect(isColumnarCanCsv(text)).toBe(expected);
  });
});

describe("mapColumnarHeader", () => {
  it.each([
    ["Time,ID,Ext,DLC,D0,D1,D2", { timestamp: 0, id: 1, extended: 2, dlc: 3, dataStart: 4, dataEnd: 7 }],
    [
      " Time Stamp , Id , Extended , Length , Data 0 , Data1 , Byte 2 ",
      { timestamp: 0, id: 1, extended: 2, dlc: 3, dataStart: 4, dataEnd: 7 },
    ],
    ["ID,D0,Note,D1", { timestamp: -1, id: 0, extended: -1, dlc: -1, dataStart: 1, dataEnd: 4 }],
    ["time,id,timestamp,len,dlc,d0", { timestamp: 2, id: 1, extended: -1, dlc: 4, dataStart: 5, dataEnd: 6 }],
  ])("%j", (header, layout) => {
    expect(mapColumnarHeader(header)).toEqual(layout);
  });

  it.each(["CAN ID,D0,D1", "Time,ID,DLC", "data 0"])("%j is unusable", (header) => {
    expect(mapColumnarHeader(header)).toBeUndefined();
  });
});

const HEADER = "Time,ID,Ext,DLC,D0,D1,D2";

describe("readColumnarCanCsv", () => {
  it.each([
    ["seconds", "1700000000.25", 1_700_000_000_250_000],
    ["milliseconds", "1700000000250.5", 1_700_000_000_250_500],
    ["microseconds", "1700000000250000", 1_700_000_000_250_000],
    ["small values as microseconds", "0.002", 0],
    ["small values as microseconds", "1000000", 1_000_000],
  ])("guesses %s from the first positive time", async (_, time, us) => {
    const r = await readColumnarCanCsv(`${HEADER}\n${time},7E8,0,3,06,41,0C`);
    expect(r.frames[0].timestamp_us).toBe(us);
  });

  it("decides the unit from the median of the first rows' positive times, not from one row", async () => {
    const rows = ["0,1,0,0", "-5,1,0,0", "1700000001,1,0,0"];
    const r = await readColumnarCanCsv(`Time,ID,DLC,D0\n${rows.join("\n")}`);
    expect(r.frames.map((f) => f.timestamp_us)).toEqual([0, -5_000_000, 1_700_000_001_000_000]);
    const late = ["1,1,0,0", ...Array.from({ length: 19 }, () => "0,1,0,0")].reverse().join("\n");
    expect((await readColumnarCanCsv(`Time,ID,DLC,D0\n${late}`)).frames[19].timestamp_us).toBe(1);
  });

  // A real log in seconds with one digit changed in one of its first rows: the
  // changed row may carry a wrong time, every other row keeps its own.
  const seconds = Array.from({ length: 8 }, (_, i) => `${1700000000 + i}.5,7E8,0,1,0${i}`);
  it.each([
    ["first row looks like milliseconds", 0, "7700000000000.5"],
    ["first row looks like microseconds", 0, "1700000000000000.5"],
    ["second row looks like milliseconds", 1, "1700000001000.5"],
    ["first row is small", 0, "1.5"],
  ])("keeps the unit when the %s", async (_, row, time) => {
    const rows = [...seconds];
    rows[row] = rows[row].replace(/^[^,]*/, time);
    const r = await readColumnarCanCsv([HEADER, ...rows].join("\n"));
    const times = r.frames.map((f) => f.timestamp_us);
    expect(times.filter((_, i) => i !== row)).toEqual(
      seconds.map((_, i) => (1_700_000_000 + i) * 1_000_000 + 500_000).filter((_, i) => i !== row),
    );
  });

  it.each([
    ["not a number", "n/a"],
    ["empty", ""],
    ["a number with text after it", "1700000000.1s"],
    ["a number with a changed character", "17000x0000.1"],
    ["too large to scale", "1e305"],
  ])("skips and reports a later row whose time is %s; the rows around it keep their times", async (_, time) => {
    const text = [HEADER, "1700000000.0,7E8,0,1,01", `${time},7E8,0,1,02`, "1700000000.2,7E8,0,1,03"].join("\n");
    const r = await readColumnarCanCsv(text);
    expect(r.frames.map((f) => [f.timestamp_us, f.data[0]])).toEqual([
      [1_700_000_000_000_000, 1],
      [1_700_000_000_200_000, 3],
    ]);
    expect(r.warningLines).toEqual([3]);
    expect(r.metadata?.syntheticTimestamps).toBe(false);
  });

  it("uses synthetic times for the whole file when its first data row has no time", async () => {
    const text = [HEADER, "n/a,7E8,0,1,01", "1700000000.1,7E8,0,1,02", "x,7E8,0,1,03"].join("\n");
    const r = await readColumnarCanCsv(text);
    expect(r.frames.map((f) => f.timestamp_us)).toEqual([0, 1000, 2000]);
    expect(r.warnings).toBe(0);
    expect(r.metadata).toEqual({ frameCount: 3, syntheticTimestamps: true, sourceFormat: "csv" });
  });

  it("lets the first row that gives a frame decide, not a malformed row before it", async () => {
    const text = [HEADER, "n/a,xyz,0,1,01", "1700000000.1,7E8,0,1,02"].join("\n");
    const r = await readColumnarCanCsv(text);
    expect(r.frames.map((f) => f.timestamp_us)).toEqual([1_700_000_000_100_000]);
    expect(r.warningLines).toEqual([2]);
  });

  it("keeps real times to the end and shows plausible capture times", async () => {
    const text = [HEADER, "1700000000.0,7E8,0,1,01", "1700000001.0,7E8,0,1,02"].join("\n");
    expect((await readColumnarCanCsv(text)).metadata).toEqual({
      frameCount: 2,
      syntheticTimestamps: false,
      sourceFormat: "csv",
      captureStart: new Date(1_700_000_000_000).toLocaleString(),
      captureEnd: new Date(1_700_000_001_000).toLocaleString(),
    });
  });

  it("reads ids, the extended column, the byte count and the data fields", async () => {
    const text = [
      "# exported",
      HEADER,
      "1,0x18DB33F1,true,2,02,01,FF",
      "2,7E8,yes,9,06,41,0C",
      "3,7E8,0,,06,,0C",
      "4,800,no,2,0x41,0C",
      "5,7E8,0,3,100,41,0C",
      "6,7E8",
      "7,,0,1,01",
      "8,xyz,0,1,01",
      "",
    ].join("\n");
    const r = await readColumnarCanCsv(text);
    expect(r.frames.map((f) => [f.id, f.extended, f.data])).toEqual([
      [0x18db33f1, true, [2, 1]],
      [0x7e8, true, [6, 0x41, 0x0c]],
      [0x7e8, false, [6]],
      [0x800, false, [0x41, 0x0c]],
      [0x7e8, false, [0x41, 0x0c]],
    ]);
    expect(r.frames.every((f) => f.dlc === f.data.length)).toBe(true);
    expect(r.warnings).toBe(3);
    expect(r.warningLines).toEqual([8, 9, 10]);
  });

  it.each([
    ["an id with a letter after its digits", "1,0000021Q,0,2,01,02"],
    ["an id with a letter inside", "1,7G8,0,2,01,02"],
    ["an id that is only a prefix", "1,0x,0,2,01,02"],
    ["a data byte with a letter after its digit", "1,7E8,0,2,3G,02"],
    ["a data byte with a blank inside", "1,7E8,0,2,0 1,02"],
    ["a data byte that is not a number", "1,7E8,0,2,zz,02"],
    ["a data byte that is only a prefix", "1,7E8,0,2,0x,02"],
  ])("skips and reports a row with %s", async (_, row) => {
    const r = await readColumnarCanCsv([HEADER, "0,7E0,0,1,AA", row, "2,7E0,0,1,BB"].join("\n"));
    expect(r.frames.map((f) => [f.id, f.data])).toEqual([
      [0x7e0, [0xaa]],
      [0x7e0, [0xbb]],
    ]);
    expect(r.warningLines).toEqual([3]);
  });

  it("gives no frames and no warnings for an unusable header", async () => {
    expect(await readColumnarCanCsv("CAN ID,D0,D1\n7E8,01,02")).toEqual({
      frames: [],
      metadata: { frameCount: 0, syntheticTimestamps: true, sourceFormat: "csv" },
      warnings: 0,
      warningLines: [],
    });
  });

  it("uses synthetic times without a time column", async () => {
    const r = await readColumnarCanCsv("ID,D0\n7E8,01\n7E9,02");
    expect(r.frames.map((f) => f.timestamp_us)).toEqual([0, 1000]);
    expect(r.metadata?.syntheticTimestamps).toBe(true);
  });
});
