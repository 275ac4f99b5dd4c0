// The friendly log: a Markdown summary of the diagnostic conversation in a
// capture, readable without the program (or pasted into a ticket). It picks the
// transport decoding that explains the frames best, names what the tester did
// with its own small UDS and KWP 2000 tables, folds keep-alive noise away and
// collapses TransferData runs into one line.

import i18next from "i18next";
import {
  TransportDecoderManager,
  computeHint,
  type AddressingMode,
  type Direction,
  type TransportMessage,
  type TransportProtocol,
} from "../engine";
import { formatNumber } from "../i18n";
import { defaultSaveDeps, dialogTitle, saveTextFile, type SaveDeps } from "./saves";
import { IMPRINT_COPYRIGHT, IMPRINT_URL } from "./imprint";
import { pdfFrameAt, type PdfFrames } from "./pdfModel";

export type FriendlyCandidateMode = "normal" | "extended" | "tp20" | "kline";
export type FriendlyTransportMode = "existing" | FriendlyCandidateMode;
export type FriendlyProtocol = "uds" | "kwp" | "obd2" | "custom";
export type FriendlyDetectedProtocol = "uds" | "kwp" | "obd2" | "mixed" | "custom" | "unknown";

export type FriendlyEventKind =
  | "diagnostic"
  | "negative_response"
  | "response_pending"
  | "custom_service"
  | "obd2"
  | "session"
  | "ecu_reset"
  | "clear_dtc"
  | "read_dtc"
  | "read_identifier"
  | "write_identifier"
  | "read_memory"
  | "write_memory"
  | "security_access"
  | "routine"
  | "request_download"
  | "request_upload"
  | "transfer_data"
  | "transfer_exit"
  | "tester_present"
  | "dtc_setting";

export interface FriendlyEvent {
  timestamp_us: number;
  direction: Direction;
  txId: number;
  rxId?: number;
  protocol: FriendlyProtocol;
  transportProtocol?: TransportProtocol;
  kind: FriendlyEventKind;
  title: string;
  details: string[];
  /** The payload as two-digit upper-case hex bytes joined by blanks. */
  raw: string;
}

export interface FriendlyCandidate {
  mode: FriendlyCandidateMode;
  score: number;
  messageCount: number;
  usefulMessageCount: number;
  completeMessageCount: number;
  confirmedPairCount: number;
}

export interface FriendlySummaryItem {
  title: string;
  startTimestampUs: number;
  endTimestampUs: number;
  eventCount: number;
  details: string[];
}

export interface FriendlyLog {
  sourceName: string;
  /** ISO 8601 UTC. */
  generatedAt: string;
  appVersion?: string;
  transportMode: FriendlyTransportMode;
  detectedProtocol: FriendlyDetectedProtocol;
  frameCount: number;
  messageCount: number;
  usefulMessageCount: number;
  omittedNoiseCount: number;
  candidates: FriendlyCandidate[];
  summary: FriendlySummaryItem[];
  events: FriendlyEvent[];
}

export interface FriendlyLogInput {
  sourceName: string;
  frames?: PdfFrames;
  messages?: readonly TransportMessage[];
  preferredMode?: FriendlyCandidateMode | "auto";
  appVersion?: string;
  generatedAt?: Date;
}

// --- name tables ------------------------------------------------------------

const UDS_NAMES: Readonly<Record<number, string>> = {
  0x10: "Diagnostic Session Control",
  0x11: "ECU Reset",
  0x14: "Clear Diagnostic Information",
  0x19: "Read DTC Information",
  0x22: "Read Data By Identifier",
  0x23: "Read Memory By Address",
  0x27: "Security Access",
  0x2e: "Write Data By Identifier",
  0x31: "Routine Control",
  0x34: "Request Download",
  0x35: "Request Upload",
  0x36: "Transfer Data",
  0x37: "Request Transfer Exit",
  0x3d: "Write Memory By Address",
  0x3e: "Tester Present",
  0x85: "Control DTC Setting",
};

