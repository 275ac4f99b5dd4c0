import { describe, expect, it } from "vitest";
import { FilteredFrameView, FrameList, IndexList } from "../../capture";
import type { CanFrame } from "../../engine";
import { RecordingContext, recordingCanvas } from "../../testing";
import { drawnRows, recordDrawnRows } from "../drawnRows";
import { FRAME_TABLE_COLOR_NAMES, FrameTableRenderer, frameIndicatorColor, frameRowBackground } from "./renderer";

const COLORS = Object.fromEntries(FRAME_TABLE_COLOR_NAMES.map((n) => [n, `c:${n}`]));

function listOf(frames: CanFrame[]): FrameList {
  const list = new FrameList();
  for (const f of frames) list.push(f);
  return list;
}

function setup(
  frames: CanFrame[],
  opts: { isKline?: boolean; filtered?: number[]; width?: number; height?: number } = {},
) {
  const ctx = new RecordingContext(8);
  const r = new FrameTableRenderer(recordingCanvas(ctx), 2);
  r.colors = COLORS;
  r.resize(opts.width ?? 1200, opts.height ?? 320);
  const list = listOf(frames);
  let view: FilteredFrameView | null = null;
  if (opts.filtered) {
    const idx = new IndexList();
    for (const i of opts.filtered) idx.push(i);
    view = new FilteredFrameView(list, idx);
  }
  const base = list.length > 0 ? list.timestampAt(0) : 0;
  r.setData(view, list, view === null, base, null, null, undefined, undefined, opts.isKline ?? false);
  ctx.reset();
  return { ctx, r, list };
}

const can = (t: number, id: number, data: number[], extra: Partial<CanFrame> = {}): CanFrame => ({
  timestamp_us: t,
  id,
  dlc: data.length,
  data,
  ...extra,
});

recordDrawnRows(true);

