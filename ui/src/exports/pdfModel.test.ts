import { describe, expect, it } from "vitest";
import { defaultFilterState, type CanFrame, type FilterState, type TransportMessage } from "../engine";
import { BOTTOM, dumpLines, planRow, prepareText, wrapText, type ReportFont } from "./pdfLayout";
import { FrameList, frameListSnapshot } from "../capture";
import {
  buildPdfRecordSet,
  countPdfRows,
  preparePdfExport,
  describePdfFilters,
  pdfFileName,
  takePdfSnapshot,
  type PdfExportSource,
  type PdfRecord,
  type PdfExportPlan,
  type PdfRecordSet,
  type PdfWorkerRequest,
} from "./pdfModel";
import { pdfTexts } from "./pdfTexts";
import { RECORDS_PER_MESSAGE, SLICES_IN_FLIGHT, runPdfWorker, type PdfWorkerLike } from "./pdfWorkerClient";

const copy = pdfTexts.en.pdf_report;

function source(
  frames: CanFrame[],
  messages: TransportMessage[],
  filter: Partial<FilterState> = {},
  extra: Partial<PdfExportSource> = {},
): PdfExportSource {
  return {
    frames,
    messages,
    filter: { ...defaultFilterState, ...filter },
    smartCaptureEnabled: false,
    classifyTraffic: () => true,
    sourceName: "trace.log",
    appVersion: "1.0",
    syntheticTimestamps: false,
    capturedAt: "2025-06-01T08:15:30.123Z",
    ...extra,
  };
}

const frame = (f: Partial<CanFrame>): CanFrame => ({ timestamp_us: 10, id: 0x7e0, dlc: 2, data: [1, 2], ...f });
const msg = (m: Partial<TransportMessage>): TransportMessage => ({
  timestamp_us: 20,
  txId: 0x7e0,
  direction: "request",
  data: Uint8Array.of(0x22, 0xf1, 0x90),
  frameCount: 1,
  complete: true,
  frameIndices: [],
  dlc: 8,
  ...m,
});

