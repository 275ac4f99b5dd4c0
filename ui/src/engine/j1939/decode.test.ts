import { beforeEach, describe, expect, it } from "vitest";
import { ascii, hex, seededRandom } from "../../testing";
import type { HintDetail } from "../bytes";
import { BUILTIN_ADDRESS_COUNT, BUILTIN_PGN_COUNT, builtinJ1939Catalog } from "./builtin";
import { getJ1939Catalog, resetJ1939Catalog } from "./catalog";
import {
  decodeJ1939Field,
  decodeJ1939Fields,
  decodeJ1939Name,
  decodeJ1939Text,
  formatScaledValue,
  isErrorIndicator,
} from "./decode";
import type { J1939FieldDef } from "./types";

const show = (details: HintDetail[]) =>
  details.map((d) => `${d.name}: ${d.value}${d.rawBytes === undefined ? "" : ` [${d.rawBytes}]`}`);

beforeEach(() => resetJ1939Catalog());

describe("built-in catalogue", () => {
  it("holds 99 addresses and 26 groups, and every copy is independent", () => {
    expect(BUILTIN_ADDRESS_COUNT).toBe(99);
    expect(BUILTIN_PGN_COUNT).toBe(26);
    const a = builtinJ1939Catalog();
    a.pgns.get(0xf004)!.fields![0].name = "changed";
    a.addresses.set(0, "changed");
    const b = builtinJ1939Catalog();
    expect(b.pgns.get(0xf004)!.fields![0].name).toBe("Engine Speed");
    expect(b.addresses.get(0)).toBe("Engine #1");
    expect(b.addresses.has(0x5a)).toBe(false);
    expect(b.addresses.get(0xf9)).toBe("Off Board Diagnostic-Service Tool #1");
  });
});

