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

/** The capture as it was when the export started; later traffic does not change it. */
export interface PdfExportSource {
  frames: readonly CanFrame[];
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

export type PdfWorkerMessage =
  { type: "progress"; percent: number } | { type: "done"; bytes: Uint8Array } | { type: "error"; message: string };

/**
 * What the page posts to the layout worker: the rows in slices, then the rest
 * of the set (its own `records` empty), which starts the layout. Each post
 * copies its message on the page's main thread; slices keep every copy short.
 */
export type PdfWorkerRequest = { type: "records"; records: PdfRecord[] } | { type: "typeset"; set: PdfRecordSet };

/** The worker's side of the hand-over: collects the slices and answers the whole set with the last part. */
export class PdfRecordSetReceiver {
  private records: PdfRecord[] = [];

  take(request: PdfWorkerRequest): PdfRecordSet | null {
    if (request.type === "records") {
      for (const r of request.records) this.records.push(r);
      return null;
    }
    const set = { ...request.set, records: this.records };
    this.records = [];
    return set;
  }
}

export interface PdfSnapshotInput {
  frames: readonly CanFrame[];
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
  return {
    frames: input.frames.slice(),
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

function frameRecord(f: CanFrame, index: number, copy: PdfReportCopy): PdfRecord {
  const tone: PdfTone = f.is_kline ? "kline" : f.is_fd ? "can_fd" : "can";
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
  const context = {
    txId: m.txId,
    rxId: m.rxId,
    dlc: m.dlc,
    transportProtocol: m.transportProtocol,
    messageKind: m.messageKind,
    tp20Meta: m.tp20Meta,
    j1939Meta: m.j1939Meta,
  };
  const type = classifyHintType(m.data, m.direction, context);
  const tone: PdfTone = m.direction === "response" && type === "request" ? "response" : type;
  const hinted =
    source.filter.showHints && (!source.smartCaptureEnabled || m.messageKind === "transport" || classify(m));
  const hint = hinted ? computeHint(m.data, m.direction, context) : undefined;
  const address = [m.rxId !== undefined ? `${idText(m.txId)} → ${idText(m.rxId)}` : idText(m.txId)];
  if (m.extendedAddr !== undefined) address.push(`CEA ${hex(m.extendedAddr, 2)}`);
  const protocol = protocolName(m.transportProtocol);
  const statusIcon = m.messageKind === "transport" ? undefined : (tone as PdfStatusIcon);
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
    data: m.data.slice(),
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
 * Builds the record set of one export. Rejects with an AbortError as soon as
 * `signal` fires; `progress` hears whole percents.
 */
export async function buildPdfRecordSet(
  source: PdfExportSource,
  view: PdfView,
  scope: PdfScope,
  locale: string,
  copy: PdfReportCopy,
  signal?: AbortSignal,
  progress?: (percent: number) => void,
): Promise<PdfRecordSet> {
  const classify = source.classifyTraffic ?? snapshotSmartCapture();
  const total = view === "messages" ? source.frames.length : source.messages.length;
  const records: PdfRecord[] = [];
  for (let i = 0; i < total; i++) {
    if (i % 500 === 0) {
      checkSignal(signal);
      progress?.(Math.round((i / total) * 100));
      await yieldToEventLoop();
      checkSignal(signal);
    }
    if (view === "messages") {
      const f = source.frames[i];
      if (scope === "filtered" && !frameMatchesFilter(f, source.filter)) continue;
      records.push(frameRecord(f, i, copy));
    } else {
      const m = source.messages[i];
      if (scope === "filtered" && !messageMatchesFilter(m, source.filter, source.smartCaptureEnabled, classify))
        continue;
      records.push(messageRecord(m, i, source, classify, copy));
    }
  }

  const included = new Set<number>();
  for (const r of records) included.add(r.number - 1);
  const collector = new ResponseTimingCollector(source.frames);
  if (!source.syntheticTimestamps) {
    for (let j = 0; j < source.messages.length; j++) {
      if (j % 5000 === 0) {
        await yieldToEventLoop();
        checkSignal(signal);
      }
      const m = source.messages[j];
      let counted: boolean;
      if (view === "transport") counted = included.has(j);
      else counted = scope === "all" || (m.frameIndices.length > 0 && m.frameIndices.every((k) => included.has(k)));
      collector.observe(m, counted);
    }
  }
  checkSignal(signal);
  progress?.(100);

  const first = source.frames[0] ?? source.messages[0];
  return {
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
    records,
    timing: collector.result(),
    copy,
  };
}