const KWP_NAMES: Readonly<Record<number, string>> = {
  0x10: "Start Diagnostic Session",
  0x11: "ECU Reset",
  0x14: "Clear Diagnostic Information",
  0x17: "Read Status of DTCs",
  0x18: "Read DTC by Status",
  0x1a: "Read ECU Identification",
  0x20: "Stop Diagnostic Session",
  0x21: "Read Data By Local Identifier",
  0x22: "Read Data By Common Identifier",
  0x23: "Read Memory By Address",
  0x27: "Security Access",
  0x2e: "Write Data By Common Identifier",
  0x31: "Start Routine By Local Identifier",
  0x32: "Stop Routine By Local Identifier",
  0x33: "Request Routine Results By Local Identifier",
  0x34: "Request Download",
  0x35: "Request Upload",
  0x36: "Transfer Data",
  0x37: "Request Transfer Exit",
  0x38: "Start Routine By Address",
  0x39: "Stop Routine By Address",
  0x3a: "Request Routine Results By Address",
  0x3b: "Write Data By Local Identifier",
  0x3d: "Write Memory By Address",
  0x3e: "Tester Present",
  0x81: "Start Communication",
  0x82: "Stop Communication",
  0x83: "Access Timing Parameters",
};

const UDS_SESSIONS: Readonly<Record<number, string>> = {
  0x01: "Default Session",
  0x02: "Programming Session",
  0x03: "Extended Diagnostic Session",
  0x04: "Safety System Diagnostic Session",
};

const KWP_SESSIONS: Readonly<Record<number, string>> = {
  0x81: "Default Session",
  0x85: "Programming Session",
  0x89: "Extended Diagnostic Session",
};

const ROUTINE_CONTROLS: Readonly<Record<number, string>> = {
  0x01: "Start Routine",
  0x02: "Stop Routine",
  0x03: "Request Routine Results",
};

const DTC_REPORT_TYPES: Readonly<Record<number, string>> = {
  0x01: "Report Number of DTC by Status Mask",
  0x02: "Report DTC by Status Mask",
  0x04: "Report DTC Snapshot Record by DTC Number",
  0x06: "Report DTC Extended Data Record by DTC Number",
};

const NRC_NAMES: Readonly<Record<number, string>> = {
  0x10: "General Reject",
  0x11: "Service Not Supported",
  0x12: "Sub-function Not Supported",
  0x13: "Incorrect Message Length or Invalid Format",
  0x21: "Busy - Repeat Request",
  0x22: "Conditions Not Correct",
  0x24: "Request Sequence Error",
  0x31: "Request Out Of Range",
  0x33: "Security Access Denied",
  0x35: "Invalid Key",
  0x36: "Exceeded Number Of Attempts",
  0x37: "Required Time Delay Not Expired",
  0x70: "Upload/Download Not Accepted",
  0x71: "Transfer Data Suspended",
  0x72: "General Programming Failure",
  0x73: "Wrong Block Sequence Counter",
  0x78: "Response Pending",
  0x7e: "Sub-function Not Supported In Active Session",
  0x7f: "Service Not Supported In Active Session",
};

const DID_NAMES: Readonly<Record<number, string>> = {
  0xf100: "Active Diagnostic Session",
  0xf110: "VIN",
  0xf180: "Boot Software Identification",
  0xf181: "Application Software Identification",
  0xf182: "Application Data Identification",
  0xf186: "Active Diagnostic Session",
  0xf187: "Vehicle Manufacturer Spare Part Number",
  0xf188: "Vehicle Manufacturer ECU Software Number",
  0xf189: "Vehicle Manufacturer ECU Software Version",
  0xf18a: "System Supplier Identifier",
  0xf18b: "ECU Manufacturing Date",
  0xf18c: "ECU Serial Number",
  0xf190: "VIN",
  0xf191: "Vehicle Manufacturer ECU Hardware Number",
  0xf192: "System Supplier ECU Hardware Number",
  0xf193: "System Supplier ECU Hardware Version",
  0xf194: "System Supplier ECU Software Number",
  0xf195: "System Supplier ECU Software Version",
};

const ERASE_ROUTINES: ReadonlySet<number> = new Set([0xff00, 0xdf00, 0xc4]);

const CANDIDATE_MODES: readonly FriendlyCandidateMode[] = ["normal", "extended", "tp20", "kline"];

/** Kinds that are keep-alive traffic, not something the tester did. */
const NOISE_KINDS: ReadonlySet<FriendlyEventKind> = new Set(["tester_present", "response_pending"]);

// --- number formats ---------------------------------------------------------

