import { readFileSync } from "node:fs";
import i18next from "i18next";
import { beforeAll, describe, expect, it } from "vitest";
import type { CanFrame, TransportMessage } from "../engine";
import { readCandumpLog, readVorlixLog } from "../logs";
import { frame, hex } from "../testing";
import {
  buildFriendlyLog,
  chooseTransportMode,
  classifyFriendlyEvent,
  exportFriendlyLog,
  foldFriendlyEvents,
  friendlyLogFileName,
  renderFriendlyLogMarkdown,
  summarizeFriendlyEvents,
  type FriendlyEvent,
  type FriendlyLog,
} from "./friendlyLog";
import type { SaveDeps } from "./saves";
import { exportTexts } from "./texts";

const clock = new Date("2025-06-01T08:15:30.123Z");
const testdata = (name: string) => readFileSync(new URL(`./testdata/${name}`, import.meta.url), "utf8");

beforeAll(async () => {
  await i18next.init({
    lng: "en",
    interpolation: { escapeValue: false },
    resources: {
      en: { translation: { ...exportTexts.en, menu: { export_friendly_log: "Export Friendly Log as Markdown..." } } },
      de: {
        translation: {
          ...exportTexts.de,
          menu: { export_friendly_log: "Freundliches Log als Markdown exportieren..." },
        },
      },
    },
  });
});

function msg(
  payload: string,
  direction: "request" | "response",
  extra: Partial<TransportMessage> = {},
): TransportMessage {
  const data = Uint8Array.from(hex(payload));
  return {
    timestamp_us: 1_000_000,
    txId: direction === "request" ? 0x7e0 : 0x7e8,
    rxId: direction === "request" ? 0x7e8 : 0x7e0,
    direction,
    data,
    frameCount: 1,
    complete: true,
    frameIndices: [0],
    dlc: data.length,
    transportProtocol: "isotp",
    ...extra,
  };
}

const req = (payload: string, extra?: Partial<TransportMessage>) => msg(payload, "request", extra);
const res = (payload: string, extra?: Partial<TransportMessage>) => msg(payload, "response", extra);
const kline: Partial<TransportMessage> = { transportProtocol: "kline", txId: 0xf1, rxId: 0x10 };

/** A K-Line frame from the tester (F1) to the engine (10) or back, length in the format byte, dummy checksum. */
function kl(toEcu: boolean, payload: string, t: number): CanFrame {
  const n = hex(payload).length;
  const header = `${(0x80 | n).toString(16)} ${toEcu ? "10 F1" : "F1 10"}`;
  return frame(0, `${header} ${payload} CC`, t, true);
}

