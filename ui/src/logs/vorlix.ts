// Vorlix logger logs: diagnostic messages already reassembled by the adapter,
// one a line, between the app's adapter commands.
//
//   #META,key,value                 metadata; the value may hold commas
//   #...                            comment
//   H:M:S.f,READ|WRITE|WROTE,...    adapter traffic; WRITE/WROTE may carry an
//                                   arbitration command (hex) in field 3
//   H:M:S.f,ERROR...                adapter error
//   H:M:S.f,OOB | UNSOL             out-of-band / unsolicited traffic
//   H:M:S.f,address,hexdata         one diagnostic message (address in hex)
//
// Times are times of day without a date. A time more than 12 hours earlier
// than the previous one means the log crossed midnight: it and every later time
// move one day on, so durations and the pairing windows stay right.
//
// The log does not say who talks to whom. Pairing uses the arbitration the app
// wrote to the adapter (request id, reply pattern and mask) and a 5 s window.

import { isRequestSid, isResponseSid, type Direction, type PairingType, type TransportMessage } from "../engine";
import { formatDuration } from "./format";
import {
  LINES_PER_CHUNK,
  MalformedLines,
  hexDigitValue,
  hexText,
  parseHexValue,
  type LogMetadata,
  type ProgressCallback,
  yieldToEventLoop,
} from "./textLog";
import { vinFromResponse } from "./vin";

/** A command the app wrote to the adapter: 1F, type, 16-bit length, payload. */
export interface AdapterCommand {
  type: number;
  payload: number[];
}

/** The arbitration set by an adapter command of type 0x34 or 0x35. */
export interface ArbitrationRecord {
  request: number;
  requestExtension: number;
  replyPattern: number;
  replyMask: number;
  replyExtension: number;
  timestamp_us: number;
}

/** A message line after the first pass. */
export interface RawLogMessage {
  timestamp_us: number;
  sourceAddr: number;
  data: number[];
  direction: Direction;
  requestSid: number;
}

/** A request still open for responses. */
export interface PendingRequest {
  timestamp_us: number;
  sourceAddr: number;
  requestSid: number;
  arbitration?: ArbitrationRecord;
  pairingType?: PairingType;
}

export interface VorlixLogResult {
  isotpMessages: TransportMessage[];
  metadata: LogMetadata;
}

/** How far after a message an arbitration written later still applies to it. */
export const ARBITRATION_LOOKAHEAD_US = 500_000;
/** How far apart a request and its responses may be. */
export const PAIRING_WINDOW_US = 5_000_000;

const DAY_US = 86_400_000_000;
const HALF_DAY_US = DAY_US / 2;

const META_PREFIX = "#META,";
const META_KEYS = new Set(["timestamp", "appInfo", "adapterInfo", "vendor", "vin", "ecu", "task"]);

/** True when the first 500 characters hold "#META," and "appInfo" or "adapterInfo". */
export function isVorlixLog(text: string): boolean {
  const head = text.slice(0, 500);
  return head.includes(META_PREFIX) && (head.includes("appInfo") || head.includes("adapterInfo"));
}

const TIME = /^(\d+):(\d+):(\d+)\.(\d+)$/;

/** Time of day H:M:S.f in microseconds (fraction: first 3 digits, padded), or NaN. */
export function parseVorlixTime(field: string): number {
  const m = TIME.exec(field.trim());
  if (!m) return Number.NaN;
  const ms = Number((m[4] + "00").slice(0, 3));
  const us = ((Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3])) * 1000 + ms) * 1000;
  return Number.isFinite(us) ? us : Number.NaN;
}

/** Hex text read two digits at a time; pairs that are not a hex value are skipped. */
function hexPairs(text: string): { bytes: number[]; flagged: boolean } {
  const bytes: number[] = [];
  let flagged = (text.length & 1) === 1;
  for (let i = 0; i < text.length; i += 2) {
    const hi = hexDigitValue(text.charCodeAt(i));
    if (i + 1 >= text.length) {
      if (hi >= 0) bytes.push(hi);
      else flagged = true;
      break;
    }
    const lo = hexDigitValue(text.charCodeAt(i + 1));
    if (hi >= 0 && lo >= 0) {
      bytes.push(hi * 16 + lo);
      continue;
    }
    flagged = true;
    const v = parseHexValue(text.slice(i, i + 2));
    if (!Number.isNaN(v)) bytes.push(v);
  }
  return { bytes, flagged };
}

