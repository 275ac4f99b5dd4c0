import { describe, expect, it, vi } from "vitest";
import { FilteredMessageView, IndexList } from "../../capture";
import type { TransportMessage } from "../../engine";
import { drawnRows, recordDrawnRows } from "../drawnRows";
import { RecordingContext, recordingCanvas } from "../../testing";
import {
  MESSAGE_TABLE_COLOR_NAMES,
  MessageTableRenderer,
  messageIndicatorColor,
  messageRowBackground,
} from "./renderer";

// Icon outlines are SVG paths; node has no Path2D.
vi.stubGlobal(
  "Path2D",
  class {
    constructor(readonly d: string) {}
  },
);

const COLORS = Object.fromEntries(MESSAGE_TABLE_COLOR_NAMES.map((n) => [n, `c:${n}`]));

const message = (over: Partial<TransportMessage>): TransportMessage => ({
  timestamp_us: 5_000_000,
  txId: 0x7e0,
  rxId: 0x7e8,
  direction: "request",
  data: Uint8Array.of(0x22, 0xf1, 0x90),
  frameCount: 1,
  complete: true,
  frameIndices: [0],
  dlc: 3,
  transportProtocol: "isotp",
  ...over,
});

interface Opts {
  filtered?: number[];
  showHints?: boolean;
  smart?: boolean;
  expandedHints?: number[];
  expandedData?: number[];
  width?: number;
  height?: number;
}

function setup(messages: TransportMessage[], o: Opts = {}) {
  const ctx = new RecordingContext(8);
  const r = new MessageTableRenderer(recordingCanvas(ctx), 1, "TestSans");
  r.colors = COLORS;
  r.resize(o.width ?? 1000, o.height ?? 400);
  const idx = new IndexList();
  for (const i of o.filtered ?? messages.map((_, i) => i)) idx.push(i);
  const view = new FilteredMessageView(messages, idx);
  const base = view.length > 0 ? view.msgAt(0).timestamp_us : 0;
  r.setData(
    view,
    messages,
    base,
    null,
    undefined,
    undefined,
    o.showHints ?? false,
    o.smart ?? false,
    new Set(o.expandedHints),
    new Set(o.expandedData),
  );
  ctx.reset();
  return { ctx, r };
}

recordDrawnRows(true);