describe("record building", () => {
  it.each<[string, CanFrame, string[], string[], string]>([
    ["CAN 11-bit", frame({}), ["7E0"], ["CAN · 11-bit"], "can"],
    ["CAN 29-bit", frame({ id: 0x18daf110, extended: true }), ["18DAF110"], ["CAN · 29-bit"], "can"],
    [
      "FD with BRS and ESI",
      frame({ is_fd: true, bitrate_switch: true, error_state_indicator: true }),
      ["7E0"],
      ["CAN FD · 11-bit", "BRS", "ESI"],
      "can_fd",
    ],
    [
      "K-Line",
      frame({ is_kline: true, id: 0, dlc: 4, data: [0x81, 0x10, 0xf1, 0x3e] }),
      ["F1 → 10"],
      ["K-Line"],
      "kline",
    ],
    ["DLC differing from the bytes", frame({ dlc: 8, data: [1] }), ["7E0"], ["CAN · 11-bit", "DLC 8"], "can"],
  ])("messages view: %s", async (_n, f, address, kind, tone) => {
    const set = await buildPdfRecordSet(source([f], []), "messages", "all", "en", copy);
    expect(set.records[0]).toEqual({
      number: 1,
      timestampUs: 10,
      address,
      kind,
      tone,
      data: f.data,
      interpretation: [],
    });
  });

  it.each<[string, Partial<TransportMessage>, boolean, Partial<PdfRecordSet["records"][0]>]>([
    [
      "request with rxId arrow",
      { rxId: 0x7e8 },
      false,
      { address: ["7E0 → 7E8"], kind: ["ISO-TP", "1 frame"], tone: "request", statusIcon: "request" },
    ],
    [
      "CEA line and protocol",
      { transportProtocol: "isotp-cea", extendedAddr: 0x1a, frameCount: 3 },
      false,
      { address: ["7E0", "CEA 1A"], kind: ["ISO-TP CEA", "3 frames"] },
    ],
    [
      "control message",
      { messageKind: "transport", transportProtocol: "tp20", complete: false },
      false,
      { kind: ["TP2.0 · Control", "1 frame · Incomplete"] },
    ],
    [
      "response classified as a request",
      { direction: "response", data: Uint8Array.of(0x01, 0x02) },
      false,
      { tone: "response", statusIcon: "response" },
    ],
    [
      "positive response",
      { direction: "response", data: Uint8Array.of(0x62, 0xf1, 0x90, 0x41) },
      false,
      { tone: "positive" },
    ],
    [
      "hints only with showHints",
      { direction: "response", data: Uint8Array.of(0x7f, 0x22, 0x31) },
      false,
      { tone: "negative", interpretation: [] },
    ],
  ])("transport view: %s", async (_n, m, hints, expected) => {
    const set = await buildPdfRecordSet(source([], [msg(m)], { showHints: hints }), "transport", "all", "en", copy);
    expect(set.records[0]).toMatchObject(expected);
    expect("statusIcon" in set.records[0]).toBe(m.messageKind !== "transport");
  });

  it("hint lines follow the summary when showHints is on", async () => {
    const set = await buildPdfRecordSet(
      source([], [msg({ direction: "response", data: Uint8Array.of(0x7f, 0x22, 0x31) })], { showHints: true }),
      "transport",
      "all",
      "en",
      copy,
    );
    expect(set.records[0].interpretation.length).toBeGreaterThan(0);
    expect(set.records[0].interpretation.every((l) => l.trim() !== "")).toBe(true);
  });

  it("keeps original numbers, the time origin of the first frame and the unfiltered total", async () => {
    const frames = [
      frame({ timestamp_us: 5, id: 0x100 }),
      frame({ timestamp_us: 6, id: 0x200 }),
      frame({ timestamp_us: 7, id: 0x100 }),
    ];
    const set = await buildPdfRecordSet(
      source(frames, [msg({ timestamp_us: 1 })], { idFilter: "100" }),
      "messages",
      "filtered",
      "en",
      copy,
    );
    expect(set.records.map((r) => r.number)).toEqual([1, 3]);
    expect(set.totalCount).toBe(3);
    expect(set.timeOriginUs).toBe(5);
    const messagesOnly = await buildPdfRecordSet(
      source([], [msg({ timestamp_us: 42 })]),
      "transport",
      "all",
      "en",
      copy,
    );
    expect(messagesOnly.timeOriginUs).toBe(42);
  });

  it("synthetic timestamps skip the response timing", async () => {
    const pair = [
      msg({ txId: 0x7e0, rxId: 0x7e8 }),
      msg({ timestamp_us: 30, txId: 0x7e8, rxId: 0x7e0, direction: "response", data: Uint8Array.of(0x62, 0xf1, 0x90) }),
    ];
    const timed = await buildPdfRecordSet(source([], pair), "transport", "all", "en", copy);
    expect(timed.timing.overall?.count).toBe(1);
    const synthetic = await buildPdfRecordSet(
      source([], pair, {}, { syntheticTimestamps: true }),
      "transport",
      "all",
      "en",
      copy,
    );
    expect(synthetic.timing).toMatchObject({ overall: null, skippedResponses: 0, pendingResponses: 0 });
  });

  it("abort between 500-record steps rejects with an AbortError and reports no completion", async () => {
    const frames = Array.from({ length: 2000 }, (_, i) => frame({ timestamp_us: i }));
    const controller = new AbortController();
    const seen: number[] = [];
    const result = buildPdfRecordSet(source(frames, []), "messages", "all", "en", copy, controller.signal, (p) => {
      seen.push(p);
      if (p >= 25) controller.abort();
    });
    await expect(result).rejects.toMatchObject({ name: "AbortError" });
    expect(seen).toEqual([0, 25]);
  });

  it("the snapshot copies messages and the filter's lists", () => {
    const m = msg({ rxId: undefined });
    const hidden = [0x7e0];
    const snap = takePdfSnapshot({
      frames: [],
      messages: [m],
      filter: { ...defaultFilterState, hiddenEcus: hidden },
      smartCaptureEnabled: false,
      sourceName: null,
      appVersion: "",
      syntheticTimestamps: false,
    });
    m.rxId = 0x7e8;
    m.data[0] = 9;
    hidden.push(1);
    expect(snap.messages[0].rxId).toBeUndefined();
    expect(snap.messages[0].data).toEqual(Uint8Array.of(0x22, 0xf1, 0x90));
    expect(snap.filter.hiddenEcus).toEqual([0x7e0]);
    expect(snap.sourceName).toBe("live-capture");
  });
});