/**
 * "0x" and upper-case hex zero-filled to `width` digits. Values up to six
 * bytes (memory addresses) keep every digit; negative values read as
 * unsigned 32-bit.
 */
function hex(v: number, width = 2): string {
  const u = v < 0 ? v >>> 0 : v;
  return "0x" + u.toString(16).toUpperCase().padStart(width, "0");
}

function byteList(bytes: ArrayLike<number>): string {
  return Array.from(bytes, (b) => (b & 0xff).toString(16).toUpperCase().padStart(2, "0")).join(" ");
}

function idText(id: number | undefined): string {
  if (id === undefined) return "-";
  return id
    .toString(16)
    .toUpperCase()
    .padStart(id > 0x7ff ? 8 : 3, "0");
}

// --- classification ---------------------------------------------------------

/** The service a payload is about: a request's first byte, a response's request SID. */
function serviceId(data: ArrayLike<number>, direction: Direction): number | undefined {
  if (data.length === 0) return undefined;
  const first = data[0];
  if (direction === "request") return first;
  if (first === 0x7f) return data.length >= 2 ? data[1] : undefined;
  return first >= 0x40 ? first - 0x40 : undefined;
}

function isKwpTransportProtocol(tp: TransportProtocol | undefined): boolean {
  return tp === "tp20" || tp === "kline";
}

function protocolOf(service: number, tp: TransportProtocol | undefined): FriendlyProtocol {
  if (isKwpTransportProtocol(tp)) return KWP_NAMES[service] !== undefined ? "kwp" : "custom";
  if (service >= 0x01 && service <= 0x0a) return "obd2";
  return UDS_NAMES[service] !== undefined ? "uds" : "custom";
}

function serviceName(protocol: FriendlyProtocol, service: number): string {
  if (protocol === "obd2") return "OBD-II Mode " + hex(service);
  const table = protocol === "kwp" ? KWP_NAMES : protocol === "uds" ? UDS_NAMES : undefined;
  return table?.[service] ?? "Custom Service " + hex(service);
}

function identifierText(data: ArrayLike<number>): string | undefined {
  if (data.length < 3) return undefined;
  const did = data[1] * 256 + data[2];
  const name = DID_NAMES[did];
  return hex(did, 4) + (name !== undefined ? ` (${name})` : "");
}

/** The address-and-size field starting at byte `p`: a format byte, then both values big-endian. */
function addressAndSize(data: ArrayLike<number>, p: number): { address: number; size: number } | undefined {
  if (p >= data.length) return undefined;
  const format = data[p];
  const addressLength = format & 0x0f;
  const sizeLength = (format >> 4) & 0x0f;
  if (addressLength === 0 || addressLength > 6 || sizeLength === 0 || sizeLength > 6) return undefined;
  if (p + 1 + addressLength + sizeLength > data.length) return undefined;
  let address = 0;
  for (let i = 0; i < addressLength; i++) address = address * 256 + data[p + 1 + i];
  let size = 0;
  for (let i = 0; i < sizeLength; i++) size = size * 256 + data[p + 1 + addressLength + i];
  return { address, size };
}

function addressDetails(field: { address: number; size: number } | undefined): string[] {
  return field ? [`Address: ${hex(field.address)}`, `Size: ${formatNumber(field.size)} bytes`] : [];
}

function withSuffix(text: string, suffix: string | undefined): string {
  return suffix === undefined ? text : `${text} ${suffix}`;
}

interface Described {
  kind: FriendlyEventKind;
  title: string;
  details: string[];
}

