// Smart Capture: learns from every decoded transport message which diagnostic
// conversations are genuine (a service requested and answered on one
// identifier pair, CCP and XCP pairs that answer commands the way those
// protocols do) and offers a relevance test for one message. Also the
// transfer-session finder: around a TransferData message it finds the
// RequestDownload/RequestUpload and RequestTransferExit of the same
// conversation and assembles the transferred bytes.
//
// The learned state is one shared record for the whole interface
// (`smartCaptureState`); every function also takes an explicit state so that
// tests and snapshots can use their own.

import type { AddressingMode, TransportMessage } from "./transport/types";
import { isRequestSid } from "./transport/types";

/** A reply matches a pending CCP or XCP command only while it is less than this much younger. */
export const SMART_CAPTURE_WINDOW_US = 5_000_000;

export interface SmartCapturePair {
  a: number;
  b: number;
  extendedAddr?: number;
}

export interface SidPairStats {
  pair: SmartCapturePair;
  requestCount: number;
  responseCount: number;
}

export type CcpStep = "first" | "sequential" | "duplicate" | "gap";

export interface CcpPendingRequest {
  ctr: number;
  cmdCode: number;
  step: CcpStep;
  timestamp_us: number;
}

export interface CcpRequestStream {
  lastCtr?: number;
  sequentialAdvances: number;
  duplicateCtrs: number;
  gaps: number;
}

export interface CcpPairValidation {
  positiveMatches: number;
  sequentialMatches: number;
  connectSeen: boolean;
}

export interface XcpPendingRequest {
  cmdCode: number;
  timestamp_us: number;
}

export interface XcpPairValidation {
  connectResponseSeen: boolean;
  confirmedCommandResponses: number;
}

export interface SmartCaptureState {
  bySid: Map<number, Map<string, SidPairStats>>;
  confirmed: Set<string>;
  requestsBySid: Map<number, number>;
  requestIdsBySid: Map<number, Set<number>>;
  respondersBySid: Map<number, Set<number>>;
  broadcastSids: Set<number>;
  confirmedCcpPairs: Set<string>;
  confirmedXcpPairs: Set<string>;
  confirmedCcpIds: Set<number>;
  confirmedXcpIds: Set<number>;
  pendingCcpRequests: Map<number, CcpPendingRequest[]>;
  ccpRequestStreams: Map<number, CcpRequestStream>;
  ccpPairValidation: Map<string, CcpPairValidation>;
  pendingXcpRequests: Map<number, XcpPendingRequest[]>;
  xcpPairValidation: Map<string, XcpPairValidation>;
}

/** The parts of the state the relevance test reads. */
export type SmartCaptureRelevanceState = Pick<
  SmartCaptureState,
  | "confirmedCcpPairs"
  | "confirmedCcpIds"
  | "confirmedXcpPairs"
  | "confirmedXcpIds"
  | "broadcastSids"
  | "confirmed"
  | "requestsBySid"
  | "respondersBySid"
>;

export function createSmartCaptureState(): SmartCaptureState {
  return {
    bySid: new Map(),
    confirmed: new Set(),
    requestsBySid: new Map(),
    requestIdsBySid: new Map(),
    respondersBySid: new Map(),
    broadcastSids: new Set(),
    confirmedCcpPairs: new Set(),
    confirmedXcpPairs: new Set(),
    confirmedCcpIds: new Set(),
    confirmedXcpIds: new Set(),
    pendingCcpRequests: new Map(),
    ccpRequestStreams: new Map(),
    ccpPairValidation: new Map(),
    pendingXcpRequests: new Map(),
    xcpPairValidation: new Map(),
  };
}

/** The interface's one learned state. Reset and rebuilt in place, so holders of it stay current. */
export const smartCaptureState: SmartCaptureState = createSmartCaptureState();

/**
 * Size of the confirmed CCP/XCP sets. They only grow, and the relevance of a
 * CCP or XCP message depends on nothing else, so an unchanged figure means no
 * earlier CCP/XCP message changed its relevance.
 */
export function calibrationConfirmationCount(state: SmartCaptureState = smartCaptureState): number {
  return (
    state.confirmedCcpPairs.size +
    state.confirmedCcpIds.size +
    state.confirmedXcpPairs.size +
    state.confirmedXcpIds.size
  );
}