describe("MessageTableRenderer", () => {
  it("fails without a 2D context", () => {
    expect(() => new MessageTableRenderer(recordingCanvas(null))).toThrow("Failed to get 2D context");
  });

  it.each([
    ["no messages", [] as TransportMessage[], undefined, "No messages"],
    ["a filter that hides all", [message({})], [] as number[], "No matching messages"],
  ])("paints the note for %s", (_, messages, filtered, note) => {
    const { ctx, r } = setup(messages, { filtered });
    r.render(0);
    expect(ctx.texts.map((t) => t.text)).toEqual([note]);
  });

  it("writes the main line of a request and a response (RES, not RSP)", () => {
    const { ctx, r } = setup([
      message({ extendedAddr: 0xf1 }),
      message({
        timestamp_us: 5_250_000,
        txId: 0x18daf110,
        rxId: undefined,
        direction: "response",
        data: Uint8Array.of(0x62, 0xf1, 0x90, 0x41),
      }),
    ]);
    r.render(0);
    expect(ctx.textsAt(17).map((t) => [t.text, t.fillStyle])).toEqual([
      ["1", "c:table-index"],
      ["0.000", "c:table-timestamp"],
      ["7E0", "c:table-id-extended"],
      ["7E8", "c:table-id-rx"],
      ["F1", "c:table-cea"],
      ["REQ", "c:table-direction-request"],
      ["3", "c:table-length"],
      ["22 F1 90", "c:table-data"],
    ]);
    expect(ctx.textsAt(34 + 17).map((t) => t.text)).toEqual([
      "2",
      "0.250",
      "18DAF110",
      "\u2013",
      "\u2013",
      "RES",
      "4",
      "62 F1 90 41",
    ]);
  });

  it("a K-Line message shows its addresses as two digits", () => {
    const { ctx, r } = setup([message({ transportProtocol: "kline", txId: 0xf1, rxId: 0x10 })]);
    r.render(0);
    expect(
      ctx
        .textsAt(17)
        .slice(2, 4)
        .map((t) => t.text),
    ).toEqual(["F1", "10"]);
  });

  it("times messages from the first one that passes the filter", () => {
    const { ctx, r } = setup([message({ timestamp_us: 1_000_000 }), message({ timestamp_us: 3_500_000 })], {
      filtered: [1],
    });
    r.render(0);
    expect(ctx.textsAt(17)[1].text).toBe("0.000");
  });

  it("draws the hint line: bulb, status icon and the summary in the hint font", () => {
    const { ctx, r } = setup([message({})], { showHints: true });
    r.render(0);
    const summary = ctx.textsAt(34 + 14);
    expect(summary).toHaveLength(1);
    expect(summary[0]).toMatchObject({ font: "12px TestSans", fillStyle: "c:hint-summary-text", x: 40 + 20 + 18 });
    expect(summary[0].text).toContain("F190");
    // Bulb: three strokes; request icon: circle, question mark, dot.
    expect(ctx.strokes).toEqual(["#fbbf24", "#fbbf24", "#fbbf24", "#60a5fa", "#60a5fa", "#60a5fa"]);
    expect(drawnRows("messages")[0].at(-1)).toBe(summary[0].text);
  });

  it("under Smart Capture an irrelevant payload message shows the bulb alone", () => {
    const { ctx, r } = setup([message({ txId: 0x123, rxId: 0x456, data: Uint8Array.of(0x22, 0xf1, 0x90) })], {
      showHints: true,
      smart: true,
    });
    r.render(0);
    expect(ctx.textsAt(34 + 14)).toEqual([]);
    expect(new Set(ctx.strokes)).toEqual(new Set(["#fbbf24"]));
  });

  function detailMessage(): TransportMessage {
    // A J1939 broadcast: its hint has detail lines with raw bytes.
    return message({
      transportProtocol: "j1939",
      txId: 0x0cf00400,
      rxId: undefined,
      direction: "response",
      data: Uint8Array.of(1, 2, 3, 4, 5, 6, 7, 8),
      j1939Meta: { pgn: 61444, priority: 3, sourceAddress: 0 },
    });
  }

  it.each([
    [1000, true],
    [639, false],
  ])("on a %d px canvas the unfolded details show raw bytes: %s", (width, raw) => {
    const m = detailMessage();
    const { ctx, r } = setup([m], { showHints: true, expandedHints: [0], width });
    const hint = r.getVisibleHint(m)!;
    expect(hint.details!.length).toBeGreaterThan(0);
    expect(r.getRowHeight(0)).toBe(62 + 16 + 20 * hint.details!.length);
    r.render(0);
    const detailTexts = ctx.texts.filter((t) => t.y >= 62);
    expect(detailTexts.some((t) => t.text === `${hint.details![0].name}:` && t.fillStyle === "c:text-dimmed")).toBe(
      true,
    );
    expect(detailTexts.some((t) => t.text === hint.details![0].value && t.font.startsWith("500 12px"))).toBe(true);
    const withRaw = hint.details!.filter((d) => d.rawBytes);
    expect(withRaw.length).toBeGreaterThan(0);
    expect(detailTexts.some((t) => t.text === `[${withRaw[0].rawBytes}]`)).toBe(raw);
  });

  it("unfolds a 100-byte message into four lines of 32 bytes", () => {
    const data = Uint8Array.from({ length: 100 }, (_, i) => i);
    const { ctx, r } = setup([message({ data })], { expandedData: [0], width: 1000 });
    expect(r.dataBytesPerLine).toBe(32);
    expect(r.getRowHeight(0)).toBe(34 + 72);
    r.render(0);
    expect(ctx.textsAt(17).at(-1)!.text.startsWith("▼ 00 01")).toBe(true);
    const lines = ctx.texts.filter((t) => t.textBaseline === "top");
    expect(lines.map((t) => [t.y, t.text.split(" ").length])).toEqual([
      [34 + 8, 32],
      [34 + 22, 32],
      [34 + 36, 32],
      [34 + 50, 4],
    ]);
  });

  it("paints only the rows in view", () => {
    const messages = Array.from({ length: 10_000 }, (_, i) => message({ timestamp_us: i }));
    const { r } = setup(messages, { showHints: true, height: 400 });
    r.render(62 * 5000 + 30);
    expect(drawnRows("messages").map((d) => Number(d[0]) - 1)).toEqual(Array.from({ length: 7 }, (_, k) => 5000 + k));
  });
});

describe("message row colours", () => {
  const s = { selectedMessageIndex: 1, searchMatches: new Set([1, 2, 3]), searchResultIndex: 3 };
  it.each([
    [1, "request", "table-row-selected", "accent"],
    [3, "response", "table-row-search", "table-search-ring"],
    [2, "request", "table-row-search", "table-search-bar"],
    [4, "request", "table-row-request", null],
    [5, "response", "table-row-response", null],
  ] as const)("store index %d (%s)", (i, direction, bg, indicator) => {
    expect(messageRowBackground(s, i, message({ direction }))).toBe(bg);
    expect(messageIndicatorColor(s, i)).toBe(indicator);
  });
});