function routine(data: Uint8Array, protocol: FriendlyProtocol, positive: boolean): Described {
  const b1 = data.length > 1 ? data[1] : undefined;
  if (protocol === "kwp") {
    const options = data.slice(2);
    const details: string[] = [];
    if (b1 !== undefined) details.push(`Routine: ${hex(b1)}`);
    if (options.length > 0) details.push(`Option record: ${byteList(options)}`);
    const title =
      b1 !== undefined && ERASE_ROUTINES.has(b1) && options.length > 0
        ? `Erase Memory Block ${options[0]}`
        : withSuffix(positive ? "Routine response" : "Start routine", b1 === undefined ? undefined : hex(b1));
    return { kind: "routine", title, details };
  }
  const control = b1 === undefined ? undefined : b1 & 0x7f;
  const id = data.length >= 4 ? data[2] * 256 + data[3] : undefined;
  const options = data.slice(4);
  const details: string[] = [];
  if (control !== undefined) details.push(`Control: ${hex(control)} ${ROUTINE_CONTROLS[control] ?? ""}`.trimEnd());
  if (id !== undefined) details.push(`Routine: ${hex(id, 4)}`);
  if (options.length > 0) details.push(`Option record: ${byteList(options)}`);
  let title: string;
  if (control === 1 && id !== undefined && ERASE_ROUTINES.has(id) && options.length > 0) {
    title = `Erase Memory Block ${options[0]}`;
  } else {
    const base = positive
      ? "Routine response"
      : ((control !== undefined ? ROUTINE_CONTROLS[control] : undefined) ?? "Routine Control");
    title = withSuffix(base, id === undefined ? undefined : hex(id, 4));
  }
  return { kind: "routine", title, details };
}

function describeService(
  service: number,
  data: Uint8Array,
  direction: Direction,
  protocol: FriendlyProtocol,
  positive: boolean,
  hint: string,
): Described {
  const b1 = data.length > 1 ? data[1] : undefined;
  const pick = (pos: string, other: string) => (positive ? pos : other);
  const name = serviceName(protocol, service);
  switch (service) {
    case 0x10: {
      const value = b1 === undefined ? undefined : protocol === "kwp" ? b1 : b1 & 0x7f;
      const session = value === undefined ? undefined : (protocol === "kwp" ? KWP_SESSIONS : UDS_SESSIONS)[value];
      const label = session ?? name;
      return {
        kind: "session",
        title: pick(`${label} active`, `Activate ${label}`),
        details: value === undefined ? [] : [`Session: ${hex(value)}`],
      };
    }
    case 0x11:
      return {
        kind: "ecu_reset",
        title: pick("ECU Reset acknowledged", "Reset ECU"),
        details: b1 === undefined ? [] : [`Reset type: ${hex(b1 & 0x7f)}`],
      };
    case 0x14:
      return {
        kind: "clear_dtc",
        title: pick("DTCs cleared", "Clear DTCs"),
        details: direction === "request" && data.length >= 4 ? [`Group: ${byteList(data.slice(1, 4))}`] : [],
      };
    case 0x17:
    case 0x18:
    case 0x19: {
      const report = b1 === undefined ? undefined : DTC_REPORT_TYPES[b1];
      return {
        kind: "read_dtc",
        title: pick("DTC response", "Read DTCs"),
        details: report === undefined ? [] : [report],
      };
    }
    case 0x1a:
      return {
        kind: "read_identifier",
        title: pick("ECU identification response", "Read ECU identification"),
        details: b1 === undefined ? [] : [`Identifier: ${hex(b1)}`],
      };
    case 0x21:
      return {
        kind: "read_identifier",
        title: pick("Local identifier response", "Read local identifier"),
        details: b1 === undefined ? [] : [`Local ID: ${hex(b1)}`],
      };
    case 0x22:
      return {
        kind: "read_identifier",
        title: withSuffix(pick("Identifier response", "Read identifier"), identifierText(data)),
        details: [],
      };
    case 0x2e:
      return {
        kind: "write_identifier",
        title: withSuffix(pick("Identifier written", "Write identifier"), identifierText(data)),
        details: [],
      };
    case 0x23:
    case 0x3d:
      return {
        kind: service === 0x23 ? "read_memory" : "write_memory",
        title: pick(`${name} response`, name),
        details: addressDetails(addressAndSize(data, 1)),
      };
    case 0x27: {
      const level = b1 === undefined ? undefined : b1 & 0x7f;
      const levelText = level === undefined ? "unknown" : hex(level);
      const key = level !== undefined && level % 2 === 0;
      return {
        kind: "security_access",
        title: key
          ? pick(`Security Access Level ${levelText} accepted`, `Send Security Access key for Level ${levelText}`)
          : pick(
              `Security Access Level ${levelText} seed received`,
              `Request Security Access seed for Level ${levelText}`,
            ),
        details: level === undefined ? [] : [`Level: ${hex(level)}`],
      };
    }
    case 0x31:
      return routine(data, protocol, positive);
    case 0x32:
    case 0x33:
      return {
        kind: "routine",
        title: withSuffix(
          service === 0x32 ? "Stop routine" : "Read routine results",
          b1 === undefined ? undefined : hex(b1),
        ),
        details: [],
      };
    case 0x34:
    case 0x35: {
      const word = service === 0x34 ? "Download" : "Upload";
      return {
        kind: service === 0x34 ? "request_download" : "request_upload",
        title: pick(`${word} request accepted`, `Request ${word}`),
        details: direction === "request" ? addressDetails(addressAndSize(data, 2)) : [],
      };
    }
    case 0x36: {
      const kwp = protocol === "kwp";
      const details: string[] = [];
      if (!kwp && b1 !== undefined) details.push(`Block: ${b1}`);
      details.push(`Payload bytes: ${formatNumber(Math.max(0, data.length - (kwp ? 1 : 2)))}`);
      return { kind: "transfer_data", title: kwp ? "Transfer Data" : `Transfer Data Block ${b1 ?? "?"}`, details };
    }
    case 0x37:
      return { kind: "transfer_exit", title: pick("Transfer complete", "Request Transfer Exit"), details: [] };
    case 0x38:
    case 0x39:
    case 0x3a:
      return { kind: "routine", title: name, details: [] };
    case 0x3e:
      return { kind: "tester_present", title: pick("TesterPresent acknowledged", "TesterPresent"), details: [] };
    case 0x85:
      return {
        kind: "dtc_setting",
        title: b1 !== undefined && (b1 & 0x7f) === 2 ? "Disable DTC setting" : "Control DTC setting",
        details: [],
      };
    default:
      return { kind: "diagnostic", title: hint || pick(`Response: ${name}`, `Request: ${name}`), details: [] };
  }
}

