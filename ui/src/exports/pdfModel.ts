// The PDF report's model on the interface side: the snapshot of the capture
// taken when an export starts, the rows the layout worker prints, the lines
// that describe the display filters and the default file name. Building the
// rows yields to the event loop every 500 rows (and the response timing every
// 5,000 messages), so a large capture never freezes the window.

import {
  classifyHintType,
  computeHint,
  frameMatchesFilter,
  messageMatchesFilter,
  parseKLineHeader,
  snapshotSmartCapture,
  type AddressingMode,
  type CanFrame,
  type FilterState,
  type TransportMessage,
} from "../engine";
import { ResponseTimingCollector, type ResponseTiming } from "./responseTiming";
import type { PdfReportCopy } from "./pdfTexts";

/**
 * Frames by index: a list, or a view of the store's columns that makes a frame
 * object only when one is asked for (a million-frame capture as objects would
 * cost hundreds of megabytes and a long pause just to open the dialog). Such a
 * view may also count the frames a filter passes (as `frameMatchesFilter`
 * would) on its columns, without a frame object.
 */
export type PdfFrames =
  | readonly CanFrame[]
  | {
      readonly length: number;
      get(index: number): CanFrame;
      /** How many of the `length` frames pass `filter`. */
      countPassing?(filter: FilterState): number;
    };

export function pdfFrameAt(frames: PdfFrames, index: number): CanFrame {
  return Array.isArray(frames)
    ? (frames as readonly CanFrame[])[index]
    : (frames as { get(i: number): CanFrame }).get(index);
}

/** The capture as it was when the export started; later traffic does not change it. */
export interface PdfExportSource {
  frames: PdfFrames;
  messages: readonly TransportMessage[];
  filter: FilterState;
  smartCaptureEnabled: boolean;
  classifyTraffic?: (message: TransportMessage) => boolean;
  sourceName: string;
  appVersion: string;
  syntheticTimestamps: boolean;
  capturedAt: string;
}

export type PdfView = "messages" | "transport";
export type PdfScope = "filtered" | "all";
export type PdfTone = "can" | "can_fd" | "kline" | "request" | "response" | "positive" | "negative" | "busy";
export type PdfStatusIcon = "request" | "response" | "positive" | "negative" | "busy";

/** One table row of the report. */
export interface PdfRecord {
  number: number;
  timestampUs: number;
  address: string[];
  kind: string[];
  tone: PdfTone;
  statusIcon?: PdfStatusIcon;
  data: number[];
  interpretation: string[];
}

/** Everything the layout worker needs, in one message. */
export interface PdfRecordSet {
  sourceName: string;
  appVersion: string;
  capturedAt: string;
  syntheticTimestamps: boolean;
  locale: string;
  view: PdfView;
  scope: PdfScope;
  totalCount: number;
  timeOriginUs: number;
  filters: string[];
  records: PdfRecord[];
  timing: ResponseTiming;
  copy: PdfReportCopy;
}

/** What the summary page says of the rows, gathered before the rows themselves are typeset. */
export interface PdfRowSummary {
  /** Number of rows. */
  count: number;
  /** Smallest and largest `timestampUs` of the rows (meaningless without rows). */
  lowestUs: number;
  highestUs: number;
  /** The distinct (status icon, tone) pairs, in order of first appearance. */
  legend: { icon?: PdfStatusIcon; tone: PdfTone }[];
}

/** Gathers a `PdfRowSummary` row by row. */
export class PdfRowSummaryBuilder {
  private readonly summary: PdfRowSummary = { count: 0, lowestUs: Infinity, highestUs: -Infinity, legend: [] };
  private readonly seen = new Set<string>();

  add(timestampUs: number, tone: PdfTone, icon: PdfStatusIcon | undefined): void {
    const s = this.summary;
    s.count++;
    if (timestampUs < s.lowestUs) s.lowestUs = timestampUs;
    if (timestampUs > s.highestUs) s.highestUs = timestampUs;
    const key = `${icon ?? "swatch"}|${tone}`;
    if (this.seen.has(key)) return;
    this.seen.add(key);
    s.legend.push(icon ? { icon, tone } : { tone });
  }

  result(): PdfRowSummary {
    return { ...this.summary, legend: this.summary.legend.slice() };
  }
}