// ---------------------------------------------------------------------------
// Keys

// Keys of the pairs seen so far: a busy capture asks for the same few hundred
// keys for every message, and building the text each time is most of the cost.
const pairKeys = new Map<number, Map<number, string>>();
let pairKeyCount = 0;

function pairKeyText(a: number, b: number): string {
  let byB = pairKeys.get(a);
  let key = byB?.get(b);
  if (key !== undefined) return key;
  key = `${a}-${b}`;
  if (pairKeyCount >= 1 << 16) {
    pairKeys.clear();
    pairKeyCount = 0;
    byB = undefined;
  }
  if (!byB) {
    byB = new Map();
    pairKeys.set(a, byB);
  }
  byB.set(b, key);
  pairKeyCount++;
  return key;
}

/** "a-b" (decimal, a < b) plus "-x<hex>" for an extended address; undefined without `rxId`. */
export function conversationPairKey(msg: TransportMessage): string | undefined {
  if (msg.rxId === undefined) return undefined;
  const base = msg.txId <= msg.rxId ? pairKeyText(msg.txId, msg.rxId) : pairKeyText(msg.rxId, msg.txId);
  return msg.extendedAddr === undefined ? base : `${base}-x${msg.extendedAddr.toString(16)}`;
}

/** The pair record of a message, or undefined without `rxId`. */
export function conversationPair(msg: TransportMessage): SmartCapturePair | undefined {
  if (msg.rxId === undefined) return undefined;
  const pair: SmartCapturePair = { a: Math.min(msg.txId, msg.rxId), b: Math.max(msg.txId, msg.rxId) };
  if (msg.extendedAddr !== undefined) pair.extendedAddr = msg.extendedAddr;
  return pair;
}

/**
 * The service a message belongs to: a request's first byte; for a response the
 * second byte after 0x7F, or the first byte minus 0x40 from 0x40 up.
 */
export function smartCaptureServiceId(msg: TransportMessage): number | undefined {
  if (msg.messageKind === "transport" || msg.data.length === 0) return undefined;
  const b0 = msg.data[0];
  if (msg.direction === "request") return b0;
  if (b0 === 0x7f) return msg.data.length > 1 ? msg.data[1] : undefined;
  if (b0 >= 0x40) return b0 - 0x40;
  return undefined;
}

// ---------------------------------------------------------------------------
// Recording

function setOf<K, V>(map: Map<K, Set<V>>, key: K): Set<V> {
  let s = map.get(key);
  if (!s) {
    s = new Set();
    map.set(key, s);
  }
  return s;
}

function listOf<K, V>(map: Map<K, V[]>, key: K): V[] {
  let l = map.get(key);
  if (!l) {
    l = [];
    map.set(key, l);
  }
  return l;
}

/** Keeps the entries less than the window older than `now`, in place. */
function pruneOlder<T extends { timestamp_us: number }>(list: T[], now: number): void {
  let w = 0;
  for (let r = 0; r < list.length; r++) {
    if (now - list[r].timestamp_us < SMART_CAPTURE_WINDOW_US) list[w++] = list[r];
  }
  list.length = w;
}

function recordGeneric(msg: TransportMessage, state: SmartCaptureState): void {
  const sid = smartCaptureServiceId(msg);
  if (sid === undefined) return;
  const isRequest = msg.direction === "request";
  // The one set this message adds to, whose size the broadcast rule below reads.
  let ids: Set<number>;
  if (isRequest) {
    state.requestsBySid.set(sid, (state.requestsBySid.get(sid) ?? 0) + 1);
    ids = setOf(state.requestIdsBySid, sid).add(msg.txId);
  } else {
    ids = setOf(state.respondersBySid, sid).add(msg.txId);
  }
  const key = conversationPairKey(msg);
  if (key === undefined) return;
  let byPair = state.bySid.get(sid);
  if (!byPair) {
    byPair = new Map();
    state.bySid.set(sid, byPair);
  }
  let stats = byPair.get(key);
  if (!stats) {
    stats = { pair: conversationPair(msg)!, requestCount: 0, responseCount: 0 };
    byPair.set(key, stats);
  }
  if (isRequest) stats.requestCount++;
  else stats.responseCount++;
  // The pair is confirmed when its second kind of message first arrives; later ones change nothing.
  const justConfirmed = isRequest
    ? stats.requestCount === 1 && stats.responseCount > 0
    : stats.responseCount === 1 && stats.requestCount > 0;
  if (justConfirmed) state.confirmed.add(`${sid}|${key}`);
  // The set in hand first: on a busy bus it rules out most messages without a lookup.
  if (
    (isRequest ? ids.size === 1 : ids.size >= 2) &&
    !state.broadcastSids.has(sid) &&
    (state.requestsBySid.get(sid) ?? 0) > 0 &&
    (state.respondersBySid.get(sid)?.size ?? 0) >= 2 &&
    (state.requestIdsBySid.get(sid)?.size ?? 0) === 1
  ) {
    state.broadcastSids.add(sid);
  }
}

