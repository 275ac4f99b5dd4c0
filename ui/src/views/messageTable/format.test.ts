import { describe, expect, it } from "vitest";
import type { TransportMessage } from "../../engine";
import {
  calculateDataBytesPerLine,
  dataCellText,
  formatHexPreview,
  formatMessageId,
  formatRxId,
  getVisibleHint,
} from "./format";

const bytes = (n: number) => Array.from({ length: n }, (_, i) => i & 0xff);

describe("message identifiers", () => {
  it.each([
    [0x7e0, false, "7E0"],
    [0x7ff, false, "7FF"],
    [0x800, false, "00000800"],
    [0x18da10f1, false, "18DA10F1"],
    [0xf1, true, "F1"],
    [0x5, true, "05"],
    [undefined, false, "\u2013"],
    [undefined, true, "\u2013"],
  ])("%s (K-Line %s) → %s", (id, kline, text) => {
    expect(formatMessageId(id, kline)).toBe(text);
  });

  it.each([
    [{ rxId: 0x7e8, direction: "request" as const }, "7E8"],
    [{ rxId: undefined, direction: "response" as const }, "\u2013"],
    [{ rxId: 0x300, pairingType: "functional" as const, direction: "request" as const }, "*"],
    [{ rxId: 0x300, pairingType: "functional" as const, direction: "response" as const }, "300"],
  ])("receiver of %o → %s", (m, text) => {
    expect(formatRxId(m)).toBe(text);
  });
});

describe("data preview", () => {
  it.each([
    [24, false, formatHexPreview(bytes(24))],
    [25, false, "▶ " + formatHexPreview(bytes(24)) + " …"],
    [25, true, "▼ " + formatHexPreview(bytes(24)) + " …"],
  ])("%d bytes (unfolded %s)", (n, unfolded, text) => {
    expect(dataCellText(bytes(n), unfolded)).toBe(text);
  });

  it("shows all 24 bytes without a mark", () => {
    expect(dataCellText(bytes(24), false).split(" ")).toHaveLength(24);
  });
});

describe("calculateDataBytesPerLine", () => {
  it.each([
    [48, 24, 1],
    [0, 24, 1],
    [1000, 24, 32],
    [10_000, 24, 64],
    [100, 0, 32],
    [72, 24, 1],
    [96, 24, 2],
  ])("width %d with 'FF ' %d px wide → %d", (w, ff, n) => {
    expect(calculateDataBytesPerLine(w, ff)).toBe(n);
  });

  it("is always a power of two up to 64", () => {
    for (let w = 0; w < 3000; w += 7) {
      const n = calculateDataBytesPerLine(w, 23.4);
      expect([1, 2, 4, 8, 16, 32, 64]).toContain(n);
    }
  });
});

describe("getVisibleHint", () => {
  const readDid: TransportMessage = {
    timestamp_us: 0,
    txId: 0x7e0,
    rxId: 0x7e8,
    direction: "request",
    data: Uint8Array.of(0x22, 0xf1, 0x90),
    frameCount: 1,
    complete: true,
    frameIndices: [0],
    dlc: 3,
    transportProtocol: "isotp",
  };

  it("is null while hints are off", () => {
    expect(getVisibleHint(readDid, { showHints: false, smartCaptureEnabled: false })).toBeNull();
  });

  it.each([
    ["Smart Capture off", false, false, true],
    ["relevant under Smart Capture", true, true, true],
    ["not relevant under Smart Capture", true, false, false],
  ])("%s", (_, smart, relevant, shown) => {
    const hint = getVisibleHint(readDid, { showHints: true, smartCaptureEnabled: smart, relevant: () => relevant });
    expect(hint !== null).toBe(shown);
    if (hint) expect(hint.summary).toContain("F190");
  });

  it("transport-kind messages keep their hint under Smart Capture", () => {
    const control: TransportMessage = {
      ...readDid,
      transportProtocol: "tp20",
      messageKind: "transport",
      data: Uint8Array.of(0xa3),
      tp20Meta: { kind: "connection_test" },
    };
    expect(
      getVisibleHint(control, { showHints: true, smartCaptureEnabled: true, relevant: () => false }),
    ).not.toBeNull();
  });
});