describe("FrameTableRenderer", () => {
  it("fails without a 2D context", () => {
    expect(() => new FrameTableRenderer(recordingCanvas(null))).toThrow("Failed to get 2D context");
  });

  it("sizes the backing store by the pixel ratio and measures the column budgets", () => {
    const canvas = recordingCanvas(new RecordingContext(8));
    const r = new FrameTableRenderer(canvas, 2);
    r.resize(1000, 300);
    expect([canvas.width, canvas.height, canvas.style.width, canvas.style.height]).toEqual([
      2000,
      600,
      "1000px",
      "300px",
    ]);
    expect(r.columnWidths[7]).toBe(486);
    expect(r.dataMaxChars).toBe(Math.floor((486 - 10) / 8));
    expect(r.asciiMaxChars).toBe(Math.floor((100 - 10) / 8));
  });

  it.each([
    ["no frames", [] as CanFrame[], undefined, "No frames"],
    ["a filter that hides all", [can(0, 1, [1])], [] as number[], "No matching frames"],
  ])("paints the note for %s, after the two background fills", (_, frames, filtered, note) => {
    const { ctx, r } = setup(frames, { filtered });
    r.render(0);
    expect(ctx.rects.slice(0, 2).map((x) => x.fillStyle)).toEqual(["c:bg-primary", "c:table-panel-bg"]);
    expect(ctx.texts).toEqual([
      expect.objectContaining({ text: note, fillStyle: "c:text-dimmed", textAlign: "center" }),
    ]);
  });

  it("writes the cells of a K-Line row: source → target, checksum, KLINE, payload", () => {
    const { ctx, r } = setup([can(1_000_000, 0, [0x81, 0x10, 0xf1, 0x3e, 0x01], { is_kline: true })], {
      isKline: true,
    });
    r.render(0);
    const row = ctx.textsAt(16).map((t) => [t.text, t.fillStyle]);
    expect(row).toEqual([
      ["1", "c:table-index"],
      ["0.000", "c:table-timestamp"],
      ["F1", "c:table-kline-source"],
      ["→", "c:table-kline-arrow"],
      ["10", "c:table-kline-target"],
      ["01", "c:table-kline-checksum"],
      ["KLINE", "#b388ff"],
      ["1", "c:table-dlc"],
      ["3E", "c:table-data"],
      [">", "c:table-ascii"],
    ]);
    // Source, arrow and target sit at +4, +24 and +40 in the identifier cell.
    const xs = ctx
      .textsAt(16)
      .slice(2, 5)
      .map((t) => t.x);
    expect([xs[1] - xs[0], xs[2] - xs[0]]).toEqual([20, 36]);
  });

  it("draws each of several rows of different kinds as it draws that row alone", () => {
    const rows = [
      can(0, 0, [0x80, 0x10, 0xf1], { is_kline: true }),
      can(1_000, 0x7e0, [0x02, 0x10, 0x03]),
      can(2_000, 0, [0x81, 0x10, 0xf1, 0x3e, 0x01], { is_kline: true }),
      can(3_000, 0x18da10f1, [], { extended: true }),
    ];
    const texts = (ctx: RecordingContext) => ctx.texts.map((t) => [t.text, t.x, t.textAlign, t.fillStyle]);
    const alone = rows.map((f, i) => {
      const { ctx, r } = setup([f], { isKline: true });
      r.baseTimestamp = 0;
      r.render(0);
      // Only the index differs from the row drawn among the others.
      return texts(ctx).map((c, k) => (k === 0 ? [String(i + 1), ...c.slice(1)] : c));
    });
    const { ctx, r } = setup(rows, { isKline: true });
    r.render(0);
    r.render(0);
    const perRow = alone.map((a) => a.length);
    const drawnTwice = texts(ctx);
    const once = drawnTwice.slice(drawnTwice.length / 2);
    let at = 0;
    for (let i = 0; i < rows.length; i++) {
      expect(once.slice(at, at + perRow[i])).toEqual(alone[i]);
      at += perRow[i];
    }
    expect(at).toBe(once.length);
  });

  it("shows a header-only K-Line frame with DLC 0, no payload and no checksum", () => {
    const { ctx, r } = setup([can(0, 0, [0x80, 0x10, 0xf1], { is_kline: true })], { isKline: true });
    r.render(0);
    expect(ctx.textsAt(16).map((t) => t.text)).toEqual(["1", "0.000", "F1", "→", "10", "--", "KLINE", "0", "--"]);
  });

  it("in K-Line mode a CAN frame keeps its identifier and bytes but says KLINE", () => {
    const { ctx, r } = setup([can(0, 0x7e0, [0x02, 0x10, 0x03])], { isKline: true });
    r.render(0);
    expect(ctx.textsAt(16).map((t) => t.text)).toEqual(["1", "0.000", "7E0", "S", "KLINE", "3", "02 10 03", "..."]);
  });

  it.each([
    ["classic standard", can(0, 0x5, [1, 2]), ["005", "c:table-id-standard"], ["S", "CAN"]],
    ["extended", can(0, 0x18da10f1, [1], { extended: true }), ["18DA10F1", "c:table-id-extended"], ["E", "CAN"]],
    ["FD", can(0, 0x100, [1], { is_fd: true }), ["100", "c:table-id-standard"], ["S", "FD"]],
    [
      "FD with bit-rate switch",
      can(0, 0x100, [1], { is_fd: true, bitrate_switch: true }),
      ["100", "c:table-id-standard"],
      ["S", "BRS"],
    ],
  ])("a %s frame", (_, frame, [id, idColor], [ext, mode]) => {
    const { ctx, r } = setup([frame]);
    r.render(0);
    const texts = ctx.textsAt(16);
    expect([texts[2].text, texts[2].fillStyle]).toEqual([id, idColor]);
    expect([texts[3].text, texts[4].text]).toEqual([ext, mode]);
  });

  it("times rows from the first stored frame even when the filter hides it", () => {
    const { ctx, r } = setup([can(10_000_000, 1, [1]), can(11_500_000, 2, [2])], { filtered: [1] });
    r.render(0);
    expect(
      ctx
        .textsAt(16)
        .slice(0, 2)
        .map((t) => t.text),
    ).toEqual(["2", "1.500"]);
  });

  it("paints only the rows in view, one extra below, and reports them", () => {
    const frames = Array.from({ length: 1000 }, (_, i) => can(i * 1000, i, [i & 0xff]));
    const { ctx, r } = setup(frames, { height: 320 });
    r.render(32 * 500 + 10);
    const rows = ctx.texts.filter((t) => t.textAlign === "right" && t.fillStyle === "c:table-index").map((t) => t.text);
    expect(rows[0]).toBe("501");
    expect(rows.length).toBe(12);
    expect(drawnRows("frames").map((d) => Number(d[0]) - 1)).toEqual(Array.from({ length: 12 }, (_, k) => 500 + k));
  });

  it("reports its rows for automation only while recording is on", () => {
    const { r } = setup([can(0, 1, [1])]);
    recordDrawnRows(false);
    r.render(0);
    expect(drawnRows("frames")).toEqual([]);
    recordDrawnRows(true);
    r.render(0);
    expect(drawnRows("frames")).toEqual([["1", "0.000", "001", "S", "CAN", "1", "01", "."]]);
  });

  it("reads missing theme variables as white", () => {
    const r = new FrameTableRenderer(recordingCanvas(new RecordingContext()));
    expect(Object.values(r.colors).every((c) => c === "#ffffff")).toBe(true);
    expect(Object.keys(r.colors)).toHaveLength(new Set(FRAME_TABLE_COLOR_NAMES).size);
  });
});

describe("frame row colours", () => {
  const base = {
    selectedFrameIndex: 3,
    measureFrameIndex: 4,
    searchMatches: new Set([3, 4, 5, 6]),
    searchResultIndex: 6,
  };
  it.each([
    [3, 0, "table-row-selected", "accent"],
    [4, 1, "table-row-measure", "table-direction-response"],
    [6, 2, "table-row-search", "table-search-ring"],
    [5, 3, "table-row-search", "table-search-bar"],
    [7, 4, "surface-striped", null],
    [8, 5, "table-panel-bg", null],
  ])("store index %d at visible row %d", (i, row, bg, indicator) => {
    expect(frameRowBackground(base, i, row)).toBe(bg);
    expect(frameIndicatorColor(base, i)).toBe(indicator);
  });
});