function recordCcp(msg: TransportMessage, state: SmartCaptureState): void {
  const data = msg.data;
  if (msg.direction === "request") {
    if (data.length < 2) return;
    const ctr = data[1];
    let stream = state.ccpRequestStreams.get(msg.txId);
    if (!stream) {
      stream = { sequentialAdvances: 0, duplicateCtrs: 0, gaps: 0 };
      state.ccpRequestStreams.set(msg.txId, stream);
    }
    let step: CcpStep;
    if (stream.lastCtr === undefined) step = "first";
    else if (ctr === (stream.lastCtr + 1) % 256) {
      step = "sequential";
      stream.sequentialAdvances++;
    } else if (ctr === stream.lastCtr) {
      step = "duplicate";
      stream.duplicateCtrs++;
    } else {
      step = "gap";
      stream.gaps++;
    }
    stream.lastCtr = ctr;
    const pending = listOf(state.pendingCcpRequests, msg.txId);
    pending.push({ ctr, cmdCode: data[0], step, timestamp_us: msg.timestamp_us });
    pruneOlder(pending, msg.timestamp_us);
    return;
  }
  const key = conversationPairKey(msg);
  if (key !== undefined && state.confirmedCcpPairs.has(key)) {
    state.confirmedCcpIds.add(msg.txId);
    state.confirmedCcpIds.add(msg.rxId!);
    return;
  }
  if (msg.direction !== "response" || data.length < 3 || data[0] !== 0xff || data[1] !== 0x00) return;
  if (msg.rxId === undefined || key === undefined) return;
  const ctr = data[2];
  const pending = state.pendingCcpRequests.get(msg.rxId);
  if (!pending) return;
  let found: CcpPendingRequest | undefined;
  for (let i = 0; i < pending.length; i++) {
    const c = pending[i];
    if (c.ctr === ctr && msg.timestamp_us - c.timestamp_us < SMART_CAPTURE_WINDOW_US) {
      found = c;
      pending.splice(i, 1);
      break;
    }
  }
  if (!found) return;
  let v = state.ccpPairValidation.get(key);
  if (!v) {
    v = { positiveMatches: 0, sequentialMatches: 0, connectSeen: false };
    state.ccpPairValidation.set(key, v);
  }
  v.positiveMatches++;
  if (found.step === "sequential") v.sequentialMatches++;
  if (found.cmdCode === 0x01) v.connectSeen = true;
  if (
    (v.connectSeen && v.positiveMatches >= 2 && v.sequentialMatches >= 1) ||
    (v.positiveMatches >= 3 && v.sequentialMatches >= 2)
  ) {
    state.confirmedCcpPairs.add(key);
    state.confirmedCcpIds.add(msg.txId);
    state.confirmedCcpIds.add(msg.rxId);
  }
}

