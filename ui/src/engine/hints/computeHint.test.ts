import i18next from "i18next";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { clearPluginRegistry } from "../plugins/registry";
import type { Direction, TransportProtocol } from "../transport/types";
import { computeHint, isKnownService, isKwpTransport } from "./computeHint";
import { didText, kwpIdentifierText } from "./text";
import { isMostlyPrintable, printableText, readUnsignedBE } from "../bytes";
import * as tables from "./tables";
import { ascii, hex } from "../../testing";
import type { HintContext } from "../bytes";

const VIN = "WVWZZZ1JZXW000001";

beforeAll(async () => {
  await i18next.init({ lng: "en", resources: {} });
});
beforeEach(() => clearPluginRegistry());
afterEach(async () => {
  await i18next.changeLanguage("en");
});

type Case = [label: string, data: number[], direction: Direction, context: HintContext, summary: string];

const iso: HintContext = { transportProtocol: "isotp", dlc: 8 };
const isoShort: HintContext = { transportProtocol: "isotp", dlc: 3 };
const kline: HintContext = { transportProtocol: "kline" };
const tp20: HintContext = { transportProtocol: "tp20", messageKind: "payload" };

const cases: Case[] = [
  // UDS readings
  ["read VIN request", hex("22 F1 90"), "request", isoShort, "UDS Request: Read Data By Identifier | DID F190 (VIN)"],
  [
    "read VIN response with ASCII from byte 3",
    [...hex("62 F1 90"), ...ascii(VIN)],
    "response",
    iso,
    `UDS Response: Read Data By Identifier | DID F190 (VIN) | ASCII: "${VIN}"`,
  ],
  ["unnamed DID", hex("22 12 34"), "request", isoShort, "UDS Request: Read Data By Identifier | DID 1234"],
  [
    "write DID",
    hex("2E F1 98 01 02"),
    "request",
    iso,
    "UDS Request: Write Data By Identifier | DID F198 (Repair Shop Code Or Tester Serial Number)",
  ],
  ["two-byte 7F is no negative response", hex("7F 22"), "response", iso, "UDS Response: Read Data By Identifier"],
  [
    "session response with timings",
    hex("50 03 00 32 01 F4"),
    "response",
    iso,
    "UDS Response: Diagnostic Session Control | Extended Diagnostic Session | P2=50ms, P2*=5000ms",
  ],
  [
    "session request",
    hex("10 03"),
    "request",
    isoShort,
    "UDS Request: Diagnostic Session Control | Extended Diagnostic Session",
  ],
  [
    "session with suppress bit",
    hex("10 82"),
    "request",
    isoShort,
    "UDS Request: Diagnostic Session Control | Programming Session",
  ],
  [
    "a response below 0x40 is worded as a request",
    hex("10 03"),
    "response",
    isoShort,
    "UDS Request: Diagnostic Session Control | Extended Diagnostic Session",
  ],
  [
    "DTC count",
    hex("59 01 FF 01 00 05"),
    "response",
    iso,
    "UDS Response: Read DTC Information | Report Number of DTC by Status Mask | 5 DTCs",
  ],
  [
    "DTC report type request",
    hex("19 02 FF"),
    "request",
    isoShort,
    "UDS Request: Read DTC Information | Report DTC by Status Mask",
  ],
  ["reset", hex("11 01"), "request", isoShort, "UDS Request: ECU Reset | Hard Reset"],
  [
    "clear DTCs positive",
    hex("54 FF"),
    "response",
    isoShort,
    "UDS Response: Clear Diagnostic Information | DTCs cleared",
  ],
  ["clear DTCs request", hex("14 FF FF FF"), "request", iso, "UDS Request: Clear Diagnostic Information"],
  ["tester present, suppress", hex("3E 80"), "request", isoShort, "UDS Request: Tester Present | Without response"],
  ["tester present", hex("3E 00"), "request", isoShort, "UDS Request: Tester Present | With response"],
  [
    "tester present response",
    hex("7E 00"),
    "response",
    isoShort,
    "UDS Response: Tester Present | Keep-alive acknowledged",
  ],
  ["tester present other sub-function", hex("3E 01"), "request", isoShort, "UDS Request: Tester Present"],
  ["seed request", hex("27 01"), "request", isoShort, "UDS Request: Security Access | Request Seed (Level 0x01)"],
  [
    "seed",
    hex("67 01 AA BB CC DD"),
    "response",
    iso,
    "UDS Response: Security Access | Seed (Level 0x01) | 4 byte seed",
  ],
  ["send key", hex("27 02 11 22"), "request", iso, "UDS Request: Security Access | Send Key (Level 0x02)"],
  ["key accepted", hex("67 02"), "response", isoShort, "UDS Response: Security Access | Key Accepted (Level 0x02)"],
  ["seed without seed bytes", hex("67 11"), "response", isoShort, "UDS Response: Security Access | Seed (Level 0x11)"],
  [
    "communication control",
    hex("28 03 01"),
    "request",
    isoShort,
    "UDS Request: Communication Control | Disable RX and TX",
  ],
  ["DTC setting", hex("85 02"), "request", isoShort, "UDS Request: Control DTC Setting | DTC Setting Off"],
  ["routine", hex("31 01 FF 00"), "request", iso, "UDS Request: Routine Control | Start Routine | RID: FF00"],
  ["routine unnamed type has no RID", hex("31 05 FF 00"), "request", iso, "UDS Request: Routine Control"],
  [
    "define by identifier",
    hex("2C 01 F2 00 F1 90 01 04"),
    "request",
    iso,
    "UDS Request: Dynamically Define Data Identifier | Define By Identifier | DID F200 | Source: DID F190 (VIN) | Pos: 1, Len: 4",
  ],
  [
    "define by memory address",
    hex("2C 02 F2 01 22 12 34 10 00"),
    "request",
    iso,
    "UDS Request: Dynamically Define Data Identifier | Define By Memory Address | DID F201 | Addr: 0x1234, Size: 4,096",
  ],
  [
    "request download",
    hex("34 00 44 00 01 00 00 00 00 10 00"),
    "request",
    iso,
    "UDS Request: Request Download | Addr: 0x10000, Size: 0x1000 (4,096 bytes)",
  ],
  [
    "request upload with compression and encryption",
    hex("35 21 11 80 10"),
    "request",
    iso,
    "UDS Request: Request Upload | Addr: 0x80, Size: 0x10 (16 bytes) | Compression: 2 | Encryption: 1",
  ],
  ["max block", hex("74 20 0F FA"), "response", iso, "UDS Response: Request Download | Max block: 4090 bytes"],
  [
    "max block of 4 bytes stays positive",
    hex("74 40 FF FF FF FF"),
    "response",
    iso,
    "UDS Response: Request Download | Max block: 4294967295 bytes",
  ],
  [
    "max block of 15 bytes",
    hex("74 F0 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"),
    "response",
    iso,
    `UDS Response: Request Download | Max block: ${(2n ** 120n - 1n).toString()} bytes`,
  ],
  ["transfer data", hex("36 05 01 02"), "request", iso, "UDS Request: Transfer Data | Block 5"],
  ["transfer exit", hex("77 00"), "response", isoShort, "UDS Response: Request Transfer Exit | Transfer complete"],
  ["service with name only", hex("23 12 34"), "request", isoShort, "UDS Request: Read Memory By Address"],
  // negative responses
  [
    "negative",
    hex("7F 22 31"),
    "response",
    isoShort,
    "Negative Response: Read Data By Identifier - Request out of range",
  ],
  [
    "negative on K-Line",
    hex("7F 22 31"),
    "response",
    kline,
    "K-Line | Negative Response: Read Data By Common Identifier - Request out of range",
  ],
  [
    "negative, unnamed NRC",
    hex("7F 22 07"),
    "response",
    isoShort,
    "Negative Response: Read Data By Identifier - NRC 7",
  ],
  [
    "negative, unnamed service",
    hex("7F 05 31"),
    "response",
    isoShort,
    "Negative Response: Service 5 - Request out of range",
  ],
  [
    "negative in request direction",
    hex("7F 22 78"),
    "request",
    isoShort,
    "Negative Response: Read Data By Identifier - Request correctly received - response pending",
  ],
  [
    "negative, KWP-only service elsewhere",
    hex("7F 1A 12"),
    "response",
    isoShort,
    "Negative Response: Read ECU Identification - Sub-function not supported",
  ],
  // OBD-II
  ["OBD with dlc 8", hex("01 0C"), "request", iso, "OBD-II Request: Show current data | PID: Engine RPM"],
  ["OBD with dlc 3 is nothing", hex("01 0C"), "request", isoShort, ""],
  ["OBD response", hex("41 0C 1A F8"), "response", iso, "OBD-II Response: Show current data | PID: Engine RPM"],
  ["OBD unnamed PID", hex("01 25"), "request", iso, "OBD-II Request: Show current data"],
  [
    "OBD en dash PID",
    hex("01 44"),
    "request",
    iso,
    "OBD-II Request: Show current data | PID: Fuel\u2013Air commanded equivalence ratio",
  ],
  [
    "OBD on K-Line",
    hex("09 02"),
    "request",
    kline,
    "K-Line | OBD-II Request: Request vehicle information | PID: Vehicle Identification Number (VIN)",
  ],
  ["OBD mode without PID table", hex("03"), "request", iso, "OBD-II Request: Show stored DTCs"],
  // KWP2000
  [
    "KWP identification on K-Line",
    [...hex("5A 90"), ...ascii(VIN)],
    "response",
    kline,
    `K-Line | KWP Response: Read ECU Identification | Identifier 90 (Vehicle Identification Number (VIN)) | ASCII: "${VIN}"`,
  ],
  ["KWP first on TP2.0", hex("22 F1 90"), "request", tp20, "SAE TP2.0 | KWP Request: Read Data By Common Identifier"],
  [
    "KWP-only service on ISO-TP",
    hex("1A 90"),
    "request",
    isoShort,
    "KWP Request: Read ECU Identification | Identifier 90 (Vehicle Identification Number (VIN))",
  ],
  ["KWP local identifier on ISO-TP", hex("21 01"), "request", isoShort, "KWP Request: Read Data By Local Identifier"],
  [
    "KWP unnamed identification option",
    hex("1A 86"),
    "request",
    isoShort,
    "KWP Request: Read ECU Identification | Identifier 86",
  ],
  [
    "UDS name on K-Line when KWP has none",
    hex("19 02 FF"),
    "request",
    kline,
    "K-Line | UDS Request: Read DTC Information | Report DTC by Status Mask",
  ],
  ["KWP start communication", hex("81"), "request", kline, "K-Line | KWP Request: Start Communication"],
  // non-standard
  ["non-standard request", hex("BA 01"), "request", isoShort, "Non-standard Request: Service BA"],
  ["non-standard response", hex("C0"), "response", isoShort, "Non-standard Response: Service C0"],
  // ASCII part
  [
    "half printable gets no ASCII",
    hex("62 F1 90 41 42 43 00 00 00"),
    "response",
    iso,
    "UDS Response: Read Data By Identifier | DID F190 (VIN)",
  ],
  [
    "two printable of two gets no ASCII",
    hex("62 F1 90 41 42"),
    "response",
    iso,
    "UDS Response: Read Data By Identifier | DID F190 (VIN)",
  ],
  [
    "ASCII with dots for other bytes",
    hex("62 F1 90 41 42 43 00"),
    "response",
    iso,
    'UDS Response: Read Data By Identifier | DID F190 (VIN) | ASCII: "ABC."',
  ],
  [
    "ASCII from byte 1 of a positive response",
    hex("71 41 42 43"),
    "response",
    iso,
    'UDS Response: Routine Control | ASCII: "ABC"',
  ],
  ["ASCII alone on an OBD mode off its transports", hex("49 02 41 42 43"), "response", isoShort, 'ASCII: ".ABC"'],
];