/** The friendly reading of one message, or undefined for transport control and non-diagnostic payloads. */
export function classifyFriendlyEvent(message: TransportMessage): FriendlyEvent | undefined {
  const data = message.data;
  if (message.messageKind === "transport" || data.length === 0) return undefined;
  const direction = message.direction;
  const service = serviceId(data, direction);
  if (service === undefined) return undefined;
  const tp = message.transportProtocol;
  const protocol = protocolOf(service, tp);
  const event = (kind: FriendlyEventKind, title: string, details: string[]): FriendlyEvent => {
    const e: FriendlyEvent = {
      timestamp_us: message.timestamp_us,
      direction,
      txId: message.txId,
      protocol,
      kind,
      title,
      details,
      raw: byteList(data),
    };
    if (message.rxId !== undefined) e.rxId = message.rxId;
    if (tp !== undefined) e.transportProtocol = tp;
    return e;
  };

  if (data[0] === 0x7f && data.length >= 3) {
    const rejected = data[1];
    const code = data[2];
    const codeName = NRC_NAMES[code];
    return event(
      code === 0x78 ? "response_pending" : "negative_response",
      `Negative Response: ${serviceName(protocol, rejected)} - ${codeName ?? hex(code)}`,
      [`Rejected SID: ${hex(rejected)}`, `NRC: ${hex(code)} ${codeName ?? ""}`.trimEnd()],
    );
  }

  const response = direction === "response";
  const positive = response && data[0] >= 0x40;
  const hint = computeHint(data, direction, {
    dlc: message.dlc,
    transportProtocol: tp,
    messageKind: message.messageKind,
    tp20Meta: message.tp20Meta,
    j1939Meta: message.j1939Meta,
  }).summary;

  if (protocol === "custom") {
    return event("custom_service", hint || `${response ? "Custom Response" : "Custom Service"} ${hex(service)}`, [
      `SID: ${hex(service)}`,
    ]);
  }
  if (protocol === "obd2") {
    return event("obd2", hint || `${response ? "OBD-II Response" : "OBD-II Request"} ${hex(service)}`, []);
  }
  const d = describeService(service, data, direction, protocol, positive, hint);
  return event(d.kind, d.title, d.details);
}

// --- transport choice and scoring -------------------------------------------

function pairKey(m: TransportMessage): string | undefined {
  if (m.rxId === undefined) return undefined;
  return `${Math.min(m.txId, m.rxId)}:${Math.max(m.txId, m.rxId)}:${m.extendedAddr ?? ""}`;
}