function recordXcp(msg: TransportMessage, state: SmartCaptureState): void {
  const data = msg.data;
  if (msg.direction === "request") {
    if (data.length < 1) return;
    const pending = listOf(state.pendingXcpRequests, msg.txId);
    pending.push({ cmdCode: data[0], timestamp_us: msg.timestamp_us });
    pruneOlder(pending, msg.timestamp_us);
    return;
  }
  const key = conversationPairKey(msg);
  if (key === undefined) return;
  if (state.confirmedXcpPairs.has(key)) {
    state.confirmedXcpIds.add(msg.txId);
    state.confirmedXcpIds.add(msg.rxId!);
    return;
  }
  if (msg.rxId === undefined || data.length < 1) return;
  const pending = state.pendingXcpRequests.get(msg.rxId);
  if (!pending) return;
  let found: XcpPendingRequest | undefined;
  for (let i = 0; i < pending.length; i++) {
    if (msg.timestamp_us - pending[i].timestamp_us < SMART_CAPTURE_WINDOW_US) {
      found = pending[i];
      pending.splice(i, 1);
      break;
    }
  }
  if (!found) return;
  let v = state.xcpPairValidation.get(key);
  if (!v) {
    v = { connectResponseSeen: false, confirmedCommandResponses: 0 };
    state.xcpPairValidation.set(key, v);
  }
  const c = data[0];
  if (found.cmdCode === 0xff && c === 0xff) v.connectResponseSeen = true;
  else if (v.connectResponseSeen && (c === 0xff || c === 0xfe)) v.confirmedCommandResponses++;
  if (v.connectResponseSeen && v.confirmedCommandResponses >= 1) {
    state.confirmedXcpPairs.add(key);
    state.confirmedXcpIds.add(msg.txId);
    state.confirmedXcpIds.add(msg.rxId);
  }
}

/** Adds one decoded message to the learned state. */
export function recordSmartCaptureMessage(msg: TransportMessage, state: SmartCaptureState = smartCaptureState): void {
  if (msg.transportProtocol === "ccp") recordCcp(msg, state);
  else if (msg.transportProtocol === "xcp") recordXcp(msg, state);
  else recordGeneric(msg, state);
}

/** Empties the state in place. */
export function resetSmartCapture(state: SmartCaptureState = smartCaptureState): void {
  for (const value of Object.values(state) as Array<Map<unknown, unknown> | Set<unknown>>) value.clear();
}

/** Empties the state, then records every message in list order (the same result as live recording). */
export function rebuildSmartCapture(
  messages: ArrayLike<TransportMessage>,
  state: SmartCaptureState = smartCaptureState,
): void {
  resetSmartCapture(state);
  for (let i = 0; i < messages.length; i++) recordSmartCaptureMessage(messages[i], state);
}

// ---------------------------------------------------------------------------
// Relevance

/**
 * A diagnostic request that is plainly meant for an ECU: a request service sent
 * functionally, from the OBD tester ids 0x7DF/0x7E0-0x7E7, or on the 29-bit
 * diagnostic ranges 18DA/18DB.
 */
export function isCanonicalDiagnosticRequest(msg: TransportMessage, sid: number): boolean {
  if (msg.direction !== "request" || !isRequestSid(sid)) return false;
  if (msg.pairingType === "functional") return true;
  const tx = msg.txId >>> 0;
  if (tx === 0x7df || (tx >= 0x7e0 && tx <= 0x7e7)) return true;
  const range = (tx & 0x1fff0000) >>> 0;
  return range === 0x18da0000 || range === 0x18db0000;
}

/** Whether a message belongs to a genuine conversation, by the first rule that applies. */
export function isSmartCaptureRelevant(
  msg: TransportMessage,
  state: SmartCaptureRelevanceState = smartCaptureState,
): boolean {
  const tp = msg.transportProtocol;
  if (tp === "kline") return true;
  if (tp === "ccp") {
    const key = conversationPairKey(msg);
    return (key !== undefined && state.confirmedCcpPairs.has(key)) || state.confirmedCcpIds.has(msg.txId);
  }
  if (tp === "xcp") {
    const key = conversationPairKey(msg);
    return (key !== undefined && state.confirmedXcpPairs.has(key)) || state.confirmedXcpIds.has(msg.txId);
  }
  const sid = smartCaptureServiceId(msg);
  if (sid === undefined) return false;
  if (isCanonicalDiagnosticRequest(msg, sid) || state.broadcastSids.has(sid)) return true;
  const key = conversationPairKey(msg);
  if (key !== undefined && state.confirmed.has(`${sid}|${key}`)) return true;
  return (state.requestsBySid.get(sid) ?? 0) > 0 && (state.respondersBySid.get(sid)?.size ?? 0) > 0;
}