export function summarizeRows(records: readonly PdfRecord[]): PdfRowSummary {
  const b = new PdfRowSummaryBuilder();
  for (const r of records) b.add(r.timestampUs, r.tone, r.statusIcon);
  return b.result();
}

/** Everything of a record set but its rows, with the summary of the rows that will follow. */
export type PdfReportHeader = Omit<PdfRecordSet, "records"> & { rows: PdfRowSummary };

/**
 * What the layout worker sends: progress, the file's bytes in parts (their
 * buffers transferred) as pages are done, "more" when it is ready for the next
 * slice of rows, then "done" after the last part, or "error".
 */
export type PdfWorkerMessage =
  | { type: "progress"; percent: number }
  | { type: "part"; bytes: Uint8Array }
  | { type: "more" }
  | { type: "done" }
  | { type: "error"; message: string };

/**
 * What the page posts to the layout worker: the header (everything but the
 * rows, with their summary), the rows in slices as the worker asks for them,
 * then "end". Each post copies its message on the page's main thread; slices
 * keep every copy short, and asking keeps at most a few slices on their way.
 */
export type PdfWorkerRequest =
  | { type: "begin"; header: PdfReportHeader; partBytes?: number }
  | { type: "records"; records: PdfRecord[] }
  | { type: "end" };

export interface PdfSnapshotInput {
  frames: PdfFrames;
  messages: readonly TransportMessage[];
  filter: FilterState;
  smartCaptureEnabled: boolean;
  sourceName: string | null;
  appVersion: string;
  syntheticTimestamps: boolean;
  now?: Date;
}

/**
 * Takes the snapshot. Messages are copied one by one: the transport decoders
 * fill in fields of stored messages (their `rxId`) when later traffic pairs
 * them, and the export must show the capture as it was.
 */
export function takePdfSnapshot(input: PdfSnapshotInput): PdfExportSource {
  // The store only ever appends to a frame list (replacing the capture makes a
  // new one), so a view with the length fixed now is a snapshot.
  const frames = input.frames;
  return {
    frames: Array.isArray(frames) ? (frames as readonly CanFrame[]).slice() : frameView(frames as FrameView),
    messages: input.messages.map((m) => ({ ...m, data: m.data.slice(), frameIndices: m.frameIndices.slice() })),
    filter: {
      ...input.filter,
      hiddenEcus: input.filter.hiddenEcus.slice(),
      hiddenHintTypes: input.filter.hiddenHintTypes.slice(),
    },
    smartCaptureEnabled: input.smartCaptureEnabled,
    classifyTraffic: snapshotSmartCapture(),
    sourceName: input.sourceName ?? "live-capture",
    appVersion: input.appVersion,
    syntheticTimestamps: input.syntheticTimestamps,
    capturedAt: (input.now ?? new Date()).toISOString(),
  };
}

type FrameView = Exclude<PdfFrames, readonly CanFrame[]>;

/** A view of `frames` fixed at its present length (a counting view counts that length: see `frameListSnapshot`). */
function frameView(frames: FrameView): FrameView {
  const view: FrameView = { length: frames.length, get: (i: number) => frames.get(i) };
  if (frames.countPassing) view.countPassing = (filter) => frames.countPassing!(filter);
  return view;
}

/** The abort error of a cancelled export. */
export function exportCancelled(): DOMException {
  return new DOMException("Export cancelled", "AbortError");
}

export function isAbortError(e: unknown): boolean {
  return typeof e === "object" && e !== null && (e as { name?: unknown }).name === "AbortError";
}

function checkSignal(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw exportCancelled();
}

export const yieldToEventLoop = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

const PROTOCOL_NAMES: Record<string, string> = {
  normal: "ISO-TP",
  isotp: "ISO-TP",
  extended: "ISO-TP CEA",
  "isotp-cea": "ISO-TP CEA",
  tp20: "TP2.0",
  kline: "K-Line",
  ccp: "CCP",
  xcp: "XCP",
  j1939: "J1939",
};

/** The printed name of a transport protocol or decoder selection; unknown values as they are. */
export function protocolName(protocol: string | undefined): string {
  const p = protocol ?? "isotp";
  return PROTOCOL_NAMES[p] ?? p;
}

