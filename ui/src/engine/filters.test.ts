import { describe, expect, it } from "vitest";
import {
  buildSearchPattern,
  defaultFilterState,
  editFilter,
  formatIdHex,
  frameMatchesFilter,
  idFilterMatcher,
  idPatternMatches,
  isFrameFilterNeutral,
  isKlineKeepalive,
  isSearchTextAcceptable,
  isTp20ConnectionCheck,
  messageMatchesFilter,
  payloadContains,
  recordingIdFilterPasses,
  type FilterFields,
} from "./filters";
import { createSmartCaptureState, isSmartCaptureRelevant, recordSmartCaptureMessage } from "./smartCapture";
import { frame, isotpMessage } from "../testing";
import type { CanFrame, TransportMessage } from "./transport/types";

const filterOf = (changes: Partial<FilterFields>) => editFilter(defaultFilterState, changes);

const message = (txId: number, data: string, extra: Partial<TransportMessage> = {}): TransportMessage =>
  isotpMessage(txId, undefined, "response", data, extra);

describe("identifier patterns", () => {
  it.each([
    [0x7e0, false, "7E0"],
    [0x7, false, "007"],
    [0x18daf110, true, "18DAF110"],
    [0x123, true, "00000123"],
  ])("formatIdHex(%i, %s) = %s", (id, ext, text) => {
    expect(formatIdHex(id, ext)).toBe(text);
  });

  // [filter text, id, extended, shown]
  it.each([
    ["7E0,7E8", 0x7e0, false, true],
    ["7E0,7E8", 0x7e8, false, true],
    ["7E0,7E8", 0x7e1, false, false],
    ["18DA*", 0x18daf110, true, true],
    ["18DA*", 0x18db33f1, true, false],
    ["18da*", 0x18daf110, true, true],
    ["7E", 0x7e0, false, false],
    ["7E0,", 0x123, false, true],
    ["7E(", 0x7e0, false, false],
    ["7E[08]", 0x7e8, false, true],
    [" 7e0 ", 0x7e0, false, true],
    ["*F1", 0x18daf1f1, true, true],
  ])("%j against %i (extended %s) → %s", (text, id, extended, shown) => {
    expect(idFilterMatcher(text).matches(id, extended)).toBe(shown);
    const f: CanFrame = { timestamp_us: 0, id, extended, dlc: 0, data: [] };
    expect(frameMatchesFilter(f, filterOf({ idFilter: text }))).toBe(shown);
  });

  it("an invalid expression is looked for as a substring", () => {
    expect(idPatternMatches("7E(0", "7E(")).toBe(true);
    expect(idPatternMatches("7E0", "")).toBe(true);
  });

  it("the recording filter lets K-Line frames and a blank text pass", () => {
    expect(recordingIdFilterPasses(frame(0x123, "01"), "7E0")).toBe(false);
    expect(recordingIdFilterPasses(frame(0x7e0, "01"), "7E0")).toBe(true);
    expect(recordingIdFilterPasses(frame(0, "8110F13E", 0, true), "7E0")).toBe(true);
    expect(recordingIdFilterPasses(frame(0x123, "01"), "  ")).toBe(true);
  });
});

describe("frameMatchesFilter", () => {
  const can = frame(0x7e0, "0102030405");
  const ext = frame(0x18daf110, "0102");
  // 83 F1 10 + 3 payload bytes + checksum: a K-Line frame with 3 payload bytes.
  const kline = frame(0, "83F11062F19000", 0, true);
  it.each([
    ["neutral", {}, [true, true, true]],
    ["no extended", { showExtended: false }, [true, false, true]],
    ["no standard", { showStandard: false }, [false, true, true]],
    ["length 3-4", { minDlc: 3, maxDlc: 4 }, [false, false, true]],
    ["length 5", { minDlc: 5, maxDlc: 5 }, [true, false, false]],
    ["hidden 7E0", { hiddenEcus: [0x7e0] }, [false, true, true]],
    ["ID filter 18DA*", { idFilter: "18DA*" }, [false, true, true]],
  ] as Array<[string, Partial<FilterFields>, boolean[]]>)("%s", (_, changes, expected) => {
    const f = filterOf(changes);
    expect([can, ext, kline].map((x) => frameMatchesFilter(x, f))).toEqual(expected);
  });

  it.each([
    [{}, true],
    [{ showExtended: false }, false],
    [{ minDlc: 1 }, false],
    [{ maxDlc: 63 }, false],
    [{ maxDlc: 255 }, true],
    [{ hiddenEcus: [1] }, false],
    [{ idFilter: " " }, true],
    [{ idFilter: "7E0" }, false],
    [{ showIsoTp: true, hiddenHintTypes: ["negative" as const] }, true],
  ] as Array<[Partial<FilterFields>, boolean]>)("neutral %j → %s", (changes, neutral) => {
    expect(isFrameFilterNeutral(filterOf(changes))).toBe(neutral);
  });

  it("edits get new numbers, also when the contents are the same", () => {
    const a = editFilter(defaultFilterState, { idFilter: "7E0" });
    const b = editFilter(a, { idFilter: "" });
    const c = editFilter(b, (prev) => ({ idFilter: prev.idFilter }));
    expect(new Set([defaultFilterState.edit, a.edit, b.edit, c.edit]).size).toBe(4);
  });
});

