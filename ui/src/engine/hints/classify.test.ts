import { describe, expect, it } from "vitest";
import type { Direction } from "../transport/types";
import { classifyHintType } from "./classify";
import { hex } from "../../testing";
import type { HintContext, HintType } from "../bytes";

const j1939 = (pgn: number, tpKind?: "cm_abort" | "cm_cts" | "cm_bam"): HintContext => ({
  transportProtocol: "j1939",
  j1939Meta: { pgn, priority: 7, sourceAddress: 0, ...(tpKind ? { tpKind } : {}) },
});

const cases: Array<[label: string, data: string, direction: Direction, context: HintContext, type: HintType]> = [
  ["response pending", "7F 22 78", "response", {}, "busy"],
  ["busy repeat", "7F 22 21", "response", {}, "busy"],
  ["out of range", "7F 22 31", "response", {}, "negative"],
  ["two-byte 7F", "7F 22", "response", {}, "positive"],
  ["positive", "62 F1 90", "response", {}, "positive"],
  ["any request", "7F 22 31", "request", {}, "request"],
  ["response below 0x40", "10 03", "response", {}, "request"],
  ["empty response", "", "response", {}, "request"],
  ["XCP event", "FD 07", "response", { transportProtocol: "xcp" }, "busy"],
  ["XCP service request", "FC", "response", { transportProtocol: "xcp" }, "busy"],
  ["XCP error", "FE 20", "response", { transportProtocol: "xcp" }, "negative"],
  ["XCP OK", "FF", "response", { transportProtocol: "xcp" }, "positive"],
  ["XCP DTO", "3A 00", "response", { transportProtocol: "xcp" }, "positive"],
  ["XCP command", "FF 00", "request", { transportProtocol: "xcp" }, "request"],
  ["CCP error", "FF 01 17", "response", { transportProtocol: "ccp" }, "negative"],
  ["CCP OK", "FF 00 17", "response", { transportProtocol: "ccp" }, "positive"],
  ["CCP DAQ", "00 01 02", "response", { transportProtocol: "ccp" }, "request"],
  ["CCP one byte falls to the general rules", "FF", "response", { transportProtocol: "ccp" }, "positive"],
  ["J1939 abort", "FF 03 FF FF FF E3 FE 00", "response", j1939(0xec00, "cm_abort"), "negative"],
  ["J1939 CTS", "11 02 01 FF FF E3 FE 00", "response", j1939(0xec00, "cm_cts"), "busy"],
  ["J1939 BAM", "20 0E 00 02 FF CA FE 00", "response", j1939(0xec00, "cm_bam"), "positive"],
  ["J1939 request group in either direction", "00 EE 00", "response", j1939(0xea00), "request"],
  ["J1939 data", "F0 7D 7D 40 1F FF FF FF", "response", j1939(0xf004), "positive"],
  ["J1939 without meta", "01", "request", { transportProtocol: "j1939" }, "request"],
  [
    "TP2.0 reject",
    "00 D8",
    "response",
    { transportProtocol: "tp20", messageKind: "transport", tp20Meta: { kind: "channel_reject" } },
    "negative",
  ],
  [
    "TP2.0 ack",
    "00 D0 00 03 40 07 01",
    "response",
    { transportProtocol: "tp20", messageKind: "transport", tp20Meta: { kind: "channel_ack" } },
    "positive",
  ],
  [
    "TP2.0 setup",
    "01 C0 00 10 00 03 01",
    "request",
    { transportProtocol: "tp20", messageKind: "transport", tp20Meta: { kind: "channel_setup" } },
    "request",
  ],
  [
    "TP2.0 payload reads as diagnostics",
    "7F 22 78",
    "response",
    { transportProtocol: "tp20", messageKind: "payload" },
    "busy",
  ],
];

describe("classifyHintType", () => {
  it.each(cases)("%s", (_label, data, direction, context, type) => {
    expect(classifyHintType(hex(data), direction, context)).toBe(type);
  });
});
