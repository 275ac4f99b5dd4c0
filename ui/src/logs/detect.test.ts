import { describe, expect, it } from "vitest";
import { decodeLogText, detectLogFormat } from "./detect";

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
  });

  it("tries Vorlix only within the first 500 characters", () => {
    expect(detectLogFormat(`#META,timestamp,x\n${"#".repeat(500)}\n#META,appInfo,y`)).toBe("cl1000");
  });
});