describe("describePdfFilters", () => {
  it.each<[string, Partial<FilterState>, "messages" | "transport", "filtered" | "all", boolean, string[]]>([
    ["all in messages", { idFilter: "7E*" }, "messages", "all", false, []],
    ["all in transport", { idFilter: "7E*" }, "transport", "all", false, ["Transport decoder: ISO-TP"]],
    ["defaults in messages", {}, "messages", "filtered", false, ["No display restrictions"]],
    [
      "defaults in transport",
      { isotpAddressing: "extended" },
      "transport",
      "filtered",
      false,
      ["Transport decoder: ISO-TP CEA", "No display restrictions"],
    ],
    ["ID pattern", { idFilter: "7E*" }, "messages", "filtered", false, ["ID pattern: 7E*"]],
    [
      "standard and extended off",
      { showStandard: false, showExtended: false },
      "messages",
      "filtered",
      false,
      ["Standard IDs: no", "Extended IDs: no"],
    ],
    ["length only for frames", { minDlc: 0, maxDlc: 8 }, "messages", "filtered", false, ["Length: 0–8"]],
    [
      "length ignored for messages",
      { maxDlc: 8 },
      "transport",
      "filtered",
      false,
      ["Transport decoder: ISO-TP", "No display restrictions"],
    ],
    ["hidden ECUs", { hiddenEcus: [0x7e0, 0x18da10f1] }, "messages", "filtered", false, ["Hidden ECUs: 7E0, 18DA10F1"]],
    [
      "hidden status",
      { hiddenHintTypes: ["request", "busy"] },
      "transport",
      "filtered",
      false,
      ["Transport decoder: ISO-TP", "Hidden status: Request, Response pending"],
    ],
    [
      "TP2.0 and K-Line",
      { hideTp20ConnectionChecks: true, hideKlineKeepalive: true, isotpAddressing: "tp20" },
      "transport",
      "filtered",
      false,
      ["Transport decoder: TP2.0", "TP2.0 connection checks hidden", "K-Line keepalive hidden"],
    ],
    ["smart capture", {}, "transport", "filtered", true, ["Transport decoder: ISO-TP", "Smart capture: yes"]],
  ])("%s", (_n, filter, view, scope, smart, expected) => {
    expect(describePdfFilters(source([], [], filter, { smartCaptureEnabled: smart }), view, scope, copy)).toEqual(
      expected,
    );
  });
});

describe("pdfFileName", () => {
  it.each([
    ["a<b>.log", "messages", "a-b--messages.pdf"],
    ["trace.txt", "transport", "trace-transport.pdf"],
    ["live-capture", "messages", "live-capture-messages.pdf"],
    ["x.tar.gz", "messages", "x.tar-messages.pdf"],
    ['c:"d|e?*\u0001.log', "messages", "c--d-e----messages.pdf"],
    [".log", "messages", "can-log-messages.pdf"],
    ["  .txt", "transport", "can-log-transport.pdf"],
  ] as const)("%s → %s", (name, view, expected) => {
    expect(pdfFileName(name, view)).toBe(expected);
  });
});