describe("classifyFriendlyEvent", () => {
  const cases: [string, TransportMessage, Partial<FriendlyEvent> | undefined][] = [
    [
      "seed request",
      req("27 01"),
      {
        kind: "security_access",
        protocol: "uds",
        title: "Request Security Access seed for Level 0x01",
        details: ["Level: 0x01"],
      },
    ],
    ["seed answer", res("67 01 A1 B2"), { kind: "security_access", title: "Security Access Level 0x01 seed received" }],
    ["key request", req("27 02 11 22"), { kind: "security_access", title: "Send Security Access key for Level 0x02" }],
    ["key accepted", res("67 02"), { title: "Security Access Level 0x02 accepted" }],
    [
      "security access without level",
      req("27"),
      { title: "Request Security Access seed for Level unknown", details: [] },
    ],
    [
      "erase routine",
      req("31 01 FF 00 01"),
      {
        kind: "routine",
        title: "Erase Memory Block 1",
        details: ["Control: 0x01 Start Routine", "Routine: 0xFF00", "Option record: 01"],
      },
    ],
    ["other routine", req("31 01 02 02 01"), { title: "Start Routine 0x0202" }],
    [
      "routine answer",
      res("71 01 FF 00"),
      { title: "Routine response 0xFF00", details: ["Control: 0x01 Start Routine", "Routine: 0xFF00"] },
    ],
    ["unnamed routine control", req("31 05"), { title: "Routine Control", details: ["Control: 0x05"] }],
    [
      "KWP erase routine",
      req("31 C4 01", kline),
      { protocol: "kwp", title: "Erase Memory Block 1", details: ["Routine: 0xC4", "Option record: 01"] },
    ],
    ["KWP routine", req("31 22", kline), { title: "Start routine 0x22", details: ["Routine: 0x22"] }],
    [
      "negative response",
      res("7F 22 31"),
      {
        kind: "negative_response",
        title: "Negative Response: Read Data By Identifier - Request Out Of Range",
        details: ["Rejected SID: 0x22", "NRC: 0x31 Request Out Of Range"],
      },
    ],
    [
      "response pending",
      res("7F 36 78"),
      { kind: "response_pending", title: "Negative Response: Transfer Data - Response Pending" },
    ],
    [
      "unnamed NRC",
      res("7F 10 99"),
      {
        kind: "negative_response",
        title: "Negative Response: Diagnostic Session Control - 0x99",
        details: ["Rejected SID: 0x10", "NRC: 0x99"],
      },
    ],
    [
      "UDS session masks the suppress bit",
      req("10 83"),
      { kind: "session", title: "Activate Extended Diagnostic Session", details: ["Session: 0x03"] },
    ],
    ["UDS session answer", res("50 03 00 32 01 F4"), { title: "Extended Diagnostic Session active" }],
    [
      "KWP session reads the raw byte",
      req("10 85", kline),
      { protocol: "kwp", title: "Activate Programming Session", details: ["Session: 0x85"] },
    ],
    ["unknown session", req("10 7E"), { title: "Activate Diagnostic Session Control", details: ["Session: 0x7E"] }],
    [
      "identifier read",
      req("22 F1 90"),
      { kind: "read_identifier", title: "Read identifier 0xF190 (VIN)", details: [] },
    ],
    ["identifier answer", res("62 F1 8C 41"), { title: "Identifier response 0xF18C (ECU Serial Number)" }],
    ["unnamed identifier write", req("2E 01 02 03"), { kind: "write_identifier", title: "Write identifier 0x0102" }],
    ["short identifier read", req("22 F1"), { title: "Read identifier" }],
    [
      "memory read",
      req("23 24 00 01 00 00 10 00"),
      { kind: "read_memory", title: "Read Memory By Address", details: ["Address: 0x10000", "Size: 4,096 bytes"] },
    ],
    [
      "six-byte address keeps every digit",
      req("3D 16 12 34 56 78 9A BC 20"),
      { kind: "write_memory", details: ["Address: 0x123456789ABC", "Size: 32 bytes"] },
    ],
    ["address field too long", req("23 17 00 00 00 00 00 00 00 01"), { details: [] }],
    ["address field past the end", req("23 44 00 01 00"), { details: [] }],
    [
      "download",
      req("34 00 44 00 08 00 00 00 00 10 00"),
      { kind: "request_download", title: "Request Download", details: ["Address: 0x80000", "Size: 4,096 bytes"] },
    ],
    ["download accepted", res("74 20 01 02"), { title: "Download request accepted", details: [] }],
    [
      "upload",
      req("35 00 11 40 08"),
      { kind: "request_upload", title: "Request Upload", details: ["Address: 0x40", "Size: 8 bytes"] },
    ],
    [
      "transfer block",
      req("36 01 AA BB CC"),
      { kind: "transfer_data", title: "Transfer Data Block 1", details: ["Block: 1", "Payload bytes: 3"] },
    ],
    ["transfer without block", req("36"), { title: "Transfer Data Block ?", details: ["Payload bytes: 0"] }],
    ["KWP transfer", req("36 AA BB CC", kline), { title: "Transfer Data", details: ["Payload bytes: 3"] }],
    ["transfer exit", res("77"), { kind: "transfer_exit", title: "Transfer complete" }],
    ["tester present", req("3E 00"), { kind: "tester_present", title: "TesterPresent" }],
    ["DTC setting off", req("85 82"), { kind: "dtc_setting", title: "Disable DTC setting" }],
    ["DTC setting on", req("85 01"), { title: "Control DTC setting" }],
    ["DTC read", req("19 02 FF"), { kind: "read_dtc", title: "Read DTCs", details: ["Report DTC by Status Mask"] }],
    ["clear DTCs", req("14 FF FF FF"), { kind: "clear_dtc", title: "Clear DTCs", details: ["Group: FF FF FF"] }],
    ["DTCs cleared", res("54"), { title: "DTCs cleared", details: [] }],
    ["reset", req("11 81"), { kind: "ecu_reset", title: "Reset ECU", details: ["Reset type: 0x01"] }],
    [
      "KWP identification",
      req("1A 9B", kline),
      { kind: "read_identifier", title: "Read ECU identification", details: ["Identifier: 0x9B"] },
    ],
    [
      "KWP local identifier",
      res("61 01 00", kline),
      { title: "Local identifier response", details: ["Local ID: 0x01"] },
    ],
    ["KWP stop routine", req("32 05", kline), { kind: "routine", title: "Stop routine 0x05" }],
    ["KWP routine by address", res("78 01", kline), { kind: "routine", title: "Start Routine By Address" }],
    ["OBD-II on CAN", req("01 0C"), { kind: "obd2", protocol: "obd2", details: [] }],
    [
      "OBD-II mode on K-Line is not named there",
      req("01 0C", kline),
      { kind: "custom_service", protocol: "custom", details: ["SID: 0x01"] },
    ],
    ["unknown UDS service", req("B2 01 00"), { kind: "custom_service", protocol: "custom", details: ["SID: 0xB2"] }],
    ["UDS-only service on K-Line", req("85 02", kline), { kind: "custom_service", protocol: "custom" }],
    ["raw bytes", req("22 f1 90"), { raw: "22 F1 90", txId: 0x7e0, rxId: 0x7e8, direction: "request" }],
    ["empty payload", req(""), undefined],
    ["transport control", req("30 00 00", { messageKind: "transport" }), undefined],
    ["response without a service", res("12 34"), undefined],
    ["negative response without its service", res("7F"), undefined],
  ];
  it.each(cases)("%s", (_name, message, expected) => {
    const e = classifyFriendlyEvent(message);
    if (expected === undefined) expect(e).toBeUndefined();
    else expect(e).toMatchObject(expected);
  });
});

