import { describe, expect, it } from "vitest";
import { LOG_HEAD_BYTES, decodeLogText, detectLogBytes, detectLogFormat, detectLogHead } from "./detect";

describe("decodeLogText", () => {
  it.each<[string, number[], string]>([
    ["UTF-8", [0x41, 0xc3, 0xa4], "Aä"],
    ["UTF-8 with its byte-order mark dropped", [0xef, 0xbb, 0xbf, 0x41], "A"],
    ["UTF-16LE by its mark", [0xff, 0xfe, 0x41, 0x00, 0xe4, 0x00], "Aä"],
    ["UTF-16BE by its mark", [0xfe, 0xff, 0x00, 0x41, 0x00, 0xe4], "Aä"],
    ["invalid UTF-8 as U+FFFD", [0x41, 0xff, 0x42], "A\uFFFDB"],
    ["a lone UTF-16 half byte as U+FFFD", [0xff, 0xfe, 0x41, 0x00, 0x42], "A\uFFFD"],
    ["nothing", [], ""],
  ])("%s", (_, bytes, text) => {
    expect(decodeLogText(new Uint8Array(bytes))).toBe(text);
    expect(decodeLogText(new Uint8Array(bytes).buffer)).toBe(text);
  });
});

describe("detectLogFormat", () => {
  it.each([
    ["#META,appInfo,x\nTime,ID,D0\n7DF,01", "vorlix"],
    ["#META,adapterInfo,x", "vorlix"],
    ["#META,timestamp,x\n12:00:00.000,7E0,0322", "cl1000"],
    ["Time,ID,D0\n1,7DF,01", "columnar-csv"],
    ["id,data\n7DF,01\n", "can-csv"],
    ["CAN ID;Ext;RTR;DLC;Msg;ASCII;Time", "can-csv"],
    ["7DF,02 01 0C\n7E8,06 41 0C", "can-csv"],
    ["(0.1) can0 7DF#02", "candump"],
    ["# Logger type: X\nTimestamp;Type;ID;Data", "cl1000"],
    ["anything else", "cl1000"],
    ["", "cl1000"],
  ])("%j → %s", (text, format) => {
    expect(detectLogFormat(text)).toBe(format);
    expect(detectLogBytes(new TextEncoder().encode(text))).toBe(format);
  });

  it("tries Vorlix only within the first 500 characters", () => {
    expect(detectLogFormat(`#META,timestamp,x\n${"#".repeat(500)}\n#META,appInfo,y`)).toBe("cl1000");
  });
});

describe("detectLogBytes", () => {
  const enc = (text: string) => new TextEncoder().encode(text);
  const long = "x".repeat(5000);
  // The decision taken from the start of the file equals the one taken from the whole text.
  it.each([
    ["candump on line 10", "x\n".repeat(9) + "(0.1) can0 7DF#02"],
    ["candump on line 11", "x\n".repeat(10) + "(0.1) can0 7DF#02"],
    ["long lines before candump", `${long}\n`.repeat(9) + "(0.1) can0 7DF#02\n" + `${long}\n`.repeat(5)],
    ["a multi-byte character where the start is cut", "(0.1) can0 7DF#02\n" + "ä".repeat(3000)],
    [
      "Vorlix marks 500 characters apart",
      `#META,timestamp,x\n${"ä".repeat(480)}\n#META,appInfo,y\n` + "z\n".repeat(20),
    ],
    ["a CSV header on line 5", "a\nb\nc\nd\nTime,ID,D0\n1,7DF,01\n" + "e\n".repeat(20)],
    ["UTF-16 with its mark", "\uFEFF(0.1) can0 7DF#02"],
  ])("%s", (_name, text) => {
    const bytes = text.startsWith("\uFEFF")
      ? new Uint8Array([
          0xff,
          0xfe,
          ...new Uint8Array(new Uint16Array([...text.slice(1)].map((c) => c.charCodeAt(0))).buffer),
        ])
      : enc(text);
    expect(detectLogBytes(bytes)).toBe(detectLogFormat(decodeLogText(bytes)));
  });
});

describe("a bounded look at the start", () => {
  const enc = (text: string) => new TextEncoder().encode(text);

  it("decides from the first LOG_HEAD_BYTES, never from the whole file", () => {
    // The whole text would say candump (line 2); its start is one endless line.
    const text = `${"x".repeat(LOG_HEAD_BYTES + 10)}\n(0.1) can0 7DF#02\n`;
    expect(detectLogFormat(text)).toBe("candump");
    expect(detectLogBytes(enc(text))).toBe("cl1000");
    expect(detectLogHead(enc(text))).toBeUndefined();
    const utf16 = new Uint8Array([
      0xff,
      0xfe,
      ...new Uint8Array(new Uint16Array([...text].map((c) => c.charCodeAt(0))).buffer),
    ]);
    expect(detectLogBytes(utf16)).toBe("cl1000");
  });

  it.each([
    ["(0.1) can0 7DF#02 R", "candump"],
    ["#META,appInfo,x", "vorlix"],
    ["id,data\n7DF,01\n", "can-csv"],
    ["# Logger type: X\n# HW rev: 1\nTimestamp;Type;ID;Data\n", "cl1000"],
    [`${"# note\n".repeat(2000)}  Timestamp;Type;ID;Data  \n`, "cl1000"],
    ["# Logger type: X\n01T000000050;0;7e8;04\n", undefined],
    ["date Sat Dec 20 11:30:00.000 am 2025\nbase hex  timestamps absolute\n", undefined],
    [`${"# note\n".repeat(10_000)}Timestamp;Type;ID;Data\n`, undefined],
    ["", undefined],
  ])("%j → %s", (text, format) => {
    expect(detectLogHead(enc(text))).toBe(format);
  });
});