/** The adapter command in a WRITE/WROTE line's third field, or undefined. */
export function parseAdapterCommand(field: string): AdapterCommand | undefined {
  const { bytes } = hexPairs(field.trim());
  if (bytes.length < 4 || bytes[0] !== 0x1f) return undefined;
  const n = bytes[2] * 256 + bytes[3];
  if (bytes.length < 4 + n) return undefined;
  return { type: bytes[1], payload: bytes.slice(4, 4 + n) };
}

function be32(b: number[], at: number): number {
  return ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;
}

/** The arbitration of a type 0x34/0x35 command with at least 15 payload bytes. */
export function arbitrationFromCommand(cmd: AdapterCommand, timestamp_us: number): ArbitrationRecord | undefined {
  if ((cmd.type !== 0x34 && cmd.type !== 0x35) || cmd.payload.length < 15) return undefined;
  const p = cmd.payload;
  return {
    request: be32(p, 1),
    requestExtension: p[5],
    replyPattern: be32(p, 6),
    replyMask: be32(p, 10),
    replyExtension: p[14],
    timestamp_us,
  };
}

/** True when `address` matches the record's reply pattern under its mask (32-bit unsigned). */
export function matchesReply(record: ArbitrationRecord, address: number): boolean {
  return (address & record.replyMask) >>> 0 === (record.replyPattern & record.replyMask) >>> 0;
}

/** Physical: an exact reply identifier (full mask, or an 11-bit mask on an 11-bit pattern). */
export function isPhysical(record: ArbitrationRecord): boolean {
  return record.replyMask === 0xffffffff || (record.replyMask === 0x7ff && record.replyPattern <= 0x7ff);
}

function matches(record: ArbitrationRecord, direction: Direction, address: number): boolean {
  return direction === "request" ? record.request === address >>> 0 : matchesReply(record, address);
}

/**
 * The arbitration that applied to a message at `timestamp_us`: walking the
 * records in file order up to the first one more than 0.5 s after the message,
 * the last matching record at or before the message, else the first matching
 * record after it. A request matches on `request`, a response on the reply.
 */
export function findArbitration(
  records: readonly ArbitrationRecord[],
  timestamp_us: number,
  direction: Direction,
  address: number,
): ArbitrationRecord | undefined {
  let before: ArbitrationRecord | undefined;
  let after: ArbitrationRecord | undefined;
  for (const r of records) {
    if (r.timestamp_us > timestamp_us + ARBITRATION_LOOKAHEAD_US) break;
    if (!matches(r, direction, address)) continue;
    if (r.timestamp_us <= timestamp_us) before = r;
    else after ??= r;
  }
  return before ?? after;
}

/**
 * The same answers as `findArbitration`, without walking the whole list for
 * every message: the cut-off is a binary search over the running maximum of
 * the record times, and only records that can match are looked at (grouped by
 * request id, and by reply mask and masked pattern).
 */
export class ArbitrationIndex {
  private readonly maxTime: Float64Array;
  private readonly byRequest = new Map<number, number[]>();
  private readonly byMask = new Map<number, Map<number, number[]>>();

  constructor(private readonly records: readonly ArbitrationRecord[]) {
    this.maxTime = new Float64Array(records.length);
    let max = -Infinity;
    records.forEach((r, i) => {
      max = Math.max(max, r.timestamp_us);
      this.maxTime[i] = max;
      push(this.byRequest, r.request, i);
      let patterns = this.byMask.get(r.replyMask);
      if (!patterns) this.byMask.set(r.replyMask, (patterns = new Map()));
      push(patterns, (r.replyPattern & r.replyMask) >>> 0, i);
    });
  }