function scoreMessages(mode: FriendlyCandidateMode, messages: readonly TransportMessage[]): FriendlyCandidate {
  let complete = 0;
  let useful = 0;
  const requests = new Set<string>();
  const responses = new Set<string>();
  for (const m of messages) {
    if (m.complete) complete++;
    const e = classifyFriendlyEvent(m);
    if (e && !NOISE_KINDS.has(e.kind)) useful++;
    const service = serviceId(m.data, m.direction);
    const key = pairKey(m);
    if (service !== undefined && key !== undefined)
      (m.direction === "request" ? requests : responses).add(`${service}:${key}`);
  }
  let confirmed = 0;
  for (const r of requests) if (responses.has(r)) confirmed++;
  return {
    mode,
    score: useful * 12 + confirmed * 8 + complete - 0.1 * messages.length,
    messageCount: messages.length,
    usefulMessageCount: useful,
    completeMessageCount: complete,
    confirmedPairCount: confirmed,
  };
}

function decodeFrames(frames: PdfFrames, mode: AddressingMode): TransportMessage[] {
  const manager = new TransportDecoderManager();
  manager.setAddressingMode(mode);
  const out: TransportMessage[] = [];
  for (let index = 0; index < frames.length; index++) {
    const frame = pdfFrameAt(frames, index);
    for (const m of manager.flushExpired(frame.timestamp_us)) out.push(m);
    const m = manager.processFrame(frame, index);
    if (m) out.push(m);
  }
  out.push(...manager.flushPending());
  return out;
}

export interface TransportChoice {
  mode: FriendlyTransportMode;
  messages: readonly TransportMessage[];
  candidates: FriendlyCandidate[];
}

function hasKline(frames: PdfFrames): boolean {
  for (let i = 0; i < frames.length; i++) if (pdfFrameAt(frames, i).is_kline === true) return true;
  return false;
}

/** Uses decoded messages as they are; otherwise decodes the frames in every candidate mode and keeps the best. */
export function chooseTransportMode(input: FriendlyLogInput): TransportChoice {
  if (input.messages && input.messages.length > 0)
    return { mode: "existing", messages: input.messages, candidates: [] };
  const frames = input.frames ?? [];
  if (frames.length === 0) return { mode: "existing", messages: [], candidates: [] };
  const preferred = input.preferredMode;
  const modes =
    preferred !== undefined && preferred !== "auto"
      ? [preferred]
      : CANDIDATE_MODES.filter((m) => m !== "kline" || hasKline(frames));
  const tried = modes.map((mode) => {
    const messages = decodeFrames(frames, mode);
    return { candidate: scoreMessages(mode, messages), messages };
  });
  // Array sort is stable: equal scores keep the order tried.
  tried.sort((a, b) => b.candidate.score - a.candidate.score);
  return { mode: tried[0].candidate.mode, messages: tried[0].messages, candidates: tried.map((t) => t.candidate) };
}

// --- folding and summary ----------------------------------------------------

function payloadBytesOf(e: FriendlyEvent): number {
  const detail = e.details.find((d) => d.startsWith("Payload bytes:"));
  if (detail === undefined) return 0;
  // The count is digit-grouped in the interface language ("1,234" or "1.234").
  const digits = detail.replace(/\D/g, "");
  return digits === "" ? 0 : Number(digits);
}

/** Drops keep-alive noise and collapses each TransferData run into its first event. */
export function foldFriendlyEvents(events: readonly FriendlyEvent[]): { events: FriendlyEvent[]; noiseCount: number } {
  const out: FriendlyEvent[] = [];
  let noise = 0;
  let run: { head: FriendlyEvent; blocks: number; bytes: number } | null = null;
  const close = () => {
    if (!run) return;
    if (run.blocks > 1) {
      out.push({
        ...run.head,
        title: `Transfer Data (${formatNumber(run.blocks)} blocks)`,
        details: [`Blocks: ${formatNumber(run.blocks)}`, `Payload bytes: ${formatNumber(run.bytes)}`],
      });
    } else {
      out.push(run.head);
    }
    run = null;
  };
  for (const e of events) {
    if (NOISE_KINDS.has(e.kind)) {
      noise++;
      continue;
    }
    if (e.kind === "transfer_data") {
      run ??= { head: e, blocks: 0, bytes: 0 };
      run.blocks++;
      run.bytes += payloadBytesOf(e);
      continue;
    }
    close();
    out.push(e);
  }
  close();
  return { events: out, noiseCount: noise };
}