// One unit per character, "W" two units: wrapping is checked by counting.
const fake: ReportFont = {
  name: "fake",
  supports: (cp) => cp < 0x2000,
  widthOfTextAtSize: (t, size) => [...t].reduce((w, ch) => w + (ch === "W" ? 2 : 1), 0) * size,
};

describe("text preparation and wrapping", () => {
  it("replaces unsupported code points and line breaks", () => {
    let replaced = 0;
    expect(prepareText("a\tb\n😀→", fake, () => replaced++)).toBe("a b [U+1F600][U+2192]");
    expect(replaced).toBe(2);
  });

  it.each([
    ["words fill a line", "aa bb cc", 5, ["aa bb", "cc"]],
    ["a long word breaks by character", "abcdefg", 3, ["abc", "def", "g"]],
    ["wide characters count", "WWW", 4, ["WW", "W"]],
    ["a character wider than the line still takes one line", "W", 1, ["W"]],
    ["empty text gives one empty line", "   ", 5, [""]],
  ])("%s", (_n, text, width, lines) => {
    expect(wrapText(text, fake, 1, width)).toEqual(lines);
  });

  it.each([
    [[1, 2, 3, 4, 5, 6, 7, 8], ["01 02 03 04 05 06 07 08  ........"]],
    [
      [0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x7f],
      ["0000  41 42 43 44 45 46 47 48  ABCDEFGH", "0008  7F                       ."],
    ],
    [[], []],
  ])("dump of %j", (data, lines) => {
    expect(dumpLines(data)).toEqual(lines);
  });
});

describe("row splitting", () => {
  it("a row that fits stays in one piece at the cursor", () => {
    const { pieces, end } = planRow({ fixedLines: 2, payloadLines: 4, hintLines: 2, gap: 4 }, 100);
    expect(pieces).toEqual([
      { newPage: false, top: 100, start: 0, take: 4, rows: 4, hintsLeft: 2, gapHere: 4, height: 56 },
    ]);
    expect(end).toBe(156);
  });

  it("a row that fits a page but not the rest of this one moves to a new page", () => {
    const { pieces } = planRow({ fixedLines: 1, payloadLines: 10, hintLines: 0, gap: 0 }, BOTTOM - 50);
    expect(pieces).toHaveLength(1);
    expect(pieces[0]).toMatchObject({ newPage: true, top: 72, take: 10 });
  });

  it("a payload longer than a page splits; later pieces repeat the first cells and the gap is drawn once", () => {
    const { pieces } = planRow({ fixedLines: 2, payloadLines: 150, hintLines: 3, gap: 4 }, 600);
    expect(pieces[0]).toMatchObject({ newPage: false, top: 600, start: 0, take: 16, gapHere: 4 });
    expect(pieces.slice(1).every((p) => p.newPage && p.top === 92 && p.gapHere === 0)).toBe(true);
    expect(pieces.reduce((n, p) => n + p.take, 0)).toBe(150);
    for (const p of pieces) expect(p.top + p.height).toBeLessThanOrEqual(BOTTOM);
    expect(pieces[1].start).toBe(16);
  });

  it("the hint gap waits for the piece that reaches the dump lines", () => {
    const { pieces } = planRow({ fixedLines: 1, payloadLines: 100, hintLines: 80, gap: 4 }, 700);
    const withGap = pieces.filter((p) => p.gapHere > 0);
    expect(withGap).toHaveLength(1);
    expect(withGap[0].start).toBeLessThan(80);
    expect(withGap[0].start + withGap[0].take).toBeGreaterThan(80);
  });
});

class FakeWorker implements PdfWorkerLike {
  onmessage: ((event: MessageEvent) => void) | null = null;
  onmessageerror: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  posted: unknown[] = [];
  terminated = false;
  constructor(private readonly clone = false) {}
  postMessage(message: unknown): void {
    if (this.clone) structuredClone(message);
    this.posted.push(message);
  }
  terminate(): void {
    this.terminated = true;
  }
  send(data: unknown): void {
    this.onmessage?.({ data } as MessageEvent);
  }
}