function event(
  kind: FriendlyEvent["kind"],
  t: number,
  title: string = kind,
  details: string[] = [],
  direction: FriendlyEvent["direction"] = "request",
): FriendlyEvent {
  return { timestamp_us: t, direction, txId: 0x7e0, rxId: 0x7e8, protocol: "uds", kind, title, details, raw: "" };
}

describe("foldFriendlyEvents", () => {
  it("drops keep-alive noise inside a transfer run and collapses the run", () => {
    const tp = (t: number) => [event("tester_present", t), event("tester_present", t + 1, "ack", [], "response")];
    const events = [
      event("transfer_data", 0, "Transfer Data Block 1", ["Block: 1", "Payload bytes: 1,200"]),
      ...Array.from({ length: 10 }, (_, i) => tp(10 + i * 2)).flat(),
      event("transfer_data", 40, "Transfer Data Block 2", ["Block: 2", "Payload bytes: 34"]),
    ];
    const folded = foldFriendlyEvents(events);
    expect(folded.noiseCount).toBe(20);
    expect(folded.events).toHaveLength(1);
    expect(folded.events[0]).toMatchObject({
      timestamp_us: 0,
      title: "Transfer Data (2 blocks)",
      details: ["Blocks: 2", "Payload bytes: 1,234"],
    });
  });

  it("keeps a single block as it is and splits runs at other events", () => {
    const one = event("transfer_data", 0, "Transfer Data Block 1", ["Block: 1", "Payload bytes: 3"]);
    const folded = foldFriendlyEvents([
      one,
      event("transfer_exit", 5),
      event("transfer_data", 9, "T", []),
      event("transfer_data", 10, "T", ["Payload bytes: 7"]),
    ]);
    expect(folded.events.map((e) => [e.title, e.details])).toEqual([
      ["Transfer Data Block 1", ["Block: 1", "Payload bytes: 3"]],
      ["transfer_exit", []],
      ["Transfer Data (2 blocks)", ["Blocks: 2", "Payload bytes: 7"]],
    ]);
  });

  it("reads German digit grouping too", async () => {
    await i18next.changeLanguage("de");
    try {
      const folded = foldFriendlyEvents([
        event("transfer_data", 0, "a", ["Payload bytes: 1.234"]),
        event("transfer_data", 1, "b", ["Payload bytes: 1.000"]),
      ]);
      expect(folded.events[0].details).toEqual(["Blocks: 2", "Payload bytes: 2.234"]);
    } finally {
      await i18next.changeLanguage("en");
    }
  });
});