const TRANSFER_KINDS: ReadonlySet<FriendlyEventKind> = new Set(["request_download", "transfer_data", "transfer_exit"]);

/** The high-level actions of the conversation, each once, in time order. */
export function summarizeFriendlyEvents(events: readonly FriendlyEvent[]): FriendlySummaryItem[] {
  const items: FriendlySummaryItem[] = [];
  const transfer = events.filter((e) => TRANSFER_KINDS.has(e.kind));
  if (transfer.length > 0) {
    const first = transfer[0];
    const firstData = events.find((e) => e.kind === "transfer_data");
    // When the first of them is itself the first data block, its details are listed once.
    const details = firstData && firstData !== first ? [...first.details, ...firstData.details] : [...first.details];
    items.push({
      title: "Flash / transfer data",
      startTimestampUs: first.timestamp_us,
      endTimestampUs: transfer[transfer.length - 1].timestamp_us,
      eventCount: transfer.length,
      details: details.slice(0, 6),
    });
  }
  const seen = new Set<string>();
  for (const e of events) {
    if (e.direction !== "request" && e.kind !== "negative_response") continue;
    let key: string;
    let title: string;
    switch (e.kind) {
      case "clear_dtc":
        key = title = "Clear DTCs";
        break;
      case "session":
        key = `session:${e.title}`;
        title = e.title;
        break;
      case "security_access":
      case "routine":
      case "negative_response":
      case "custom_service":
        key = `${e.kind}:${e.title}`;
        title = e.title;
        break;
      case "read_dtc":
        key = title = "Read DTCs";
        break;
      case "read_identifier":
        key = title = "Identify ECU / read identifiers";
        break;
      default:
        continue;
    }
    if (seen.has(key)) continue;
    seen.add(key);
    items.push({
      title,
      startTimestampUs: e.timestamp_us,
      endTimestampUs: e.timestamp_us,
      eventCount: 1,
      details: [...e.details],
    });
  }
  // Stable: items of the same time keep their order.
  return items.sort((a, b) => a.startTimestampUs - b.startTimestampUs);
}

function detectProtocol(events: readonly FriendlyEvent[]): FriendlyDetectedProtocol {
  const found = new Set<FriendlyProtocol>();
  let custom = false;
  for (const e of events) {
    if (e.protocol === "custom") custom = true;
    else found.add(e.protocol);
  }
  if (found.size === 1) return [...found][0];
  if (found.size > 1) return "mixed";
  return custom ? "custom" : "unknown";
}

/** Builds the friendly log of a capture from its frames or its decoded messages. */
export function buildFriendlyLog(input: FriendlyLogInput): FriendlyLog {
  const choice = chooseTransportMode(input);
  const events: FriendlyEvent[] = [];
  for (const m of choice.messages) {
    const e = classifyFriendlyEvent(m);
    if (e) events.push(e);
  }
  events.sort((a, b) => a.timestamp_us - b.timestamp_us);
  const folded = foldFriendlyEvents(events);
  const log: FriendlyLog = {
    sourceName: input.sourceName || "CAN log",
    generatedAt: (input.generatedAt ?? new Date()).toISOString(),
    transportMode: choice.mode,
    detectedProtocol: detectProtocol(folded.events),
    frameCount: input.frames?.length ?? 0,
    messageCount: choice.messages.length,
    usefulMessageCount: folded.events.length,
    omittedNoiseCount: folded.noiseCount,
    candidates: choice.candidates,
    summary: summarizeFriendlyEvents(folded.events),
    events: folded.events,
  };
  if (input.appVersion !== undefined) log.appVersion = input.appVersion;
  return log;
}

// --- Markdown ---------------------------------------------------------------

function seconds(timeUs: number, t0: number): string {
  return ((timeUs - t0) / 1_000_000).toFixed(3);
}

/** A table cell: a "|" would end the cell and a line break the row. */
function cell(text: string): string {
  return text.replace(/\|/g, "\\|").replace(/\r\n|\r|\n/g, " ");
}