function planOf(n: number, extra: Record<string, unknown> = {}): PdfExportPlan {
  return {
    header: { sourceName: "a.log", rows: { count: n, lowestUs: 0, highestUs: 0, legend: [] }, ...extra },
    rows: function* () {
      for (let i = 0; i < n; i++) yield { number: i + 1, data: [i & 0xff] } as unknown as PdfRecord;
    },
  } as unknown as PdfExportPlan;
}

const start = (w: FakeWorker) => ({ start: () => w });

describe("runPdfWorker", () => {
  it("sends the header and the rows as the worker asks, collects the parts in order, ends the worker", async () => {
    for (const n of [0, 1, RECORDS_PER_MESSAGE, 5 * RECORDS_PER_MESSAGE + 1]) {
      const w = new FakeWorker(true);
      const seen: number[] = [];
      const plan = planOf(n);
      const result = runPdfWorker(plan, undefined, (p) => seen.push(p), { ...start(w), partBytes: 4096 });
      const requests = () => w.posted as PdfWorkerRequest[];
      expect(requests()[0]).toEqual({ type: "begin", header: plan.header, partBytes: 4096 });
      // No more slices on their way than the worker keeps in hand.
      const slices = Math.ceil(n / RECORDS_PER_MESSAGE);
      expect(requests().filter((r) => r.type === "records")).toHaveLength(Math.min(slices, SLICES_IN_FLIGHT));
      while (requests().at(-1)?.type !== "end") w.send({ type: "more" });
      const rows = requests().flatMap((r) => (r.type === "records" ? r.records : []));
      expect(rows.map((r) => r.number)).toEqual(Array.from({ length: n }, (_, i) => i + 1));
      expect(
        requests()
          .filter((r) => r.type === "records")
          .every((r) => r.type === "records" && r.records.length <= RECORDS_PER_MESSAGE),
      ).toBe(true);
      w.send({ type: "part", bytes: new Uint8Array([37, 80]) });
      w.send({ type: "progress", percent: 40 });
      w.send({ type: "part", bytes: new Uint8Array([68]) });
      w.send({ type: "done" });
      await expect(result).resolves.toEqual([new Uint8Array([37, 80]), new Uint8Array([68])]);
      expect(seen).toEqual([40]);
      expect(w.terminated).toBe(true);
    }
  });

  it.each<[string, (w: FakeWorker) => void, string]>([
    [
      "an error message",
      (w) => w.send({ type: "error", message: "Report asset could not be loaded (404)" }),
      "Report asset could not be loaded (404)",
    ],
    ["invalid data", (w) => w.send({ type: "part", bytes: "nope" }), "PDF worker returned invalid data"],
    ["an unknown message", (w) => w.send({ type: "typeset" }), "PDF worker returned invalid data"],
    ["undeserialisable data", (w) => w.onmessageerror?.({} as MessageEvent), "PDF worker returned invalid data"],
    ["an error event without a message", (w) => w.onerror?.({ message: "" } as ErrorEvent), "PDF worker failed"],
    [
      "an error event with a message",
      (w) => w.onerror?.({ message: "SyntaxError: x" } as ErrorEvent),
      "SyntaxError: x",
    ],
  ])("rejects on %s and ends the worker", async (_n, act, text) => {
    const w = new FakeWorker();
    const result = runPdfWorker(planOf(3), undefined, undefined, start(w));
    act(w);
    await expect(result).rejects.toThrow(text);
    expect(w.terminated).toBe(true);
  });

  it.each<[string, PdfExportPlan]>([
    ["the header", planOf(0, { f: () => 1 })],
    [
      "a row",
      {
        header: { rows: { count: 1 } },
        rows: function* () {
          yield { number: 1, f: () => 1 } as unknown as PdfRecord;
        },
      } as unknown as PdfExportPlan,
    ],
  ])("rejects when %s cannot be posted", async (_n, bad) => {
    const w = new FakeWorker(true);
    await expect(runPdfWorker(bad, undefined, undefined, start(w))).rejects.toMatchObject({ name: "DataCloneError" });
    expect(w.terminated).toBe(true);
  });

  it("an abort stops the slices, ends the worker and drops the parts; an aborted signal starts none", async () => {
    const w = new FakeWorker();
    const controller = new AbortController();
    const result = runPdfWorker(planOf(10 * RECORDS_PER_MESSAGE), controller.signal, undefined, start(w));
    w.send({ type: "part", bytes: new Uint8Array([1]) });
    const posted = w.posted.length;
    controller.abort();
    await expect(result).rejects.toMatchObject({ name: "AbortError", message: "Export cancelled" });
    w.send({ type: "more" });
    expect(w.posted).toHaveLength(posted);
    expect(w.terminated).toBe(true);
    let started = false;
    await expect(
      runPdfWorker(planOf(1), controller.signal, undefined, { start: () => ((started = true), w) }),
    ).rejects.toMatchObject({ name: "AbortError" });
    expect(started).toBe(false);
  });
});