describe("summarizeFriendlyEvents", () => {
  it("lists each action once in time order, the transfer first among equals", () => {
    const items = summarizeFriendlyEvents([
      event("session", 0, "Activate Programming Session", ["Session: 0x02"]),
      event("session", 1, "Programming Session active", [], "response"),
      event("read_identifier", 2, "Read identifier 0xF190 (VIN)"),
      event("read_identifier", 3, "Read identifier 0xF18C (ECU Serial Number)"),
      event("negative_response", 4, "Negative Response: x", ["NRC"], "response"),
      event("request_download", 5, "Request Download", ["Address: 0x80000", "Size: 4,096 bytes"]),
      event("transfer_data", 6, "Transfer Data (2 blocks)", ["Blocks: 2", "Payload bytes: 20"]),
      event("transfer_exit", 8, "Transfer complete", [], "response"),
      event("session", 9, "Activate Programming Session"),
      event("ecu_reset", 10, "Reset ECU"),
    ]);
    expect(items.map((i) => [i.title, i.startTimestampUs, i.endTimestampUs, i.eventCount, i.details])).toEqual([
      ["Activate Programming Session", 0, 0, 1, ["Session: 0x02"]],
      ["Identify ECU / read identifiers", 2, 2, 1, []],
      ["Negative Response: x", 4, 4, 1, ["NRC"]],
      ["Flash / transfer data", 5, 8, 3, ["Address: 0x80000", "Size: 4,096 bytes", "Blocks: 2", "Payload bytes: 20"]],
    ]);
  });

  it("lists the details of a transfer without download request once", () => {
    const items = summarizeFriendlyEvents([event("transfer_data", 0, "T", ["Block: 1", "Payload bytes: 3"])]);
    expect(items[0].details).toEqual(["Block: 1", "Payload bytes: 3"]);
  });
});

describe("chooseTransportMode", () => {
  it("uses decoded messages as they are", () => {
    const messages = [req("22 F1 90")];
    expect(chooseTransportMode({ sourceName: "x", frames: [frame(0x7e0, "03 22 F1 90")], messages })).toEqual({
      mode: "existing",
      messages,
      candidates: [],
    });
  });

  it("tries K-Line only when a frame is one, and a preferred mode alone", () => {
    const can = [frame(0x7e0, "02 10 03", 0), frame(0x7e8, "02 50 03", 1000)];
    expect(chooseTransportMode({ sourceName: "x", frames: can }).candidates.map((c) => c.mode)).toEqual([
      "normal",
      "extended",
      "tp20",
    ]);
    const withKline = [...can, kl(true, "81", 2000)];
    expect(
      chooseTransportMode({ sourceName: "x", frames: withKline, preferredMode: "auto" })
        .candidates.map((c) => c.mode)
        .sort(),
    ).toEqual(["extended", "kline", "normal", "tp20"]);
    const only = chooseTransportMode({ sourceName: "x", frames: can, preferredMode: "extended" });
    expect([only.mode, only.candidates.map((c) => c.mode)]).toEqual(["extended", ["extended"]]);
  });

  it("scores a confirmed pair once per service and address pair", () => {
    const frames = [
      frame(0x7e0, "02 10 03", 0),
      frame(0x7e8, "02 50 03", 1000),
      frame(0x7e0, "02 10 03", 2000),
      frame(0x7e8, "02 50 03", 3000),
      frame(0x7e0, "02 3E 00", 4000),
    ];
    const c = chooseTransportMode({ sourceName: "x", frames, preferredMode: "normal" }).candidates[0];
    expect(c).toEqual({
      mode: "normal",
      score: 4 * 12 + 8 + 5 - 0.5,
      messageCount: 5,
      usefulMessageCount: 4,
      completeMessageCount: 5,
      confirmedPairCount: 1,
    });
  });

  it("leaves nothing to decode without frames", () => {
    expect(chooseTransportMode({ sourceName: "x" })).toEqual({ mode: "existing", messages: [], candidates: [] });
  });
});