/** A relevance test frozen at this moment: later recording does not change its answers. */
export function snapshotSmartCapture(state: SmartCaptureState = smartCaptureState): (msg: TransportMessage) => boolean {
  const copy: SmartCaptureRelevanceState = {
    confirmedCcpPairs: new Set(state.confirmedCcpPairs),
    confirmedCcpIds: new Set(state.confirmedCcpIds),
    confirmedXcpPairs: new Set(state.confirmedXcpPairs),
    confirmedXcpIds: new Set(state.confirmedXcpIds),
    broadcastSids: new Set(state.broadcastSids),
    confirmed: new Set(state.confirmed),
    requestsBySid: new Map(state.requestsBySid),
    respondersBySid: new Map([...state.respondersBySid].map(([k, v]) => [k, new Set(v)])),
  };
  return (msg) => isSmartCaptureRelevant(msg, copy);
}

export type SmartCaptureAvailability = "unavailable" | "automatic" | "available";

export function smartCaptureAvailability(
  protocol: AddressingMode,
  messageOnlySource: boolean,
): SmartCaptureAvailability {
  if (protocol === "j1939" || protocol === "tp20" || messageOnlySource) return "unavailable";
  if (protocol === "ccp" || protocol === "xcp") return "automatic";
  return "available";
}

export function isSmartCaptureActive(
  protocol: AddressingMode,
  smartHints: boolean,
  messageOnlySource: boolean,
): boolean {
  const a = smartCaptureAvailability(protocol, messageOnlySource);
  return a === "automatic" || (a === "available" && smartHints);
}

// ---------------------------------------------------------------------------
// Transfer sessions

export interface TransferSession {
  startIndex: number;
  endIndex: number;
  txId: number;
  rxId: number;
  direction: "upload" | "download";
  transferDataIndices: number[];
  /** Up to 15 bytes wide, so held as a bigint. */
  targetAddress?: bigint;
  targetSize?: bigint;
}

export interface TransferDataResult {
  isTransferData: boolean;
  session: TransferSession | undefined;
  payload: Uint8Array;
}

/** The UDS/KWP service of a message for transfer purposes; -1 for none. */
export function transferService(msg: TransportMessage): number {
  if (msg.messageKind === "transport" || msg.data.length === 0) return -1;
  const b0 = msg.data[0];
  return b0 >= 0x40 && b0 <= 0x7f ? b0 - 0x40 : b0;
}

export function isTransferDataMessage(msg: TransportMessage): boolean {
  return transferService(msg) === 0x36;
}

/** RequestDownload (0x34) or RequestUpload (0x35), requests only. */
export function isTransferRequestMessage(msg: TransportMessage): boolean {
  if (msg.messageKind === "transport" || msg.direction !== "request" || msg.data.length === 0) return false;
  return msg.data[0] === 0x34 || msg.data[0] === 0x35;
}

export function isTransferExitMessage(msg: TransportMessage): boolean {
  return transferService(msg) === 0x37;
}

/** Bytes before the transferred data of a TransferData message (service id, and the block counter except on TP2.0 and K-Line). */
export function transferDataHeaderLength(msg: TransportMessage): number {
  return msg.transportProtocol === "tp20" || msg.transportProtocol === "kline" ? 1 : 2;
}

function related(x: number, y: number): boolean {
  return (x >= 0x7e0 && x <= 0x7e7 && y === x + 8) || (x >= 0x7e8 && x <= 0x7ef && y === x - 8) || x === y;
}

/** Whether a message belongs to the conversation of `tx` and `rx`. */
export function isSameConversation(msg: TransportMessage, tx: number, rx: number): boolean {
  if (msg.rxId !== undefined) {
    return (msg.txId === tx && msg.rxId === rx) || (msg.txId === rx && msg.rxId === tx);
  }
  if (tx > 0x7ff && msg.txId > 0x7ff) {
    const x = tx & 0xffff;
    const y = msg.txId & 0xffff;
    return x === y || (x >> 8 === (y & 0xff) && (x & 0xff) === y >> 8);
  }
  return related(tx, msg.txId) || related(msg.txId, tx);
}

function readUnsigned(data: ArrayLike<number>, start: number, length: number): bigint {
  let v = 0n;
  for (let i = 0; i < length; i++) v = (v << 8n) | BigInt(data[start + i] & 0xff);
  return v;
}

