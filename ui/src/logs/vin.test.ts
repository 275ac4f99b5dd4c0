import { describe, expect, it } from "vitest";
import { readCl1000Log } from "./cl1000";
import { decodeLogText } from "./detect";
import type { CanFrame } from "./textLog";
import { fixtureBytes } from "./testing";
import { detectVin, extractVin, vinFromResponse } from "./vin";

const ascii = (s: string) => [...s].map((c) => c.charCodeAt(0));

describe("extractVin", () => {
  it.each<[string, number[], string | undefined]>([
    ["a plain VIN", ascii("WVWZZZ1KZAW123456"), "WVWZZZ1KZAW123456"],
    ["lower case with separators", ascii("wvw-zzz1kz aw123456"), "WVWZZZ1KZAW123456"],
    // The label's N would join the run once the blank and colon are deleted.
    ["a label in front", ascii("VIN: WVWZZZ1KZAW123456"), "WVWZZZ1KZAW123456"],
    ["a label without a blank", ascii("VIN:WVWZZZ1KZAW123456"), "WVWZZZ1KZAW123456"],
    ["padding bytes around it", [0, 0xff, ...ascii("WBADP5555E1234567"), 0, 0x20], "WBADP5555E1234567"],
    ["a run of 18 (no exact run: first 17 of it)", ascii("1WVWZZZ1KZAW123456"), "1WVWZZZ1KZAW12345"],
    ["a non-VIN byte inside a run of 18", [...ascii("WVWZZZ1KZ"), 0x00, ...ascii("AW1234567")], "WVWZZZ1KZAW123456"],
    ["17 characters with an O", ascii("WVWZZZ1KZOW123456"), undefined],
    ["too short", ascii("WVWZZZ1KZAW12345"), undefined],
    ["nothing", [], undefined],
  ])("%s", (_, bytes, vin) => {
    expect(extractVin(bytes)).toBe(vin);
  });
});

describe("vinFromResponse", () => {
  const VIN = ascii("WVWZZZ1KZAW123456");
  it.each<[string, number[], string | undefined]>([
    ["UDS F190", [0x62, 0xf1, 0x90, ...VIN], "WVWZZZ1KZAW123456"],
    ["UDS F18E", [0x62, 0xf1, 0x8e, ...VIN], "WVWZZZ1KZAW123456"],
    ["UDS F110", [0x62, 0xf1, 0x10, ...VIN], "WVWZZZ1KZAW123456"],
    ["UDS F113", [0x62, 0xf1, 0x13, ...VIN], "WVWZZZ1KZAW123456"],
    ["another identifier", [0x62, 0xf1, 0x87, ...VIN], undefined],
    ["OBD-II service 09", [0x49, 0x02, 0x01, ...VIN], "WVWZZZ1KZAW123456"],
    ["OBD-II other info type", [0x49, 0x04, 0x01, ...VIN], undefined],
    ["a request", [0x22, 0xf1, 0x90], undefined],
    ["too short", [0x62, 0xf1], undefined],
  ])("%s", (_, data, vin) => {
    expect(vinFromResponse(data)).toBe(vin);
  });
});

describe("detectVin", () => {
  it("finds the VIN the example log carries in three ISO-TP frames", async () => {
    const { frames } = await readCl1000Log(decodeLogText(fixtureBytes("example.cl1000.log")));
    expect(detectVin(frames)).toBe("WBADP5555E1234567");
  });

  it("falls back to extended addressing", () => {
    const vin = ascii("WVWZZZ1KZAW123456");
    const payload = [0x62, 0xf1, 0x90, ...vin]; // 20 bytes
    const f = (t: number, data: number[]): CanFrame => ({ timestamp_us: t, id: 0x6f1, extended: false, dlc: data.length, data });
    const frames = [
      f(0, [0xf1, 0x03, 0x22, 0xf1, 0x90]),
      f(1000, [0xf1, 0x10, payload.length, ...payload.slice(0, 5)]),
      f(2000, [0xf1, 0x21, ...payload.slice(5, 11)]),
      f(3000, [0xf1, 0x22, ...payload.slice(11, 17)]),
      f(4000, [0xf1, 0x23, ...payload.slice(17)]),
    ];
    expect(detectVin(frames)).toBe("WVWZZZ1KZAW123456");
  });

  it("gives none without frames or without a VIN", () => {
    expect(detectVin([])).toBeUndefined();
    expect(detectVin([{ timestamp_us: 0, id: 0x7e8, extended: false, dlc: 4, data: [3, 0x62, 0xf1, 0x90] }])).toBeUndefined();
  });
});