const sample = (over: Partial<FriendlyLog>): FriendlyLog => ({
  sourceName: "s",
  generatedAt: clock.toISOString(),
  transportMode: "existing",
  detectedProtocol: "unknown",
  frameCount: 0,
  messageCount: 0,
  usefulMessageCount: 0,
  omittedNoiseCount: 0,
  candidates: [],
  summary: [],
  events: [],
  ...over,
});

describe("renderFriendlyLogMarkdown", () => {
  it("escapes | and line breaks in the details table only", () => {
    const e = event("custom_service", 2_500_000, "K-Line | Custom\nService", ["a|b", "c"]);
    const text = renderFriendlyLogMarkdown(
      sample({
        events: [e],
        summary: [
          { title: e.title, startTimestampUs: 2_500_000, endTimestampUs: 2_500_000, eventCount: 1, details: ["a|b"] },
        ],
      }),
    );
    expect(text).toContain("\n1. 0.000s K-Line | Custom\nService - a|b\n");
    expect(text).toContain("\n| 0.000s | REQ | 7E0 -> 7E8 | K-Line \\| Custom Service | a\\|b; c |  |\n");
  });

  it("says when nothing was recognized and ends with one line feed", () => {
    const text = renderFriendlyLogMarkdown(sample({ appVersion: "  " }));
    expect(text).toContain("\n- Created with Quorvane unknown ");
    expect(text).toContain("\nNo high-level diagnostic actions were recognized.\n");
    expect(text.endsWith("\n\n## Details\n\nNo diagnostic events were recognized.\n")).toBe(true);
    expect(text).not.toContain("## Transport candidates");
  });

  it("writes wide identifiers with eight digits and a missing peer as -", () => {
    const e = { ...event("obd2", 0), txId: 0x18db33f1, rxId: undefined };
    expect(renderFriendlyLogMarkdown(sample({ events: [e] }))).toContain("| 18DB33F1 -> - |");
  });
});

describe("golden friendly logs", () => {
  const render = (log: FriendlyLog) => renderFriendlyLogMarkdown(log);

  it("a frame-only UDS flash session", async () => {
    const { frames } = await readCandumpLog(testdata("uds-flash.log"));
    const log = buildFriendlyLog({
      sourceName: "uds-flash.log",
      frames,
      preferredMode: "auto",
      appVersion: "1.4.0",
      generatedAt: clock,
    });
    expect(log.transportMode).toBe("normal");
    expect(render(log)).toBe(testdata("uds-flash.friendly.md"));
  });

  it("a workshop session of decoded messages", () => {
    const { isotpMessages } = readVorlixLog(testdata("workshop.vorlix.log"));
    const log = buildFriendlyLog({
      sourceName: "workshop.vorlix.log",
      messages: isotpMessages,
      appVersion: "1.4.0",
      generatedAt: clock,
    });
    expect(log.detectedProtocol).toBe("mixed");
    expect(render(log)).toBe(testdata("workshop.friendly.md"));
  });

  it("a KWP 2000 session on K-Line", () => {
    const ms = 1000;
    const frames = [
      kl(true, "81", 0),
      kl(false, "C1 EF 8F", 40 * ms),
      kl(true, "10 85", 100 * ms),
      kl(false, "50 85", 140 * ms),
      kl(true, "1A 9B", 200 * ms),
      kl(false, "5A 9B 30 33 31 39 30 36 30 31 38", 260 * ms),
      kl(true, "27 01", 400 * ms),
      kl(false, "67 01 12 34", 440 * ms),
      kl(true, "27 02 56 78", 500 * ms),
      kl(false, "67 02 34", 540 * ms),
      kl(true, "31 C4 01", 600 * ms),
      kl(false, "7F 31 78", 700 * ms),
      kl(false, "71 C4", 1200 * ms),
      kl(true, "36 00 11 22 33", 1300 * ms),
      kl(false, "76", 1340 * ms),
      kl(true, "3E", 1400 * ms),
      kl(false, "7E", 1440 * ms),
      kl(true, "36 44 55 66 77", 1500 * ms),
      kl(false, "76", 1540 * ms),
      kl(true, "37", 1600 * ms),
      kl(false, "77", 1640 * ms),
      kl(true, "B2 01", 1700 * ms),
      kl(false, "F2 01", 1740 * ms),
    ];
    const log = buildFriendlyLog({ sourceName: "ecu kline.bin", frames, generatedAt: clock });
    expect(log.transportMode).toBe("kline");
    expect(render(log)).toBe(testdata("kline.friendly.md"));
  });
});