/** Address and size of a RequestDownload/RequestUpload, when its data holds them. */
export function transferRequestFields(
  msg: TransportMessage,
): { targetAddress: bigint; targetSize: bigint } | undefined {
  if (msg.transportProtocol === "tp20" || msg.transportProtocol === "kline") return undefined;
  const d = msg.data;
  if (d.length < 4 || (d[0] !== 0x34 && d[0] !== 0x35)) return undefined;
  const addressLength = d[2] & 0x0f;
  const sizeLength = (d[2] >> 4) & 0x0f;
  if (d.length < 3 + addressLength + sizeLength) return undefined;
  return {
    targetAddress: readUnsigned(d, 3, addressLength),
    targetSize: readUnsigned(d, 3 + addressLength, sizeLength),
  };
}

/** The transfer around the TransferData message at `index`, or undefined. */
export function findTransferSession(messages: ArrayLike<TransportMessage>, index: number): TransferSession | undefined {
  const selected = index >= 0 && index < messages.length ? messages[index] : undefined;
  if (!selected || !isTransferDataMessage(selected) || selected.rxId === undefined) return undefined;
  const tx = selected.txId;
  const rx = selected.rxId;
  let start = index;
  for (let j = index - 1; j >= 0; j--) {
    const m = messages[j];
    if (!isSameConversation(m, tx, rx)) continue;
    if (isTransferRequestMessage(m)) {
      start = j;
      break;
    }
    if (isTransferExitMessage(m)) break;
  }
  let end = index;
  for (let j = index + 1; j < messages.length; j++) {
    const m = messages[j];
    if (!isSameConversation(m, tx, rx)) continue;
    if (isTransferExitMessage(m)) {
      end = j;
      break;
    }
    if (isTransferRequestMessage(m)) break;
    if (isTransferDataMessage(m)) end = j;
  }
  const transferDataIndices: number[] = [];
  for (let j = start; j <= end; j++) {
    const m = messages[j];
    if (isTransferDataMessage(m) && isSameConversation(m, tx, rx)) transferDataIndices.push(j);
  }
  const session: TransferSession = {
    startIndex: start,
    endIndex: end,
    txId: tx,
    rxId: rx,
    direction: transferService(messages[start]) === 0x35 ? "upload" : "download",
    transferDataIndices,
  };
  const fields = transferRequestFields(messages[start]);
  if (fields) {
    session.targetAddress = fields.targetAddress;
    session.targetSize = fields.targetSize;
  }
  return session;
}

/**
 * The bytes after the header of the session's TransferData messages, taken
 * from the requests (0x36) or the responses (0x76), whichever carry more; a
 * tie goes to the responses.
 */
export function assembleTransferPayload(messages: ArrayLike<TransportMessage>, session: TransferSession): Uint8Array {
  let requestBytes = 0;
  let responseBytes = 0;
  for (const j of session.transferDataIndices) {
    const m = messages[j];
    const n = Math.max(0, m.data.length - transferDataHeaderLength(m));
    if (m.data[0] === 0x36) requestBytes += n;
    else if (m.data[0] === 0x76) responseBytes += n;
  }
  const kind = responseBytes >= requestBytes ? 0x76 : 0x36;
  const out = new Uint8Array(kind === 0x76 ? responseBytes : requestBytes);
  let at = 0;
  for (const j of session.transferDataIndices) {
    const m = messages[j];
    const header = transferDataHeaderLength(m);
    if (m.data[0] !== kind || m.data.length <= header) continue;
    for (let k = header; k < m.data.length; k++) out[at++] = m.data[k];
  }
  return out;
}

/** The transfer data of the selected message, if it is part of a transfer. */
export function extractTransferData(
  messages: ArrayLike<TransportMessage>,
  selectedIndex: number | null | undefined,
): TransferDataResult {
  const session =
    selectedIndex === null || selectedIndex === undefined ? undefined : findTransferSession(messages, selectedIndex);
  if (!session) return { isTransferData: false, session: undefined, payload: new Uint8Array(0) };
  return { isTransferData: true, session, payload: assembleTransferPayload(messages, session) };
}