  find(timestamp_us: number, direction: Direction, address: number): ArbitrationRecord | undefined {
    if (this.records.length === 0) return undefined;
    // Records before `stop` are exactly those the walk visits.
    const limit = timestamp_us + ARBITRATION_LOOKAHEAD_US;
    let lo = 0;
    let hi = this.records.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (this.maxTime[mid] > limit) hi = mid;
      else lo = mid + 1;
    }
    const stop = lo;
    if (stop === 0) return undefined;
    if (direction === "request") return this.pick(this.byRequest.get(address >>> 0), stop, timestamp_us);
    let best: ArbitrationRecord | undefined;
    let bestIndex = -1;
    let bestBefore = false;
    for (const [mask, patterns] of this.byMask) {
      const found = this.pickIndex(patterns.get((address & mask) >>> 0), stop, timestamp_us);
      if (found < 0) continue;
      const r = this.records[found];
      const isBefore = r.timestamp_us <= timestamp_us;
      // A record at or before the message beats any later one; among those the
      // last in file order wins; among later ones the first.
      if (
        best === undefined ||
        (isBefore && !bestBefore) ||
        (isBefore && bestBefore && found > bestIndex) ||
        (!isBefore && !bestBefore && found < bestIndex)
      ) {
        best = r;
        bestIndex = found;
        bestBefore = isBefore;
      }
    }
    return best;
  }

  private pick(candidates: number[] | undefined, stop: number, t: number): ArbitrationRecord | undefined {
    const i = this.pickIndex(candidates, stop, t);
    return i < 0 ? undefined : this.records[i];
  }

  /** Within `candidates` (ascending indices) below `stop`: the last at or before t, else the first. */
  private pickIndex(candidates: number[] | undefined, stop: number, t: number): number {
    if (!candidates || candidates.length === 0 || candidates[0] >= stop) return -1;
    let lo = 0;
    let hi = candidates.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (candidates[mid] < stop) lo = mid + 1;
      else hi = mid;
    }
    for (let k = lo - 1; k >= 0; k--) {
      if (this.records[candidates[k]].timestamp_us <= t) return candidates[k];
    }
    return candidates[0];
  }
}

function push<K>(map: Map<K, number[]>, key: K, value: number): void {
  const list = map.get(key);
  if (list) list.push(value);
  else map.set(key, [value]);
}

function isBlank(s: string | undefined): boolean {
  return s === undefined || s.length === 0;
}

/**
 * Reads a Vorlix log into transport messages and its metadata, in one piece;
 * `onProgress` gets 0-50 during the line pass and 50-100 while pairing.
 */
export function readVorlixLog(text: string, onProgress?: ProgressCallback): VorlixLogResult {
  const reading = vorlixReading(text, onProgress);
  for (;;) {
    const step = reading.next();
    if (step.done) return step.value;
  }
}

/**
 * The same reading in slices of 10,000 lines (and then 10,000 messages while
 * pairing), yielding to the event loop between them so that a log of a
 * million lines leaves the page responsive; the result is that of
 * `readVorlixLog`.
 */
export async function readVorlixLogInSlices(text: string, onProgress?: ProgressCallback): Promise<VorlixLogResult> {
  const reading = vorlixReading(text, onProgress);
  for (;;) {
    const step = reading.next();
    if (step.done) return step.value;
    await yieldToEventLoop();
  }
}