describe("preparePdfExport", () => {
  it("summarises the rows without making them, and makes the same rows again on demand", async () => {
    const frames: CanFrame[] = Array.from({ length: 1200 }, (_, i) => ({
      timestamp_us: 5_000 + i * 10,
      id: i % 3 === 0 ? 0x7e0 : 0x100,
      is_fd: i % 5 === 0,
      dlc: 2,
      data: [i & 0xff, 1],
    }));
    // A view of columns: frames are made only when asked for.
    let made = 0;
    const view = { length: frames.length, get: (i: number) => (made++, frames[i]) };
    const src = source([], [], { idFilter: "7E0" }, { frames: view });
    const plan = await preparePdfExport(src, "messages", "filtered", "en", copy);
    expect(plan.header.rows).toEqual({
      count: 400,
      lowestUs: 5_000,
      highestUs: 5_000 + 1197 * 10,
      legend: [{ tone: "can_fd" }, { tone: "can" }],
    });
    expect(made).toBeLessThan(3 * frames.length);
    const rows = [...plan.rows()];
    expect(rows).toHaveLength(400);
    expect(rows.map((r) => r.number).slice(0, 3)).toEqual([1, 4, 7]);
    const whole = await buildPdfRecordSet(source(frames, [], { idFilter: "7E0" }), "messages", "filtered", "en", copy);
    expect(rows).toEqual(whole.records);
    const { rows: _summary, ...header } = plan.header;
    const { records: _records, ...rest } = whole;
    expect(header).toEqual(rest);
  });
});