describe("computeHint", () => {
  it.each(cases)("%s", (_label, data, direction, context, summary) => {
    const hint = computeHint(data, direction, context);
    expect(hint.summary).toBe(summary);
    expect(hint.details).toBeUndefined();
  });

  it("gives no hint for an empty payload in every protocol", () => {
    const protocols: Array<TransportProtocol | undefined> = [
      undefined,
      "isotp",
      "isotp-cea",
      "tp20",
      "kline",
      "ccp",
      "xcp",
      "j1939",
    ];
    for (const transportProtocol of protocols) {
      for (const direction of ["request", "response"] as const) {
        expect(
          computeHint([], direction, {
            transportProtocol,
            messageKind: "transport",
            tp20Meta: { kind: "break" },
            txId: 0x18feee00,
          }).summary,
        ).toBe("");
      }
    }
  });

  it("writes the grouped size in the interface language", async () => {
    const data = hex("34 00 44 00 01 00 00 00 00 10 00");
    await i18next.changeLanguage("de");
    expect(computeHint(data, "request", iso).summary).toBe(
      "UDS Request: Request Download | Addr: 0x10000, Size: 0x1000 (4.096 bytes)",
    );
    await i18next.changeLanguage("en");
    expect(computeHint(data, "request", iso).summary).toBe(
      "UDS Request: Request Download | Addr: 0x10000, Size: 0x1000 (4,096 bytes)",
    );
  });

  it("takes typed arrays as well as plain lists", () => {
    expect(computeHint(Uint8Array.from(hex("22 F1 90")), "request").summary).toBe(
      "UDS Request: Read Data By Identifier | DID F190 (VIN)",
    );
  });
});