export function renderFriendlyLogMarkdown(log: FriendlyLog): string {
  const t0 = log.events[0]?.timestamp_us ?? log.summary[0]?.startTimestampUs ?? 0;
  const version = log.appVersion?.trim() || "unknown";
  const lines: string[] = [
    `# Friendly CAN Log - ${log.sourceName}`,
    "",
    `- **Generated:** ${log.generatedAt}`,
    `- Created with Quorvane ${version} ${IMPRINT_COPYRIGHT} ${IMPRINT_URL}`,
    `- **Transport:** ${log.transportMode}`,
    `- **Detected protocol:** ${log.detectedProtocol.toUpperCase()}`,
    `- **Frames:** ${formatNumber(log.frameCount)}`,
    `- **Decoded messages:** ${formatNumber(log.messageCount)}`,
    `- **Useful events:** ${formatNumber(log.usefulMessageCount)}`,
    `- **Noise omitted:** ${formatNumber(log.omittedNoiseCount)}`,
    "",
  ];
  if (log.candidates.length > 0) {
    lines.push(
      "## Transport candidates",
      "",
      "| Mode | Score | Messages | Useful | Confirmed pairs |",
      "|------|-------|----------|--------|-----------------|",
    );
    for (const c of log.candidates) {
      lines.push(
        `| ${c.mode} | ${c.score.toFixed(1)} | ${c.messageCount} | ${c.usefulMessageCount} | ${c.confirmedPairCount} |`,
      );
    }
    lines.push("");
  }
  lines.push("## Overview", "");
  if (log.summary.length === 0) {
    lines.push("No high-level diagnostic actions were recognized.");
  } else {
    log.summary.forEach((item, i) => {
      const details = item.details.length > 0 ? ` - ${item.details.join("; ")}` : "";
      lines.push(`${i + 1}. ${seconds(item.startTimestampUs, t0)}s ${item.title}${details}`);
    });
  }
  lines.push("", "## Details", "");
  if (log.events.length === 0) {
    lines.push("No diagnostic events were recognized.");
  } else {
    lines.push(
      "| Time | Dir | Participants | Event | Details | Raw |",
      "|------|-----|--------------|-------|---------|-----|",
    );
    for (const e of log.events) {
      const dir = e.direction === "request" ? "REQ" : "RES";
      lines.push(
        `| ${seconds(e.timestamp_us, t0)}s | ${dir} | ${idText(e.txId)} -> ${idText(e.rxId)} | ${cell(e.title)} | ${cell(e.details.join("; "))} | ${e.raw} |`,
      );
    }
  }
  return lines.join("\n") + "\n";
}

// --- file name --------------------------------------------------------------

/** The source name without its last extension, cleaned, then "-friendly-log.md". */
export function friendlyLogFileName(sourceName: string): string {
  const base = sourceName.replace(/\.[^.]+$/, "").replace(/[^A-Za-z0-9._-]+/g, "-");
  return `${base || "can-log"}-friendly-log.md`;
}

// --- export -----------------------------------------------------------------

/** What the export reads of the window: every stored frame and message, unfiltered. */
export interface FriendlyLogSource {
  /** A list, or a view of the store's columns (no frame object made until needed). */
  frames: PdfFrames;
  messages: readonly TransportMessage[];
  /** The loaded source's name; null for a live capture. */
  sourceName: string | null;
  appVersion?: string;
}

/**
 * Builds, renders and saves the friendly log; resolves with whether a file was
 * written. With nothing stored it does nothing.
 */
export async function exportFriendlyLog(source: FriendlyLogSource, deps: SaveDeps = defaultSaveDeps): Promise<boolean> {
  if (source.frames.length === 0 && source.messages.length === 0) return false;
  const sourceName = source.sourceName ?? "live-capture";
  const hasMessages = source.messages.length > 0;
  const input: FriendlyLogInput = {
    sourceName,
    frames: source.frames,
    generatedAt: deps.now(),
    ...(hasMessages ? { messages: source.messages } : { preferredMode: "auto" as const }),
    ...(source.appVersion ? { appVersion: source.appVersion } : {}),
  };
  const text = renderFriendlyLogMarkdown(buildFriendlyLog(input));
  const title = dialogTitle(i18next.t("menu.export_friendly_log"));
  return saveTextFile(text, title, friendlyLogFileName(sourceName), { name: "Markdown", extensions: ["md"] }, deps);
}