describe("friendlyLogFileName", () => {
  it.each([
    ["my trace.txt", "my-trace-friendly-log.md"],
    ["trace", "trace-friendly-log.md"],
    ["a.b.log", "a.b-friendly-log.md"],
    ["live-capture", "live-capture-friendly-log.md"],
    ["a<b>|c.asc", "a-b-c-friendly-log.md"],
    ["../../etc/x.log", "..-..-etc-x-friendly-log.md"],
    [".log", "can-log-friendly-log.md"],
    ["", "can-log-friendly-log.md"],
  ])("%s", (source, expected) => {
    expect(friendlyLogFileName(source)).toBe(expected);
  });
});

describe("exportFriendlyLog", () => {
  function recorder(answer: string | null, writeFails?: string) {
    const r = {
      chosen: [] as { title: string; name: string; filters: unknown }[],
      written: new Map<string, string>(),
      alerts: [] as string[],
    };
    const deps: SaveDeps = {
      now: () => clock,
      chooseFile: async (name, filters, title) => {
        r.chosen.push({ title, name, filters });
        return answer;
      },
      writeText: async (path, text) => {
        if (writeFails) throw new Error(writeFails);
        r.written.set(path, text);
      },
      writeBytes: async () => {
        throw new Error("not a text");
      },
      alert: (m) => r.alerts.push(m),
    };
    return { r, deps };
  }
  const frames = [frame(0x7e0, "02 10 03", 0), frame(0x7e8, "02 50 03", 1000)];

  it("writes the rendered log of a live capture under its default name", async () => {
    const { r, deps } = recorder("/tmp/out.md");
    expect(await exportFriendlyLog({ frames, messages: [], sourceName: null, appVersion: "2.0.1" }, deps)).toBe(true);
    expect(r.chosen).toEqual([
      {
        title: "Export Friendly Log as Markdown",
        name: "live-capture-friendly-log.md",
        filters: [{ name: "Markdown", extensions: ["md"] }],
      },
    ]);
    const text = r.written.get("/tmp/out.md")!;
    expect(text.split("\n").slice(0, 5)).toEqual([
      "# Friendly CAN Log - live-capture",
      "",
      "- **Generated:** 2025-06-01T08:15:30.123Z",
      expect.stringMatching(/^- Created with Quorvane 2\.0\.1 /),
      "- **Transport:** normal",
    ]);
  });

  it("uses stored messages as they are; the dialog is titled in the interface language", async () => {
    const { r, deps } = recorder("/tmp/m.md");
    await i18next.changeLanguage("de");
    try {
      await exportFriendlyLog({ frames: [], messages: [req("22 F1 90")], sourceName: "c.pcapng" }, deps);
    } finally {
      await i18next.changeLanguage("en");
    }
    expect([r.chosen[0].title, r.chosen[0].name]).toEqual([
      "Freundliches Log als Markdown exportieren",
      "c-friendly-log.md",
    ]);
    expect(r.written.get("/tmp/m.md")).toContain("- **Transport:** existing\n");
    expect(r.written.get("/tmp/m.md")).toContain("- Created with Quorvane unknown ");
  });

  it("does nothing with nothing stored, and nothing on cancel", async () => {
    const empty = recorder("/tmp/x.md");
    expect(await exportFriendlyLog({ frames: [], messages: [], sourceName: "x.log" }, empty.deps)).toBe(false);
    expect(empty.r.chosen).toEqual([]);
    const cancel = recorder(null);
    expect(await exportFriendlyLog({ frames, messages: [], sourceName: "x.log" }, cancel.deps)).toBe(false);
    expect([cancel.r.written.size, cancel.r.alerts]).toEqual([0, []]);
  });

  it("shows a failed write", async () => {
    const { r, deps } = recorder("/tmp/ro/x.md", "fs.write_text_file not allowed on path /tmp/ro/x.md");
    expect(await exportFriendlyLog({ frames, messages: [], sourceName: "x.log" }, deps)).toBe(false);
    expect(r.alerts).toEqual(["Failed to save file: fs.write_text_file not allowed on path /tmp/ro/x.md"]);
  });
});