describe("tables and text helpers", () => {
  it("hold every entry", () => {
    const count = (t: ReadonlyArray<string | undefined>) => t.filter((x) => x !== undefined).length;
    expect(count(tables.obdModeNames)).toBe(10);
    expect(count(tables.obdMode01PidNames)).toBe(69);
    expect(count(tables.obdMode09PidNames)).toBe(12);
    expect(count(tables.udsServiceNames)).toBe(27);
    expect(count(tables.kwpServiceNames)).toBe(36);
    expect(count(tables.nrcNames)).toBe(22);
    expect(count(tables.udsDtcReportTypeNames)).toBe(21);
    expect(tables.didNames.size).toBe(36);
    expect(tables.obdMode01PidNames[0x05]).toBe(tables.obdMode01PidNames[0x67]);
  });

  it("know the services", () => {
    const known = [0x01, 0x0a, 0x10, 0x1a, 0x21, 0x3b, 0x81, 0x83, 0x87];
    const unknown = [0x00, 0x0b, 0x15, 0x40, 0x7f, 0x80, 0x88, 0xba];
    for (const s of known) expect(isKnownService(s)).toBe(true);
    for (const s of unknown) expect(isKnownService(s)).toBe(false);
    expect(isKwpTransport({ transportProtocol: "tp20" })).toBe(true);
    expect(isKwpTransport({ transportProtocol: "kline" })).toBe(true);
    expect(isKwpTransport({ transportProtocol: "isotp" })).toBe(false);
    expect(isKwpTransport({})).toBe(false);
  });

  it.each([
    [() => didText(0xf190), "DID F190 (VIN)"],
    [() => didText(0x0001), "DID 0001"],
    [() => kwpIdentifierText(0x90), "Identifier 90 (Vehicle Identification Number (VIN))"],
    [() => kwpIdentifierText(0x0a), "Identifier 0A"],
    [() => printableText([0x41, 0x00, 0x7e, 0x7f, 0x20]), "A.~. "],
  ])("text %#", (fn, expected) => {
    expect(fn()).toBe(expected);
  });

  it("tests printable majorities strictly", () => {
    expect(isMostlyPrintable(ascii("ABC"))).toBe(true);
    expect(isMostlyPrintable(ascii("AB"))).toBe(false);
    expect(isMostlyPrintable([0x41, 0x42, 0x43, 0, 0, 0])).toBe(false);
    expect(isMostlyPrintable([0x41, 0x42, 0x43, 0, 0])).toBe(true);
  });

  it("reads unsigned values of any width", () => {
    expect(readUnsignedBE([0x12, 0x34], 0, 0)).toBe(0n);
    expect(readUnsignedBE([0xff, 0xff, 0xff, 0xff], 0, 4)).toBe(4294967295n);
    expect(readUnsignedBE(new Array(16).fill(0xff), 0, 16)).toBe(2n ** 128n - 1n);
    expect(readUnsignedBE([0x00, 0x01, 0x02], 1, 2)).toBe(0x0102n);
  });
});
