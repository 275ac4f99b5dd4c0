import { describe, expect, it } from "vitest";
import { readCl1000Log } from "./cl1000";
import { decodeLogText } from "./detect";
import type { CanFrame } from "./textLog";
import { fixtureBytes } from "../testing/logFiles";
import { detectVin, extractVin, vinFromResponse } from "./vin";
import { FrameColumns } from "./frameColumns";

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
    const f = (t: number, data: number[]): CanFrame => ({
      timestamp_us: t,
      id: 0x6f1,
      extended: false,
      dlc: data.length,
      data,
    });
    const frames = [
      f(0, [0xf1, 0x03, 0x22, 0xf1, 0x90]),
      f(1000, [0xf1, 0x10, payload.length, ...payload.slice(0, 5)]),
      f(2000, [0xf1, 0x21, ...payload.slice(5, 11)]),
      f(3000, [0xf1, 0x22, ...payload.slice(11, 17)]),
      f(4000, [0xf1, 0x23, ...payload.slice(17)]),
    ];
    expect(detectVin(frames)).toBe("WVWZZZ1KZAW123456");
  });

  it("prefers a VIN under normal addressing to an earlier one under extended addressing", () => {
    const transfer = (addr: number[], vin: string): number[][] => {
      const payload = [0x62, 0xf1, 0x90, ...ascii(vin)];
      const room = 7 - addr.length;
      const frames = [[...addr, 0x10, payload.length, ...payload.slice(0, room - 1)]];
      for (let at = room - 1, seq = 1; at < payload.length; at += room, seq++)
        frames.push([...addr, 0x20 | (seq & 0x0f), ...payload.slice(at, at + room)]);
      return frames;
    };
    const data = [...transfer([0xf1], "WVWZZZ1KZAW000001"), ...transfer([], "WBADP5555E1234567")];
    const frames: CanFrame[] = data.map((d, i) => ({
      timestamp_us: i,
      id: 0x7e8,
      extended: false,
      dlc: d.length,
      data: d,
    }));
    const columns = new FrameColumns(1, 1);
    for (const f of frames) columns.push(f);
    expect([detectVin(frames), detectVin(columns)]).toEqual(["WBADP5555E1234567", "WBADP5555E1234567"]);
  });

  it("finds in columns what the decoder finds in frame records", () => {
    // Seeded logs of ISO-TP-shaped frames on a few identifiers: VIN transfers
    // in both addressings, some cut short, replaced or out of sequence, amid
    // frames whose bytes often look like the start of one.
    let seed = 0x9e3779b9;
    const rnd = (n: number) => {
      seed ^= seed << 13;
      seed ^= seed >>> 17;
      seed ^= seed << 5;
      return (seed >>> 0) % n;
    };
    const pick = <T>(xs: readonly T[]) => xs[rnd(xs.length)];
    const vinBytes = ascii("WVWZZZ1KZAW123456");
    const bytePool = [0x62, 0x49, 0x02, 0xf1, 0x90, 0x8e, 0x00, 0x10, 0x21, ...vinBytes.slice(0, 5)];
    const ids = [0x7e0, 0x7e8, 0x6f1, 0x18daf110];
    const someBytes = (n: number) => Array.from({ length: n }, () => (rnd(3) ? pick(bytePool) : rnd(256)));
    let found = 0;
    for (let trial = 0; trial < 1500; trial++) {
      const frames: CanFrame[] = [];
      const push = (id: number, data: number[]) =>
        frames.push({ timestamp_us: frames.length * 1000, id, extended: id > 0x7ff, dlc: data.length, data });
      for (let k = 0, n = 5 + rnd(40); k < n; k++) {
        const id = pick(ids);
        const addr = rnd(2) ? [pick([0xf1, 0x12])] : [];
        const kind = rnd(30);
        if (kind === 0) {
          // A VIN transfer, sometimes broken on the way.
          const payload = pick([
            [0x62, 0xf1, 0x90],
            [0x49, 0x02, 0x01],
            [0x62, 0xf1, 0x8e],
          ]).concat(vinBytes);
          const room = 7 - addr.length;
          // Now and then a First Frame that carries none of the message yet.
          let at = rnd(4) === 0 ? 0 : room - 1;
          // Now and then a declared length one short of the bytes sent.
          const declared = payload.length - (rnd(6) === 0 ? 1 : 0);
          push(id, [...addr, 0x10 | (declared >> 8), declared & 0xff, ...payload.slice(0, at)]);
          for (let seq = 1; at < payload.length; seq++) {
            if (rnd(8) === 0) push(pick(ids), [...addr, 0x30, 0, 0]);
            if (rnd(10) === 0) push(id, [...addr, 0x10, 30, rnd(2) ? 0x50 : 0x62, ...someBytes(4)]);
            if (rnd(10) === 0) push(id, [...addr, 0x04, 0x49, 0x02, 0x01, 0x57]);
            if (rnd(10) === 0) push(id, [...addr, 0x10, 0x00, 0x49, 0x02]);
            if (rnd(15) === 0) break;
            push(id, [...addr, 0x20 | ((rnd(12) === 0 ? seq + 1 : seq) & 0x0f), ...payload.slice(at, at + room)]);
            at += room;
          }
        } else if (kind < 7) {
          push(id, [...addr, pick([0x03, 0x05, 0x07, 0x00, 0x08]), ...someBytes(rnd(8))]);
        } else if (kind < 13) {
          push(id, [...addr, 0x10 | rnd(2), rnd(30), ...someBytes(rnd(7))]);
        } else if (kind < 21) {
          push(id, [...addr, 0x20 | rnd(16), ...someBytes(rnd(8))]);
        } else {
          push(id, someBytes(rnd(9)));
        }
      }
      const columns = new FrameColumns(1, 1);
      for (const f of frames) columns.push(f);
      const vin = detectVin(frames);
      expect(detectVin(columns), `trial ${trial}`).toBe(vin);
      if (vin !== undefined) found++;
    }
    expect(found).toBeGreaterThan(300);
    expect(found).toBeLessThan(1200);
  });

  it("gives none without frames or without a VIN", () => {
    expect(detectVin([])).toBeUndefined();
    expect(
      detectVin([{ timestamp_us: 0, id: 0x7e8, extended: false, dlc: 4, data: [3, 0x62, 0xf1, 0x90] }]),
    ).toBeUndefined();
  });
});
