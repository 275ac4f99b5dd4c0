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
    [" Time Stamp , Id , Extended , Length , Data 0 , Data1 , Byte 2 ", { timestamp: 0, id: 1, extended: 2, dlc: 3, dataStart: 4, dataEnd: 7 }],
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

  it("decides the unit from the first positive time in the 19 lines after the header", async () => {
    const rows = ["0,1,0,0", "-5,1,0,0", "n/a,1,0,0", "1700000001,1,0,0"];
    const r = await readColumnarCanCsv(`Time,ID,DLC,D0\n${rows.join("\n")}`);
    // 0 and -5 read with the seconds factor; "n/a" then switches to synthetic times.
    expect(r.frames.map((f) => f.timestamp_us)).toEqual([0, -5_000_000, 2000, 3000]);
    const late = ["1,1,0,0", ...Array.from({ length: 19 }, () => "0,1,0,0")].reverse().join("\n");
    expect((await readColumnarCanCsv(`Time,ID,DLC,D0\n${late}`)).frames[19].timestamp_us).toBe(1);
  });

  it("switches the rest of the file to synthetic times at the first time that is not a number", async () => {
    const text = [HEADER, "1700000000.0,7E8,0,1,01", "n/a,7E8,0,1,02", "1700000000.2,7E8,0,1,03"].join("\n");
    const r = await readColumnarCanCsv(text);
    expect(r.frames.map((f) => f.timestamp_us)).toEqual([1_700_000_000_000_000, 1000, 2000]);
    expect(r.metadata).toEqual({ frameCount: 3, syntheticTimestamps: true, sourceFormat: "csv" });
  });

  it("takes a time too large to scale as no time", async () => {
    const r = await readColumnarCanCsv([HEADER, "1700000000.0,7E8,0,1,01", "1e305,7E8,0,1,02"].join("\n"));
    expect(r.frames.map((f) => f.timestamp_us)).toEqual([1_700_000_000_000_000, 1000]);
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
      "4,800,no,2,zz,0x41,0C",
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
      [0x800, false, [0x41]],
      [0x7e8, false, [0x41, 0x0c]],
    ]);
    expect(r.frames.every((f) => f.dlc === f.data.length)).toBe(true);
    expect(r.warnings).toBe(3);
    expect(r.warningLines).toEqual([8, 9, 10]);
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