/** The reading itself; it pauses (yields) after every slice. */
function* vorlixReading(text: string, onProgress: ProgressCallback | undefined): Generator<void, VorlixLogResult> {
  const lines = text.split("\n");
  const meta: Record<string, string> = {};
  const bad = new MalformedLines();
  const raw: RawLogMessage[] = [];
  const arbitrations: ArbitrationRecord[] = [];
  const addresses = new Set<string>();
  const requesters = new Set<number>();
  let errorCount = 0;
  let oobCount = 0;
  let unsolCount = 0;
  let firstTime: number | undefined;
  let lastTime: number | undefined;
  let previousTimeOfDay: number | undefined;
  let dayOffset = 0;

  for (let index = 0; index < lines.length; index++) {
    if (index !== 0 && index % LINES_PER_CHUNK === 0) yield;
    const line = lines[index].trim();
    if (line.length === 0) continue;
    const lineNumber = index + 1;
    if (line.startsWith(META_PREFIX)) {
      const parts = line.slice(META_PREFIX.length).split(",");
      if (parts.length >= 2 && META_KEYS.has(parts[0])) meta[parts[0]] = parts.slice(1).join(",");
      continue;
    }
    if (line.charCodeAt(0) === 0x23) continue;

    const fields = line.split(",");
    const timeOfDay = fields.length >= 2 ? parseVorlixTime(fields[0]) : Number.NaN;
    if (Number.isNaN(timeOfDay)) {
      bad.add(lineNumber);
      continue;
    }
    if (previousTimeOfDay !== undefined && timeOfDay < previousTimeOfDay - HALF_DAY_US) dayOffset += DAY_US;
    previousTimeOfDay = timeOfDay;
    const time = timeOfDay + dayOffset;
    firstTime ??= time;
    lastTime = time;

    const kind = fields[1].trim().toUpperCase();
    if (kind === "READ") continue;
    if (kind === "WRITE" || kind === "WROTE") {
      if (fields.length >= 3) {
        const cmd = parseAdapterCommand(fields[2]);
        const record = cmd && arbitrationFromCommand(cmd, time);
        if (record) arbitrations.push(record);
      }
      continue;
    }
    if (kind.startsWith("ERROR")) {
      errorCount++;
      continue;
    }
    if (kind === "OOB") {
      oobCount++;
      continue;
    }
    if (kind === "UNSOL") {
      unsolCount++;
      continue;
    }

    if (fields.length < 3) {
      bad.add(lineNumber);
      continue;
    }
    const address = parseHexValue(fields[1]);
    if (Number.isNaN(address)) {
      bad.add(lineNumber);
      continue;
    }
    addresses.add(hexText(address));
    const { bytes, flagged } = hexPairs(fields[2].trim());
    if (bytes.length === 0) {
      bad.add(lineNumber);
      continue;
    }
    if (flagged) bad.add(lineNumber);

    const b = bytes[0];
    let direction: Direction = "request";
    let requestSid = b;
    if (isResponseSid(b)) {
      direction = "response";
      requestSid = b === 0x7f && bytes.length >= 2 ? bytes[1] : b - 0x40;
    } else if (isRequestSid(b)) {
      requesters.add(address);
    }
    raw.push({ timestamp_us: time, sourceAddr: address, data: bytes, direction, requestSid });
    if (onProgress && index % 1000 === 0) onProgress(Math.round(((index + 1) / lines.length) * 50), raw.length);
  }

  const sortedRequesters = [...requesters].sort((a, c) => a - c);
  let testerAddress: string | undefined;
  if (sortedRequesters.length === 1) testerAddress = hexText(sortedRequesters[0]);
  else {
    const high = sortedRequesters.filter((a) => a >= 0xf0 && a <= 0xff);
    if (high.length === 1) testerAddress = hexText(high[0]);
  }
  const extendedAddressing = arbitrations.some((r) => r.requestExtension !== 0 || r.replyExtension !== 0);

  const messages = yield* pairMessages(raw, arbitrations, onProgress);

  const metadata: LogMetadata = {
    type: "vorlix",
    messageCount: messages.length,
    errorCount,
    ecuAddresses: [...addresses].sort(),
  };
  for (const key of ["timestamp", "appInfo", "adapterInfo", "vendor", "ecu", "task"]) {
    if (meta[key] !== undefined) metadata[key] = meta[key];
  }
  let vin: string | undefined = meta.vin;
  if (isBlank(vin)) {
    vin = undefined;
    for (const m of raw) {
      vin = vinFromResponse(m.data);
      if (vin !== undefined) break;
    }
  }
  if (vin !== undefined) metadata.vin = vin;
  if (testerAddress !== undefined) metadata.testerAddress = testerAddress;
  metadata.isotpAddressing = extendedAddressing ? "extended" : "normal";
  if (oobCount !== 0) metadata.oobCount = oobCount;
  if (unsolCount !== 0) metadata.unsolCount = unsolCount;
  metadata.malformedLineCount = bad.count;
  if (bad.count !== 0) metadata.malformedLineNumbers = bad.lines;
  if (firstTime !== undefined && lastTime !== undefined) metadata.duration = formatDuration(firstTime, lastTime);
  return { isotpMessages: messages, metadata };
}

