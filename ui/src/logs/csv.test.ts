import { describe, expect, it } from "vitest";
import { cleanCsvLine, isCanCsv, parseHexDataField, parseSemicolonCsvLine, readCanCsv } from "./csv";

describe("cleanCsvLine and parseHexDataField", () => {
  it("drops a leading U+FEFF and surrounding blanks", () => {
    expect(cleanCsvLine("\uFEFF  7DF,02 \r")).toBe("7DF,02");
  });

  it.each<[string, number[], boolean, boolean]>([
    ["02 01 0C", [2, 1, 0x0c], false, false],
    ['"0x06 0x41 0X0c "', [6, 0x41, 0x0c], false, false],
    ["", [], false, false],
    ['""', [], false, false],
    ["020100", [2, 1, 0], false, false],
    ["0201 0", [2, 1, 0], true, false],
    ["020", [2], true, false],
    ["2", [2], true, false],
    ["0641G", [], true, true],
    ["06 zz 41", [6, 0x41], true, true],
    ["3G", [], true, true],
    ["0x", [], true, true],
  ])("%j gives %j (warning %s, invalid %s)", (field, bytes, warning, invalid) => {
    expect(parseHexDataField(field)).toEqual({ bytes, warning, invalid });
  });
});

describe("parseSemicolonCsvLine", () => {
  it("reads a data frame and drops the ASCII and Time columns", () => {
    expect(parseSemicolonCsvLine("7E8;0;0;3;06 41 0C;.A.;12:00:01", 5)).toEqual({
      timestamp_us: 5,
      id: 0x7e8,
      extended: false,
      dlc: 3,
      data: [6, 0x41, 0x0c],
    });
    expect(parseSemicolonCsvLine(" 0x18DB33F1 ; 1 ; 0 ; 2 ; 02 01 03 ", 0)).toEqual({
      timestamp_us: 0,
      id: 0x18db33f1,
      extended: true,
      dlc: 2,
      data: [2, 1],
    });
    expect(parseSemicolonCsvLine("7E8;0;0;0;", 0)).toEqual({
      timestamp_us: 0,
      id: 0x7e8,
      extended: false,
      dlc: 0,
      data: [],
    });
  });

  it.each([
    ["remote frame", "7E8;0;1;3;06 41 0C"],
    ["DLC 9", "7E8;0;0;9;06 41 0C"],
    ["fewer bytes than the DLC", "7E8;0;0;3;06 41"],
    ["a bad byte", "7E8;0;0;2;06 4G"],
    ["Ext 2", "7E8;2;0;3;06 41 0C"],
    ["11-bit id above 0x7FF", "800;0;0;0;"],
    ["29-bit id above 0x1FFFFFFF", "20000000;1;0;0;"],
    ["9 id digits", "000000001;1;0;0;"],
    ["4 fields", "7E8;0;0;3"],
  ])("rejects %s", (_, line) => {
    expect(parseSemicolonCsvLine(line, 0)).toBeUndefined();
  });
});

describe("isCanCsv", () => {
  it.each([
    ["id,data\n", true],
    [" ID , Data Bytes ", true],
    ["Id,the data", true],
    ["CAN ID;Ext;RTR;DLC;Msg;ASCII;Time", true],
    ["can id ; ext;rtr ; dlc;msg;ascii ; time", true],
    ["7DF,02 01 0C\n0x7E8, 0x06 0x41 0x0C", true],
    ["7DF,\n7E8,06", true],
    ["7DF,02 01 0C", false],
    ["7DF,hello\n7E8,world", false],
    ["time,id\n1,2", false],
    ["\n\n\n\n\n\n\n\n\n\nid,data", false],
    ["(0.1) can0 7DF#02", false],
    ["", false],
  ])("%j → %s", (text, expected) => {
    expect(isCanCsv(text)).toBe(expected);
  });
});

describe("readCanCsv", () => {
  it("reads a minimal CSV with synthetic times 1 ms apart, whatever the file says", async () => {
    const text =
      "\uFEFFid,data\r\n7DF,02 01 0C\r\n\r\n0x7E8, 0x06 0x41 0x0C\r\n7E8,0641G\r\nno comma\r\nzz,01\r\n18DB33F1,\r\n7E8,020\r\n";
    const r = await readCanCsv(text);
    expect(r.frames).toEqual([
      { timestamp_us: 0, id: 0x7df, extended: false, dlc: 3, data: [2, 1, 0x0c] },
      { timestamp_us: 1000, id: 0x7e8, extended: false, dlc: 3, data: [6, 0x41, 0x0c] },
      { timestamp_us: 2000, id: 0x18db33f1, extended: true, dlc: 0, data: [] },
      { timestamp_us: 3000, id: 0x7e8, extended: false, dlc: 1, data: [2] },
    ]);
    // An odd digit count keeps its frame and warns; a character that is not hex drops the line.
    expect(r.warnings).toBe(4);
    expect(r.warningLines).toEqual([5, 6, 7, 9]);
    expect(r.metadata).toEqual({ frameCount: 4, syntheticTimestamps: true, sourceFormat: "csv" });
  });

  it.each([
    ["an id with a letter after its digits", "0000021Q,01 02"],
    ["an id with a letter inside", "7G8,01 02"],
    ["an id that is only a prefix", "0x,01 02"],
    ["a data byte with a letter after its digit", "7E8,3G 02"],
    ["a data byte that is not hex", "7E8,01 zz"],
  ])("skips and reports a line with %s", async (_, line) => {
    const r = await readCanCsv(["id,data", "7E0,AA", line, "7E0,BB"].join("\n"));
    expect(r.frames.map((f) => [f.id, f.data])).toEqual([
      [0x7e0, [0xaa]],
      [0x7e0, [0xbb]],
    ]);
    expect(r.warningLines).toEqual([3]);
  });

  it("reads a semicolon CSV from the line after its header", async () => {
    const text = [
      "Exported by a tool",
      "CAN ID;Ext;RTR;DLC;Msg;ASCII;Time",
      "7E8;0;0;3;06 41 0C;.A.;12:00:01",
      "7E8;0;1;3;06 41 0C;.A.;12:00:02",
      "",
      "18DB33F1;1;0;2;02 01;..;12:00:03",
    ].join("\n");
    const r = await readCanCsv(text);
    expect(r.frames.map((f) => [f.timestamp_us, f.id, f.extended, f.data])).toEqual([
      [0, 0x7e8, false, [6, 0x41, 0x0c]],
      [1000, 0x18db33f1, true, [2, 1]],
    ]);
    expect(r.warningLines).toEqual([4]);
  });
});