describe("decodeJ1939Fields", () => {
  it.each([
    [
      "EEC1",
      0xf004,
      "F0 7D 7D 40 1F FF FF FF",
      ["Engine Speed: 1000 rpm [40 1F]", "Actual Engine - Percent Torque: 0 % [7D]"],
    ],
    [
      "EEC1 speed not available",
      0xf004,
      "F0 7D 7D FF FF FF FF FF",
      ["Engine Speed: Not available [FF FF]", "Actual Engine - Percent Torque: 0 % [7D]"],
    ],
    [
      "EEC1 speed error",
      0xf004,
      "F0 7D 7D 00 FE FF FF FF",
      ["Engine Speed: Error [00 FE]", "Actual Engine - Percent Torque: 0 % [7D]"],
    ],
    ["EEC1 cut short: the speed is left out", 0xf004, "F0 7D 7D 40", ["Actual Engine - Percent Torque: 0 % [7D]"]],
    [
      "ET1",
      0xfeee,
      "28 28 20 24 FF FF FF FF",
      [
        "Engine Coolant Temperature: 0 deg C [28]",
        "Fuel Temperature: 0 deg C [28]",
        "Engine Oil Temperature 1: 16 deg C [20 24]",
      ],
    ],
    ["VD on 6 bytes", 0xfee0, "00 00 00 00 10 27", []],
    ["VD", 0xfee0, "00 00 00 00 10 27 00 00", ["Total Vehicle Distance: 1250 km [10 27 00 00]"]],
    ["CCVS1", 0xfef1, "00 80 19 00 00 00 00 00", ["Wheel-Based Vehicle Speed: 25.5 km/h [80 19]"]],
    ["VEP1", 0xfef7, "00 00 00 00 1C 02 00 00", ["Battery Potential / Power Input 1: 27 V [1C 02]"]],
    [
      "EEC2",
      0xf003,
      "00 FA 32 FE FF FF FF FF",
      [
        "Accelerator Pedal Position 1: 100 % [FA]",
        "Engine Percent Load At Current Speed: 50 % [32]",
        "Remote Accelerator Pedal Position: Error [FE]",
      ],
    ],
    ["group without fields", 0xfeca, "00 FF 00 00 00 00 FF FF", []],
    ["unknown group", 0x1234, "00 11 22", []],
    [
      "VI",
      0xfeec,
      `${"57 56 57 5A 5A 5A 31 4A 5A 58 57 30 30 30 30 30 31"} 00`,
      ["VIN: WVWZZZ1JZXW000001 [57 56 57 5A 5A 5A 31 4A 5A 58 57 30 30 30 30 30 31 00]"],
    ],
    ["SOFT", 0xfeda, "31 2E 32 2A 33 2E 34 2A", ["Software ID: 1.2 | 3.4 [31 2E 32 2A 33 2E 34 2A]"]],
  ] as const)("%s", (_label, pgn, payload, expected) => {
    expect(show(decodeJ1939Fields(pgn, hex(payload)))).toEqual(expected);
  });

  it("carries the scaled number and its units", () => {
    const [speed] = decodeJ1939Fields(0xf004, hex("F0 7D 7D 40 1F FF FF FF"));
    expect(speed).toEqual({
      name: "Engine Speed",
      value: "1000 rpm",
      rawBytes: "40 1F",
      numericValue: 1000,
      units: "rpm",
    });
  });

  it("decodes an address claim NAME", () => {
    // Identity 0x12345, manufacturer 0x2A3, ECU instance 1, function instance 2,
    // function 0x81, vehicle system 0x11, instance 3, industry group 1, self-configurable.
    const lo = 0x12345 | (0x2a3 << 21);
    const hi = 1 | (2 << 3) | (0x81 << 8) | (0x11 << 17) | (3 << 24) | (1 << 28) | (1 << 31);
    const data = [
      lo & 0xff,
      (lo >>> 8) & 0xff,
      (lo >>> 16) & 0xff,
      lo >>> 24,
      hi & 0xff,
      (hi >>> 8) & 0xff,
      (hi >>> 16) & 0xff,
      hi >>> 24,
    ];
    expect(show(decodeJ1939Fields(0xee00, data))).toEqual([
      "NAME: 0x9322811154612345 [45 23 61 54 11 81 22 93]",
      "Identity Number: 74565",
      "Manufacturer Code: 675",
      "ECU Instance: 1",
      "Function Instance: 2",
      "Function: 129",
      "Vehicle System: 17",
      "Vehicle System Instance: 3",
      "Industry Group: 1",
      "Arbitrary Address Capable: Yes",
    ]);
    expect(decodeJ1939Fields(0xee00, data.slice(0, 7))).toEqual([]);
    expect(decodeJ1939Name(new Array(8).fill(0)).at(-1)).toEqual({ name: "Arbitrary Address Capable", value: "No" });
  });
});