function hex(v: number, digits: number): string {
  return v.toString(16).toUpperCase().padStart(digits, "0");
}

/** A message or ECU identifier: 8 digits above 0x7FF, else 3. */
export function idText(id: number): string {
  return hex(id, id > 0x7ff ? 8 : 3);
}

function frameTone(f: CanFrame): PdfTone {
  return f.is_kline ? "kline" : f.is_fd ? "can_fd" : "can";
}

function hintContext(m: TransportMessage) {
  return {
    txId: m.txId,
    rxId: m.rxId,
    dlc: m.dlc,
    transportProtocol: m.transportProtocol,
    messageKind: m.messageKind,
    tp20Meta: m.tp20Meta,
    j1939Meta: m.j1939Meta,
  };
}

/** A message's colour class, and its status icon (none for transport-control messages). */
function messageTone(m: TransportMessage): { tone: PdfTone; statusIcon?: PdfStatusIcon } {
  const type = classifyHintType(m.data, m.direction, hintContext(m));
  const tone: PdfTone = m.direction === "response" && type === "request" ? "response" : type;
  return m.messageKind === "transport" ? { tone } : { tone, statusIcon: tone as PdfStatusIcon };
}

function frameRecord(f: CanFrame, index: number, copy: PdfReportCopy): PdfRecord {
  const tone = frameTone(f);
  const kind = [copy[tone]];
  let address: string;
  if (f.is_kline) {
    const h = parseKLineHeader(f.data);
    address = `${hex(h.source, 2)} → ${hex(h.target, 2)}`;
  } else {
    address = hex(f.id, f.extended ? 8 : 3);
    kind[0] += f.extended ? " · 29-bit" : " · 11-bit";
    if (f.bitrate_switch) kind.push("BRS");
    if (f.error_state_indicator) kind.push("ESI");
  }
  if (f.dlc !== f.data.length) kind.push(`DLC ${f.dlc}`);
  return {
    number: index + 1,
    timestampUs: f.timestamp_us,
    address: [address],
    kind,
    tone,
    data: Array.from(f.data),
    interpretation: [],
  };
}

function messageRecord(
  m: TransportMessage,
  index: number,
  source: PdfExportSource,
  classify: (m: TransportMessage) => boolean,
  copy: PdfReportCopy,
): PdfRecord {
  const context = hintContext(m);
  const { tone, statusIcon } = messageTone(m);
  const hinted =
    source.filter.showHints && (!source.smartCaptureEnabled || m.messageKind === "transport" || classify(m));
  const hint = hinted ? computeHint(m.data, m.direction, context) : undefined;
  const address = [m.rxId !== undefined ? `${idText(m.txId)} → ${idText(m.rxId)}` : idText(m.txId)];
  if (m.extendedAddr !== undefined) address.push(`CEA ${hex(m.extendedAddr, 2)}`);
  const protocol = protocolName(m.transportProtocol);
  const frames = `${m.frameCount} ${m.frameCount === 1 ? copy.frame : copy.frames}`;
  const kind = [
    statusIcon ? protocol : `${protocol} · ${copy.control_short}`,
    m.complete ? frames : `${frames} · ${copy.incomplete}`,
  ];
  const interpretation: string[] = [];
  if (hint && hint.summary) {
    interpretation.push(hint.summary);
    for (const d of hint.details ?? []) interpretation.push(`${d.name}: ${d.value}`);
  }
  const record: PdfRecord = {
    number: index + 1,
    timestampUs: m.timestamp_us,
    address,
    kind,
    tone,
    data: Array.from(m.data),
    interpretation: interpretation.filter((line) => line.trim() !== ""),
  };
  if (statusIcon) record.statusIcon = statusIcon;
  return record;
}

const HINT_TYPE_KEYS = { request: "request", positive: "positive", negative: "negative", busy: "busy" } as const;