describe("countPdfRows", () => {
  // Frames of every kind the filters tell apart: 11- and 29-bit, FD up to 64
  // bytes, K-Line with a payload past the largest length a filter takes, and
  // a DLC that differs from the bytes (the store keeps the byte count).
  const kline = (n: number) => [0x80, 0x10, 0xf1, n, ...Array.from({ length: n }, (_, i) => i & 0xff)];
  const frames: CanFrame[] = [
    frame({ id: 0x7e0, data: [1, 2] }),
    frame({ id: 0x7e8, dlc: 8, data: [1, 2, 3, 4, 5, 6, 7, 8] }),
    frame({ id: 0x18daf110, extended: true, dlc: 3, data: [1, 2, 3] }),
    frame({ id: 0x100, is_fd: true, dlc: 64, data: new Array(64).fill(7) }),
    frame({ id: 0x7e0, dlc: 8, data: [9] }),
    frame({ id: 0, is_kline: true, dlc: 7, data: kline(3) }),
    frame({ id: 0, is_kline: true, dlc: 74, data: kline(70) }),
    frame({ id: 0x123, dlc: 0, data: [] }),
  ];
  const messages: TransportMessage[] = [
    msg({}),
    msg({ txId: 0x7e8, rxId: 0x7e0, direction: "response", data: Uint8Array.of(0x7f, 0x22, 0x31) }),
    msg({ txId: 0x7e8, rxId: 0x7e0, direction: "response", data: Uint8Array.of(0x62, 0xf1, 0x90) }),
    msg({ txId: 0x18daf110, data: Uint8Array.of(0x10, 0x03) }),
    msg({ txId: 0x300, transportProtocol: "tp20", messageKind: "transport", tp20Meta: { kind: "connection_test" } }),
    msg({ txId: 0x10, transportProtocol: "kline", data: Uint8Array.of(0x3e) }),
    msg({ txId: 0x7e1, transportProtocol: "ccp", data: Uint8Array.of(0x01, 0x02) }),
  ] as TransportMessage[];
  const filters: [string, Partial<FilterState>, Partial<PdfExportSource>][] = [
    ["default", {}, {}],
    ["no extended", { showExtended: false }, {}],
    ["no standard", { showStandard: false }, {}],
    ["lengths 1-8", { minDlc: 1, maxDlc: 8 }, {}],
    ["hidden ECUs", { hiddenEcus: [0x7e0, 0x18daf110] }, {}],
    ["ID pattern", { idFilter: "7E*, 18DA*" }, {}],
    ["hidden negative responses", { hiddenHintTypes: ["negative"] }, {}],
    ["TP2.0 checks and K-Line keepalive hidden", { hideTp20ConnectionChecks: true, hideKlineKeepalive: true }, {}],
    [
      "Smart Capture in CCP mode",
      { isotpAddressing: "ccp" },
      { smartCaptureEnabled: true, classifyTraffic: (m) => m.txId !== 0x7e1 },
    ],
  ];
  const list = new FrameList();
  for (const f of frames) list.push(f);
  const forms: [string, PdfExportSource["frames"]][] = [
    ["frame objects", frames],
    ["the store's columns", frameListSnapshot(list)],
  ];

  it.each(forms)("with %s, gives the rows preparing gives for every content, selection and filter", async (_n, f) => {
    const seen = new Set<number>();
    for (const [name, filter, extra] of filters) {
      const src = takePdfSnapshot({
        frames: f,
        messages,
        filter: { ...defaultFilterState, ...filter },
        smartCaptureEnabled: extra.smartCaptureEnabled ?? false,
        sourceName: "trace.log",
        appVersion: "1.0",
        syntheticTimestamps: false,
      });
      if (extra.classifyTraffic) src.classifyTraffic = extra.classifyTraffic;
      for (const view of ["messages", "transport"] as const) {
        for (const scope of ["filtered", "all"] as const) {
          const plan = await preparePdfExport(src, view, scope, "en", copy);
          const counted = await countPdfRows(src, view, scope);
          expect([name, view, scope, counted]).toEqual([name, view, scope, plan.header.rows.count]);
          seen.add(counted);
        }
      }
    }
    // The filters do narrow: the table is not one count throughout.
    expect(seen.size).toBeGreaterThan(4);
  });

  it("counts the store's frames on its columns, without a frame object", async () => {
    const view = frameListSnapshot(list);
    let made = 0;
    const counted: PdfExportSource["frames"] = { ...view, get: (i: number) => (made++, view.get(i)) };
    const src = source([], [], { idFilter: "7E*" }, { frames: counted });
    // Three 7E0/7E8 frames and the short K-Line frame (a K-Line frame is tested by its length alone).
    expect(await countPdfRows(src, "messages", "filtered")).toBe(4);
    expect(made).toBe(0);
  });

  it("stops with an AbortError once the signal fires", async () => {
    const controller = new AbortController();
    const many = Array.from({ length: 120_000 }, () => frame({}));
    const counting = countPdfRows(source(many, []), "messages", "filtered", controller.signal);
    controller.abort();
    await expect(counting).rejects.toMatchObject({ name: "AbortError" });
  });
});