describe("decodeJ1939Field", () => {
  const field = (startBit: number, length: number, extra: Partial<J1939FieldDef> = {}): J1939FieldDef => ({
    spn: 1,
    name: "F",
    startBit,
    length,
    ...extra,
  });

  it.each([
    ["2-bit all ones", field(2, 2), [0b00001100], "Not available"],
    ["2-bit error", field(2, 2), [0b00001000], "Error"],
    ["2-bit value", field(2, 2), [0b00000100], "1"],
    ["1-bit one", field(7, 1), [0x80], "Not available"],
    ["1-bit zero", field(7, 1), [0x00], "0"],
    ["3-bit error is 6", field(0, 3), [0x06], "Error"],
    ["12-bit across bytes", field(4, 12, { resolution: 0.5, offset: -10 }), [0x30, 0x12], "135.5"],
    ["12-bit error marker", field(4, 12), [0xe0, 0xfe], "Error"],
    ["32-bit", field(0, 32), [0x01, 0x00, 0x00, 0x80], "2147483649"],
    ["40-bit", field(8, 40), [0, 1, 0, 0, 0, 1], String(2 ** 32 + 1)],
    ["40-bit all ones", field(0, 40), [0xff, 0xff, 0xff, 0xff, 0xff], "Not available"],
    ["64-bit error marker", field(0, 64), [0, 0, 0, 0, 0, 0, 0, 0xfe], "Error"],
    ["units follow the value", field(0, 8, { units: "kPa", resolution: 4 }), [0x19], "100 kPa"],
  ] as const)("%s", (_label, f, data, value) => {
    const [d] = decodeJ1939Field(f, data);
    expect(d?.value).toBe(value);
  });

  it.each([
    ["negative start", field(-1, 8)],
    ["zero length", field(0, 0)],
    ["beyond the payload", field(8, 9)],
    ["no start bit", { spn: 1, name: "F", length: 8 } as J1939FieldDef],
    ["no length", { spn: 1, name: "F", startBit: 0 } as J1939FieldDef],
  ] as const)("gives nothing for %s", (_label, f) => {
    expect(decodeJ1939Field(f, [0x11, 0x22])).toEqual([]);
  });

  it("reads ASCII fields as far as the payload has them", () => {
    const f = field(8, 64, { type: "ascii" });
    expect(show(decodeJ1939Field(f, [0x00, ...ascii(" AB\u0001C "), 0x00]))).toEqual(["F: ABC [20 41 42 01 43 20 00]"]);
    expect(decodeJ1939Field(f, [0x00, 0x20, 0x01])).toEqual([]);
  });

  it("matches a bit-by-bit reading on random fields of any width", () => {
    const rnd = seededRandom(42);
    for (let i = 0; i < 3000; i++) {
      const data = Array.from({ length: 1 + Math.floor(rnd() * 16) }, () => Math.floor(rnd() * 256));
      const total = data.length * 8;
      const startBit = Math.floor(rnd() * total);
      const length = 1 + Math.floor(rnd() * (total - startBit));
      let raw = 0n;
      for (let b = 0; b < length; b++) {
        const bit = startBit + b;
        raw |= BigInt((data[bit >> 3] >> (bit & 7)) & 1) << BigInt(b);
      }
      const all = (1n << BigInt(length)) - 1n;
      const error =
        length >= 2 && length <= 7 ? raw === all - 1n : length >= 8 ? raw >> BigInt(length - 8) === 0xfen : false;
      expect(isErrorIndicator(raw, length)).toBe(error);
      const expected = raw === all ? "Not available" : error ? "Error" : formatScaledValue(Number(raw));
      const [d] = decodeJ1939Field({ spn: 1, name: "F", startBit, length }, data);
      expect(d.value).toBe(expected);
      expect(d.rawBytes).toBe(
        data
          .slice(startBit >> 3, Math.ceil((startBit + length) / 8))
          .map((x) => x.toString(16).toUpperCase().padStart(2, "0"))
          .join(" "),
      );
    }
  });
});

describe("decodeJ1939Text", () => {
  it.each([
    ["null split", "null", "41 42 00 00 43 44", "X: AB | CD"],
    ["NUL is no white space", "null", "20 41 00 20", "X: A"],
    ["asterisk split", "asterisk", "2A 41 2A 2A 42 00 43", "X: A | B | C"],
    ["only separators", "asterisk", "2A 2A", "X: **"],
    ["other bytes dropped", "null", "41 01 42 FF", "X: AB"],
  ] as const)("%s", (_label, split, payload, expected) => {
    expect(
      show(decodeJ1939Text(hex(payload), { fieldName: "X", split })).map((s) => s.replace(/ \[.*\]$/, "")),
    ).toEqual([expected]);
  });

  it("gives nothing for an empty text", () => {
    expect(decodeJ1939Text(hex("20 01 FF"), { fieldName: "X", split: "null" })).toEqual([]);
  });
});

describe("formatScaledValue", () => {
  it.each([
    [1000, "1000"],
    [12.5, "12.5"],
    [0.125, "0.125"],
    [-40, "-40"],
    [99.9996, "100"],
    [1.0005, "1.001"],
    [-1.0005, "-1.001"],
    [100.05, "100.1"],
    [123.44, "123.4"],
    [-273.15, "-273.2"],
    [0.0004, "0"],
    [-0.0004, "0"],
    [25.5, "25.5"],
    [1e20, "100000000000000000000"],
  ])("%d → %s", (value, text) => {
    expect(formatScaledValue(value)).toBe(text);
  });
});

it("decodes against the live catalogue", () => {
  getJ1939Catalog().pgns.set(0x1234, { name: "Custom", fields: [{ spn: 9, name: "C", startBit: 0, length: 8 }] });
  expect(show(decodeJ1939Fields(0x1234, [7]))).toEqual(["C: 7 [07]"]);
});