/** The lines of the report's export settings. */
export function describePdfFilters(
  source: PdfExportSource,
  view: PdfView,
  scope: PdfScope,
  copy: PdfReportCopy,
): string[] {
  const f = source.filter;
  const lines: string[] = [];
  if (view === "transport") lines.push(`${copy.decoder}: ${protocolName(f.isotpAddressing as AddressingMode)}`);
  if (scope === "all") return lines;
  const restrictions: string[] = [];
  if (f.idFilter.trim() !== "") restrictions.push(`${copy.id_filter}: ${f.idFilter}`);
  if (!f.showStandard) restrictions.push(`${copy.standard}: ${copy.no}`);
  if (!f.showExtended) restrictions.push(`${copy.extended}: ${copy.no}`);
  if (view === "messages" && (f.minDlc > 0 || f.maxDlc < 64))
    restrictions.push(`${copy.length_filter}: ${f.minDlc}–${f.maxDlc}`);
  if (f.hiddenEcus.length > 0) restrictions.push(`${copy.hidden_ecus}: ${f.hiddenEcus.map(idText).join(", ")}`);
  if (view === "transport") {
    if (f.hiddenHintTypes.length > 0) {
      restrictions.push(`${copy.hidden_status}: ${f.hiddenHintTypes.map((t) => copy[HINT_TYPE_KEYS[t]]).join(", ")}`);
    }
    if (f.hideTp20ConnectionChecks) restrictions.push(copy.hide_tp20);
    if (f.hideKlineKeepalive) restrictions.push(copy.hide_kline);
    if (source.smartCaptureEnabled) restrictions.push(`${copy.smart_capture}: ${copy.yes}`);
  }
  if (restrictions.length === 0) restrictions.push(copy.no_filters);
  return lines.concat(restrictions);
}