/** Second pass: who each request went to and which request each response answers. */
function* pairMessages(
  raw: readonly RawLogMessage[],
  arbitrations: readonly ArbitrationRecord[],
  onProgress: ProgressCallback | undefined,
): Generator<void, TransportMessage[]> {
  const index = new ArbitrationIndex(arbitrations);
  const arbitrationOf = raw.map((m) => index.find(m.timestamp_us, m.direction, m.sourceAddr));
  const pending: PendingRequest[] = [];
  const out: TransportMessage[] = [];

  for (let i = 0; i < raw.length; i++) {
    if (i !== 0 && i % LINES_PER_CHUNK === 0) yield;
    const m = raw[i];
    const a = arbitrationOf[i];
    let rxId: number | undefined;
    let pairingType: PairingType | undefined;

    if (m.direction === "response") {
      let found = false;
      for (let k = pending.length - 1; k >= 0; k--) {
        const e = pending[k];
        if (m.timestamp_us - e.timestamp_us > PAIRING_WINDOW_US) break;
        if (e.requestSid !== m.requestSid) continue;
        if (a && a.request !== e.sourceAddr >>> 0) continue;
        if (e.arbitration && !matchesReply(e.arbitration, m.sourceAddr)) continue;
        rxId = e.sourceAddr;
        pairingType = e.pairingType;
        found = true;
        break;
      }
      if (!found && a) {
        rxId = a.request;
        if (!isPhysical(a)) pairingType = "functional";
      }
    } else {
      const responders = new Set<number>();
      for (let k = i + 1; k < raw.length; k++) {
        const r = raw[k];
        if (r.timestamp_us - m.timestamp_us > PAIRING_WINDOW_US) break;
        if (r.direction === "request" && r.sourceAddr === m.sourceAddr) break;
        if (r.direction !== "response" || r.requestSid !== m.requestSid) continue;
        const own = arbitrationOf[k];
        if (own && own.request !== m.sourceAddr >>> 0) continue;
        if (a && !matchesReply(a, r.sourceAddr)) continue;
        responders.add(r.sourceAddr);
      }
      if (responders.size > 1 || (a && !isPhysical(a))) {
        rxId = m.sourceAddr;
        pairingType = "functional";
      } else if (responders.size === 1) {
        rxId = responders.values().next().value;
      } else if (a) {
        rxId = a.replyPattern;
      }
      pending.push({
        timestamp_us: m.timestamp_us,
        sourceAddr: m.sourceAddr,
        requestSid: m.requestSid,
        arbitration: a,
        pairingType,
      });
      let drop = 0;
      while (drop < pending.length && m.timestamp_us - pending[drop].timestamp_us > PAIRING_WINDOW_US) drop++;
      if (drop > 0) pending.splice(0, drop);
    }

    out.push(toTransportMessage(m, a, rxId, pairingType));
    if (onProgress && (i % 500 === 0 || i === raw.length - 1)) {
      onProgress(50 + Math.round(((i + 1) / raw.length) * 50), out.length);
    }
  }
  return out;
}

function toTransportMessage(
  m: RawLogMessage,
  a: ArbitrationRecord | undefined,
  rxId: number | undefined,
  pairingType: PairingType | undefined,
): TransportMessage {
  const msg: TransportMessage = { timestamp_us: m.timestamp_us, txId: m.sourceAddr } as TransportMessage;
  if (rxId !== undefined) msg.rxId = rxId;
  if (pairingType !== undefined) msg.pairingType = pairingType;
  msg.direction = m.direction;
  msg.data = Uint8Array.from(m.data);
  msg.frameCount = 1;
  msg.complete = true;
  msg.frameIndices = [];
  // An extension byte of 0 is normal addressing, as `isotpAddressing` reads it.
  const extension = a ? (m.direction === "request" ? a.requestExtension : a.replyExtension) : 0;
  if (extension !== 0) msg.extendedAddr = extension;
  msg.dlc = 8;
  msg.transportProtocol = extension !== 0 ? "isotp-cea" : "isotp";
  msg.messageKind = "payload";
  return msg;
}