describe("messageMatchesFilter", () => {
  it("tests only txId against hidden ECUs and the ID filter; never the length range", () => {
    const f = filterOf({ hiddenEcus: [0x7e0], minDlc: 50 });
    expect(messageMatchesFilter(message(0x7e0, "62F190"), f, false)).toBe(false);
    expect(messageMatchesFilter(message(0x7e8, "62F190", { rxId: 0x7e0 }), f, false)).toBe(true);
    const g = filterOf({ idFilter: "7E8" });
    expect(messageMatchesFilter(message(0x7e0, "22", { rxId: 0x7e8 }), g, false)).toBe(false);
  });

  it.each([
    ["7F 22 31 is negative", "7F2231", false],
    ["62 F1 90 is positive", "62F190", true],
  ])("hidden hint type negative: %s", (_, data, shown) => {
    expect(messageMatchesFilter(message(0x7e8, data), filterOf({ hiddenHintTypes: ["negative"] }), false)).toBe(shown);
  });

  it("hides TP2.0 connection checks and K-Line keepalives on request", () => {
    const check = message(0x300, "A30F8AFF32FF", {
      transportProtocol: "tp20",
      messageKind: "transport",
      tp20Meta: { kind: "connection_test" },
    });
    const keepalive = message(0x10, "7E", { transportProtocol: "kline" });
    expect(isTp20ConnectionCheck(check)).toBe(true);
    expect(isKlineKeepalive(keepalive)).toBe(true);
    expect(messageMatchesFilter(check, filterOf({ hideTp20ConnectionChecks: true }), false)).toBe(false);
    expect(messageMatchesFilter(keepalive, filterOf({ hideKlineKeepalive: true }), false)).toBe(false);
    expect(messageMatchesFilter(keepalive, filterOf({}), false)).toBe(true);
  });

  it("with Smart Capture active hides CCP payload messages of unconfirmed pairs until confirmed", () => {
    const s = createSmartCaptureState();
    const relevant = (m: TransportMessage) => isSmartCaptureRelevant(m, s);
    const payload = message(0x101, "FF000512", { transportProtocol: "ccp", rxId: 0x100 });
    const f = filterOf({ isotpAddressing: "ccp" });
    expect(messageMatchesFilter(payload, f, true, relevant)).toBe(false);
    expect(messageMatchesFilter(payload, f, false, relevant)).toBe(true);
    for (const ctr of [5, 6, 7]) {
      recordSmartCaptureMessage(
        message(0x100, `0C${ctr.toString(16).padStart(2, "0")}00`, {
          transportProtocol: "ccp",
          direction: "request",
          timestamp_us: ctr,
        }),
        s,
      );
      recordSmartCaptureMessage(
        message(0x101, `FF00${ctr.toString(16).padStart(2, "0")}`, {
          transportProtocol: "ccp",
          rxId: 0x100,
          timestamp_us: ctr,
        }),
        s,
      );
    }
    expect(messageMatchesFilter(payload, f, true, relevant)).toBe(true);
  });
});

describe("search patterns", () => {
  it.each([
    ["22 F1-90:", "hex", [0x22, 0xf1, 0x90]],
    ["22f190", "hex", [0x22, 0xf1, 0x90]],
    ["22F", "hex", undefined],
    ["22G1", "hex", undefined],
    ["", "hex", undefined],
    ["VIN", "ascii", [0x56, 0x49, 0x4e]],
    [" a", "ascii", [0x20, 0x61]],
    ["Ä", "ascii", undefined],
    ["", "ascii", undefined],
  ] as const)("%j in %s → %j", (text, mode, bytes) => {
    expect(buildSearchPattern(text, mode)?.pattern).toEqual(bytes);
  });

  it.each([
    ["22F", "hex", false],
    ["22 F", "hex", false],
    ["22F1", "hex", true],
    ["22G", "hex", true],
    ["", "hex", true],
    ["abc", "ascii", true],
  ] as const)("acceptable %j (%s) → %s", (text, mode, ok) => {
    expect(isSearchTextAcceptable(text, mode)).toBe(ok);
  });

  it.each([
    [[0x56, 0x49, 0x4e], "VIN", true],
    [[0x76, 0x69, 0x6e], "VIN", false],
    [[0x01, 0x56, 0x49, 0x4e, 0x02], "VIN", true],
    [[0x56, 0x49], "VIN", false],
    [[], "V", false],
  ])("payloadContains(%j, %s) → %s", (data, text, found) => {
    expect(payloadContains(data, buildSearchPattern(text, "ascii")!)).toBe(found);
  });
});