// Characters that no file system takes in a name, and the control characters.
// eslint-disable-next-line no-control-regex
const UNSAFE_NAME_CHARACTERS = /[<>:"/\\|?*\u0000-\u001f]/g;

/** The offered file name: the source without its extension, then the view. */
export function pdfFileName(sourceName: string, view: PdfView): string {
  const base = sourceName
    .replace(/\.[^.]+$/, "")
    .replace(UNSAFE_NAME_CHARACTERS, "-")
    .trim();
  return `${base === "" ? "can-log" : base}-${view}.pdf`;
}

/**
 * One export worked out: the header the layout worker starts with (the rows'
 * summary included) and the rows themselves, made again slice by slice while
 * they are typeset, so that they never all exist at once.
 */
export interface PdfExportPlan {
  header: PdfReportHeader;
  /** The rows in order. */
  rows(): Generator<PdfRecord, void, undefined>;
}

/** Whether a frame is a row of the report: every one for "all", else those the copied filter passes. */
function frameIncluded(source: PdfExportSource, scope: PdfScope, f: CanFrame): boolean {
  return scope === "all" || frameMatchesFilter(f, source.filter);
}

/** Whether a message is a row of the report: every one for "all", else those the copied filter passes. */
function messageIncluded(
  source: PdfExportSource,
  scope: PdfScope,
  m: TransportMessage,
  classify: (m: TransportMessage) => boolean,
): boolean {
  return scope === "all" || messageMatchesFilter(m, source.filter, source.smartCaptureEnabled, classify);
}

/** Items `countPdfRows` tests between two yields to the event loop. */
const COUNT_STEP = 50_000;

/**
 * The number of rows `preparePdfExport` gives for this choice, found without
 * preparing them: the length of the list for "all"; else by the same filter
 * tests, on the frame view's columns where it counts them, and otherwise item
 * by item, yielding to the event loop every 50,000 items. Rejects with an
 * AbortError as soon as `signal` fires.
 */
export async function countPdfRows(
  source: PdfExportSource,
  view: PdfView,
  scope: PdfScope,
  signal?: AbortSignal,
): Promise<number> {
  checkSignal(signal);
  const total = view === "messages" ? source.frames.length : source.messages.length;
  if (scope === "all") return total;
  const frames = source.frames;
  if (view === "messages" && !Array.isArray(frames) && (frames as FrameView).countPassing)
    return (frames as FrameView).countPassing!(source.filter);
  const classify = source.classifyTraffic ?? snapshotSmartCapture();
  let rows = 0;
  for (let i = 0; i < total; i++) {
    if (i > 0 && i % COUNT_STEP === 0) {
      await yieldToEventLoop();
      checkSignal(signal);
    }
    const included =
      view === "messages"
        ? frameIncluded(source, scope, pdfFrameAt(frames, i))
        : messageIncluded(source, scope, source.messages[i], classify);
    if (included) rows++;
  }
  return rows;
}

function* exportRows(
  source: PdfExportSource,
  view: PdfView,
  scope: PdfScope,
  copy: PdfReportCopy,
  classify: (m: TransportMessage) => boolean,
): Generator<PdfRecord, void, undefined> {
  if (view === "messages") {
    for (let i = 0; i < source.frames.length; i++) {
      const f = pdfFrameAt(source.frames, i);
      if (!frameIncluded(source, scope, f)) continue;
      yield frameRecord(f, i, copy);
    }
  } else {
    for (let i = 0; i < source.messages.length; i++) {
      const m = source.messages[i];
      if (!messageIncluded(source, scope, m, classify)) continue;
      yield messageRecord(m, i, source, classify, copy);
    }
  }
}

/**
 * Works out one export: which rows it has (their number, time range and
 * legend), the response timing and the filter lines. Yields to the event loop
 * every 500 rows and every 5,000 messages; rejects with an AbortError as soon
 * as `signal` fires; `progress` hears whole percents.
 */
export async function preparePdfExport(
  source: PdfExportSource,
  view: PdfView,
  scope: PdfScope,
  locale: string,
  copy: PdfReportCopy,
  signal?: AbortSignal,
  progress?: (percent: number) => void,
): Promise<PdfExportPlan> {
  const classify = source.classifyTraffic ?? snapshotSmartCapture();
  const total = view === "messages" ? source.frames.length : source.messages.length;
  const summary = new PdfRowSummaryBuilder();
  // Rows in the report by their index in the unfiltered list.
  const included = new Uint8Array(total);
  for (let i = 0; i < total; i++) {
    if (i % 500 === 0) {
      checkSignal(signal);
      progress?.(Math.round((i / total) * 100));
      await yieldToEventLoop();
      checkSignal(signal);
    }
    if (view === "messages") {
      const f = pdfFrameAt(source.frames, i);
      if (!frameIncluded(source, scope, f)) continue;
      summary.add(f.timestamp_us, frameTone(f), undefined);
    } else {
      const m = source.messages[i];
      if (!messageIncluded(source, scope, m, classify)) continue;
      const { tone, statusIcon } = messageTone(m);
      summary.add(m.timestamp_us, tone, statusIcon);
    }
    included[i] = 1;
  }

  const collector = new ResponseTimingCollector((i) =>
    i < source.frames.length ? pdfFrameAt(source.frames, i) : undefined,
  );
  if (!source.syntheticTimestamps) {
    for (let j = 0; j < source.messages.length; j++) {
      if (j % 5000 === 0) {
        await yieldToEventLoop();
        checkSignal(signal);
      }
      const m = source.messages[j];
      let counted: boolean;
      if (view === "transport") counted = included[j] === 1;
      else counted = scope === "all" || (m.frameIndices.length > 0 && m.frameIndices.every((k) => included[k] === 1));
      collector.observe(m, counted);
    }
  }
  checkSignal(signal);
  progress?.(100);

  const first = source.frames.length > 0 ? pdfFrameAt(source.frames, 0) : source.messages[0];
  const header: PdfReportHeader = {
    sourceName: source.sourceName,
    appVersion: source.appVersion,
    capturedAt: source.capturedAt,
    syntheticTimestamps: source.syntheticTimestamps,
    locale,
    view,
    scope,
    totalCount: total,
    timeOriginUs: first ? first.timestamp_us : 0,
    filters: describePdfFilters(source, view, scope, copy),
    timing: collector.result(),
    copy,
    rows: summary.result(),
  };
  return { header, rows: () => exportRows(source, view, scope, copy, classify) };
}

/**
 * Builds the record set of one export, every row at once (small exports and
 * tests; the export dialog typesets from the plan, slice by slice). Rejects
 * with an AbortError as soon as `signal` fires; `progress` hears whole percents.
 */
export async function buildPdfRecordSet(...args: Parameters<typeof preparePdfExport>): Promise<PdfRecordSet> {
  const plan = await preparePdfExport(...args);
  const { rows: _summary, ...header } = plan.header;
  return { ...header, records: [...plan.rows()] };
}
