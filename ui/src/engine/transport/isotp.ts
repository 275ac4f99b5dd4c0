// ISO 15765-2 (ISO-TP) reassembly for normal and extended addressing, with the
// inference of direction and peer identifier and request/response pairing.

import type { AddressingMode, DecoderFrame, Direction, FrameRows, FrameView, TransportMessage } from "./types";
import { InPlaceDecoder, copyBytes, isResponsePendingNrc, isResponseSid, makeTransportMessage } from "./types";

export interface IsoTpPendingMessage {
  txId: number;
  rxId?: number;
  direction: Direction;
  timestamp_us: number;
  expectedLength: number;
  /**
   * The payload, made at the declared length with the first Consecutive
   * Frame (most First Frames of a busy bus never get one, and so cost no
   * room); until then empty, the First Frame's bytes waiting in `first`.
   */
  data: Uint8Array;
  /** Bytes collected so far: in `first` until the first Consecutive Frame, then in `data`. */
  received: number;
  /** The First Frame's payload bytes (room for a CAN FD frame's), reused by the key's next First Frame. */
  first: Uint8Array;
  /** Counts up from 1 without wrapping; compared modulo 16. */
  nextSeqNum: number;
  frameCount: number;
  frameIndices: number[];
  extendedAddr?: number;
  dlc: number;
}

export interface PendingRequest {
  sid: number;
  timestamp_us: number;
  txId: number;
  /** The request message itself, shared with whoever stored it. */
  message: TransportMessage;
  awaitingPendingChain: boolean;
}

/**
 * Service identifier a completed message is about: a request's first byte; for
 * a response the rejected service after 0x7F, or the first byte less 0x40.
 */
export function getRequestSid(direction: Direction, data: ArrayLike<number>): number | undefined {
  if (data.length === 0) return undefined;
  const b0 = data[0];
  if (direction === "request") return b0;
  if (b0 === 0x7f) return data.length > 1 ? data[1] : undefined;
  if (b0 >= 0x40) return b0 - 0x40;
  return undefined;
}

/** Direction implied by well-known diagnostic identifiers, if any. */
export function addressDirection(id: number): Direction | undefined {
  if (id === 0x7df || (id >= 0x7e0 && id <= 0x7e7)) return "request";
  if (id >= 0x7e8 && id <= 0x7ef) return "response";
  const upper = (id >>> 16) & 0x1fff;
  if (upper === 0x18db) return "request";
  if (upper === 0x18da) {
    const target = (id >>> 8) & 0xff;
    if (target === 0xf1 || target === 0xf2) return "response";
    const source = id & 0xff;
    if (source === 0xf1 || source === 0xf2) return "request";
  }
  return undefined;
}

/** "response" when the first payload byte is a response service identifier. */
export function detectDirectionFromData(data: ArrayLike<number>): Direction | undefined {
  return data.length > 0 && isResponseSid(data[0]) ? "response" : undefined;
}

export function resolveDirection(id: number, data: ArrayLike<number>, previous?: Direction): Direction {
  return addressDirection(id) ?? detectDirectionFromData(data) ?? previous ?? "request";
}

/** `resolveDirection` for a payload of `length` bytes whose first is `first` (read only when there is one). */
function directionOf(id: number, first: number, length: number, previous?: Direction): Direction {
  return addressDirection(id) ?? (length > 0 && isResponseSid(first) ? "response" : undefined) ?? previous ?? "request";
}

const NO_BYTES = new Uint8Array(0);

/** Peer identifier of the well-known OBD and normal-fixed diagnostic identifiers. */
export function inferRxId(id: number): number | undefined {
  if (id === 0x7df) return 0x7e8;
  if (id >= 0x7e0 && id <= 0x7e7) return id + 8;
  if (id >= 0x7e8 && id <= 0x7ef) return id - 8;
  if (((id >>> 16) & 0x1fff) === 0x18da) {
    const upper = id - (id % 0x10000);
    return upper + ((id & 0xff) << 8) + ((id >>> 8) & 0xff);
  }
  return undefined;
}

/** Whether a message from `responderId` can answer a request sent on `requestTxId`. */
export function couldAnswer(requestTxId: number, responderId: number): boolean {
  if (requestTxId === 0x7df) return responderId >= 0x7e8 && responderId <= 0x7ef;
  const peer = inferRxId(requestTxId);
  return peer === undefined || peer === responderId;
}

// Pending-message keys: the sender in normal mode, sender and address byte in
// extended mode. Extended keys are negative so the two never collide when the
// mode changes while messages are pending.
function pendingKey(extended: boolean, txId: number, extendedAddr: number): number {
  return extended ? -(txId * 256 + extendedAddr) - 1 : txId;
}

/** Messages a decoder collects at once at most (see `PendingMessages`). */
export const MAX_PENDING_MESSAGES = 4_096;

/**
 * The messages a decoder is still collecting, by key, in the order their
 * First Frames came (a replacing First Frame moves its key to the back), as a
 * `Map` deleting and re-adding the key would keep them.
 *
 * It is not such a map because JavaScriptCore pays dearly for one that
 * deletes and re-adds the same few keys all the time (First Frames replacing
 * each other, Consecutive Frames ending messages): the deleted entries fill
 * its table, which is rebuilt in fresh memory over and over. Here a key keeps
 * its slot when its message ends, so replacing one only overwrites the slot;
 * slots left empty are swept out now and then. A slot also keeps its last
 * message record, which the decoder refills for the key's next First Frame
 * instead of making a new one (an ended record is referenced by nothing else).
 *
 * The order is a list of every First Frame kept, with its slot, its time as
 * it was made and whether it still counts (its key's pending message: not
 * ended, not replaced); entries that no longer count are compacted away once
 * they outnumber the pending ones. The flags and times sit in plain lists, so
 * that a walk over the order reads a record only where it has to.
 *
 * At most `limit` messages are pending: a First Frame beyond that drops the
 * oldest. An incomplete message has no time-out, and a bus whose identifiers
 * change with every frame (a faulty node, a fuzzer) leaves one behind for
 * nearly every identifier; real traffic has far fewer senders than the limit.
 */
export class PendingMessages {
  private readonly slots = new Map<number, PendingSlot>();
  private pendingCount = 0;
  /** No entry of the order before this one counts. */
  private head = 0;
  private nextSerial = 0;
  /** First Frames in arrival order, with their keys, slots, times and flags; see `isCurrent`. */
  readonly order: IsoTpPendingMessage[] = [];
  private readonly orderKeys: number[] = [];
  private readonly orderSlots: PendingSlot[] = [];
  /** 1 while entry i is the pending message of its key, else 0. */
  private readonly orderLive: number[] = [];
  /** The time of entry i when it was made: its record's time while the entry counts. */
  readonly orderTimes: number[] = [];
  /** Whether the entries' times (as they were made) never go backwards, the first finite. */
  sorted = true;
  /** The time of the last entry when it was made. */
  private lastTime = 0;

  constructor(readonly limit = MAX_PENDING_MESSAGES) {}

  get size(): number {
    return this.pendingCount;
  }

  get(key: number): IsoTpPendingMessage | undefined {
    const slot = this.slots.get(key);
    return slot !== undefined && slot.serial >= 0 ? slot.pending : undefined;
  }

  /** The record the key's last message was collected in (pending or ended), to be refilled; none for a new key. */
  spare(key: number): IsoTpPendingMessage | undefined {
    return this.slots.get(key)?.pending;
  }

  /** Whether entry i of `order` is still the pending message of its key. */
  isCurrent(i: number): boolean {
    return this.orderLive[i] === 1;
  }

  /** Makes `pending` the message of `key`, behind every other. */
  set(key: number, pending: IsoTpPendingMessage): void {
    let slot = this.slots.get(key);
    if (slot === undefined) {
      slot = { pending, serial: -1, at: -1 };
      this.slots.set(key, slot);
    }
    if (slot.serial < 0) this.pendingCount++;
    else this.orderLive[slot.at] = 0;
    slot.pending = pending;
    slot.serial = this.nextSerial++;
    const order = this.order;
    // Against the time the last entry had when it was made (its record may be this one, refilled).
    if (order.length > 0 ? !(pending.timestamp_us >= this.lastTime) : !Number.isFinite(pending.timestamp_us))
      this.sorted = false;
    this.lastTime = pending.timestamp_us;
    order.push(pending);
    this.orderKeys.push(key);
    this.orderSlots.push(slot);
    this.orderLive.push(1);
    this.orderTimes.push(pending.timestamp_us);
    slot.at = order.length - 1;
    if (this.pendingCount > this.limit) this.dropOldest();
    if (order.length > 2 * this.pendingCount + 32) this.compact();
  }

  /** Drops the message whose First Frame is the oldest kept. */
  private dropOldest(): void {
    while (this.orderLive[this.head] !== 1) this.head++;
    this.delete(this.orderKeys[this.head]);
  }

  delete(key: number): boolean {
    const slot = this.slots.get(key);
    if (slot === undefined || slot.serial < 0) return false;
    slot.serial = -1;
    this.orderLive[slot.at] = 0;
    this.pendingCount--;
    if (this.slots.size > 2 * this.pendingCount + 1024) this.sweep();
    return true;
  }

  clear(): void {
    this.slots.clear();
    this.pendingCount = 0;
    this.order.length = 0;
    this.orderKeys.length = 0;
    this.orderSlots.length = 0;
    this.orderLive.length = 0;
    this.orderTimes.length = 0;
    this.head = 0;
    this.sorted = true;
  }

  *entries(): IterableIterator<[number, IsoTpPendingMessage]> {
    for (let i = 0; i < this.order.length; i++) if (this.isCurrent(i)) yield [this.orderKeys[i], this.order[i]];
  }

  *values(): IterableIterator<IsoTpPendingMessage> {
    for (let i = 0; i < this.order.length; i++) if (this.isCurrent(i)) yield this.order[i];
  }

  [Symbol.iterator](): IterableIterator<[number, IsoTpPendingMessage]> {
    return this.entries();
  }

  private compact(): void {
    const order = this.order;
    const keys = this.orderKeys;
    const slots = this.orderSlots;
    const live = this.orderLive;
    const times = this.orderTimes;
    let kept = 0;
    let sorted = true;
    for (let i = 0; i < order.length; i++) {
      if (live[i] !== 1) continue;
      if (kept > 0 ? !(times[i] >= times[kept - 1]) : !Number.isFinite(times[i])) sorted = false;
      order[kept] = order[i];
      keys[kept] = keys[i];
      slots[kept] = slots[i];
      slots[kept].at = kept;
      live[kept] = 1;
      times[kept] = times[i];
      kept++;
    }
    order.length = kept;
    keys.length = kept;
    slots.length = kept;
    live.length = kept;
    times.length = kept;
    this.head = 0;
    this.sorted = sorted;
    if (kept > 0) this.lastTime = times[kept - 1];
  }

  /** Drops the slots left without a message. */
  private sweep(): void {
    for (const [key, slot] of this.slots) if (slot.serial < 0) this.slots.delete(key);
  }
}

/** Longest frame list an ended record keeps for its key's next First Frame. */
const KEPT_LIST_LENGTH = 64;

/** Payload bytes a First Frame can carry: a CAN FD frame's 64 less the PCI and length bytes. */
const FIRST_FRAME_ROOM = 62;

interface PendingSlot {
  pending: IsoTpPendingMessage;
  /** Serial number of the slot's pending First Frame; -1 once its message ended. */
  serial: number;
  /** The entry of the pending First Frame in the order (while `serial` >= 0). */
  at: number;
}

export class IsoTpDecoder extends InPlaceDecoder {
  static readonly requestTimeoutUs = 5_000_000;
  static readonly pendingChainTimeoutUs = 60_000_000;
  static readonly maxPendingRequests = 200;
  static readonly flowControlTimeoutUs = 1_000_000;

  addressingMode: AddressingMode = "normal";
  readonly pendingMessages = new PendingMessages();
  pendingRequests: PendingRequest[] = [];

  // Bookkeeping that keeps the per-frame work small; it never changes a result.
  // While the First Frames' times never go backwards (`pendingMessages.sorted`),
  // a flow-control frame looks only at the last second of them.
  // Open requests per service identifier (low byte), how many await a 0x78
  // chain, and whether their times rise in list order: with none awaiting and
  // rising times the expired requests are a prefix of the list.
  private readonly requestsPerSid = new Int32Array(256);
  private awaitingCount = 0;
  private requestsSorted = true;
  // No open request of each kind is older than these (NaN, which Math.min
  // passes on, when a time is not a number: such a bound is never trusted).
  // While neither is a time-out ago nothing can expire, and pruning skips its
  // walk over the list even when the times are out of order (frames of several
  // buses, batches that overlap).
  private oldestPlainUs = Infinity;
  private oldestAwaitingUs = Infinity;
  reset(): void {
    this.pendingMessages.clear();
    this.pendingRequests = [];
    this.requestsPerSid.fill(0);
    this.awaitingCount = 0;
    this.requestsSorted = true;
    this.oldestPlainUs = Infinity;
    this.oldestAwaitingUs = Infinity;
  }

  /** Any mode other than "extended" decodes as normal addressing. Nothing is cleared. */
  setAddressingMode(mode: AddressingMode): void {
    this.addressingMode = mode;
  }

  /**
   * `processRow` over the rows of `rows` from `rows.from` to `rows.to`,
   * passing over K-Line rows. It stops after the first row that completes a
   * message, returns that message and leaves `rows.from` at the next row;
   * once all rows are read it returns undefined (`rows.from` is then
   * `rows.to`). The same rows one by one through `processRow` give the same
   * messages; this way a row that cannot be a transport frame costs a few
   * reads, not a call.
   */
  processRows(rows: FrameRows): TransportMessage | undefined {
    const { ids, flags, klineFlags, bytes, offsets, to } = rows;
    let end = offsets.at(rows.from);
    for (let r = rows.from; r < to; r++) {
      const at = end;
      end = offsets.at(r + 1);
      if ((flags[r] & klineFlags) !== 0 || this.passesOver(ids[r], bytes, at, end)) continue;
      const m = this.decode(this.view.ofRow(rows, r, at, end));
      if (m !== undefined) {
        rows.from = r + 1;
        return m;
      }
    }
    rows.from = to;
    return undefined;
  }

  /** Frames too short for a PCI byte, and PCI types above flow control. */
  protected passesOver(_id: number, bytes: ArrayLike<number>, at: number, end: number): boolean {
    const pciIndex = this.addressingMode === "extended" ? 1 : 0;
    return end - at <= pciIndex || bytes[at + pciIndex] >= 0x40;
  }

  protected decode(v: FrameView): TransportMessage | undefined {
    const extended = this.addressingMode === "extended";
    const pci = v.bytes[v.at + (extended ? 1 : 0)];
    switch (pci >> 4) {
      case 0:
        return this.processSingleFrame(v, extended, pci);
      case 1:
        this.processFirstFrame(v, extended, pci);
        return undefined;
      case 2:
        return this.processConsecutiveFrame(v, extended, pci);
      case 3: {
        const target = this.findFlowControlTarget(v.id, v.timestamp_us, extended ? v.bytes[v.at] : undefined, extended);
        if (target !== undefined) target.rxId = v.id;
        return undefined;
      }
      default:
        return undefined;
    }
  }

  private processSingleFrame(v: FrameView, extended: boolean, pci: number): TransportMessage | undefined {
    const { id, bytes, at } = v;
    const length = pci & 0x0f;
    const start = extended ? 2 : 1;
    if (length < 1 || length > (extended ? 6 : 7) || v.len < start + length) return undefined;
    const payload = copyBytes(bytes, at + start, at + start + length);
    const message = this.buildMessage(
      v.timestamp_us,
      id,
      inferRxId(id),
      directionOf(id, payload[0], length),
      payload,
      1,
      [v.frameIndex],
      extended ? bytes[at] : undefined,
      v.dlc,
    );
    this.handleCompletedMessage(message);
    return message;
  }

  private processFirstFrame(v: FrameView, extended: boolean, pci: number): void {
    const { timestamp_us: ts, id, dlc, bytes, at, len } = v;
    const lengthIndex = extended ? 2 : 1;
    if (len <= lengthIndex) return;
    const expectedLength = (pci & 0x0f) * 256 + bytes[at + lengthIndex];
    // Length 0 escapes to a 32-bit length, which this decoder does not follow.
    if (expectedLength === 0) return;
    const extendedAddr = extended ? bytes[at] : undefined;
    const key = pendingKey(extended, id, extendedAddr ?? 0);
    // Most First Frames of a busy bus never complete: the key's last record
    // (ended or replaced now) is refilled rather than left to the collector.
    let pending = this.pendingMessages.spare(key);
    if (pending === undefined) {
      pending = {
        txId: id,
        rxId: undefined,
        direction: "request",
        timestamp_us: ts,
        expectedLength,
        data: NO_BYTES,
        received: 0,
        first: new Uint8Array(FIRST_FRAME_ROOM),
        nextSeqNum: 1,
        frameCount: 1,
        frameIndices: [],
        extendedAddr,
        dlc,
      };
    }
    // Frame records may be longer than a CAN FD frame; the room grows for them.
    const from = at + lengthIndex + 1;
    let first = pending.first;
    if (at + len - from > first.length) first = pending.first = new Uint8Array(at + len - from);
    let received = 0;
    for (let k = from; k < at + len; k++) first[received++] = bytes[k];
    pending.txId = id;
    pending.rxId = inferRxId(id);
    pending.direction = directionOf(id, first[0], received);
    pending.timestamp_us = ts;
    pending.expectedLength = expectedLength;
    pending.received = received;
    pending.nextSeqNum = 1;
    pending.frameCount = 1;
    pending.frameIndices.length = 0;
    pending.frameIndices.push(v.frameIndex);
    pending.extendedAddr = extendedAddr;
    pending.dlc = dlc;
    // A replacing First Frame is a new message: it moves to the back of the order.
    this.pendingMessages.set(key, pending);
  }

  private processConsecutiveFrame(v: FrameView, extended: boolean, pci: number): TransportMessage | undefined {
    const { id, bytes, at, len } = v;
    const key = pendingKey(extended, id, extended ? bytes[at] : 0);
    const pending = this.pendingMessages.get(key);
    if (pending === undefined) return undefined;
    if ((pci & 0x0f) !== pending.nextSeqNum % 16) {
      this.pendingMessages.delete(key);
      return undefined;
    }
    const expected = pending.expectedLength;
    let data = pending.data;
    let received = pending.received;
    if (pending.frameCount === 1) {
      // The first Consecutive Frame: the payload gets its room, the declared
      // length (a record's own room is kept while it is not handed on), and the
      // First Frame's bytes, of which only the declared ones count.
      if (data.length !== expected) data = pending.data = new Uint8Array(expected);
      if (received > expected) received = expected;
      data.set(pending.first.subarray(0, received));
    }
    const start = at + (extended ? 2 : 1);
    let take = expected - received;
    if (take > at + len - start) take = at + len - start;
    for (let i = 0; i < take; i++) data[received++] = bytes[start + i];
    pending.received = received;
    pending.frameIndices.push(v.frameIndex);
    pending.frameCount++;
    pending.nextSeqNum++;
    if (received < expected) return undefined;

    this.pendingMessages.delete(key);
    // The payload goes to the message as it is (exactly the declared bytes);
    // the record takes fresh room for the key's next message.
    pending.data = NO_BYTES;
    const message = this.buildMessage(
      pending.timestamp_us,
      pending.txId,
      pending.rxId,
      directionOf(pending.txId, data[0], expected, pending.direction),
      data,
      pending.frameCount,
      pending.frameIndices.slice(),
      pending.extendedAddr,
      pending.dlc,
    );
    // An ended record waits in its slot for the key's next First Frame; the
    // frame list of a long transfer is not worth keeping that long.
    if (pending.frameIndices.length > KEPT_LIST_LENGTH) pending.frameIndices = [];
    this.handleCompletedMessage(message);
    return message;
  }

  /**
   * The pending message a flow-control frame most likely answers: same address
   * byte first, then one whose peer is unknown or matches, then one that has
   * not seen a Consecutive Frame yet; the later First Frame wins ties.
   */
  findPendingForFlowControl(frame: DecoderFrame, extended: boolean): IsoTpPendingMessage | undefined {
    return this.findFlowControlTarget(frame.id, frame.timestamp_us, extended ? frame.data[0] : undefined, extended);
  }

  /** `findPendingForFlowControl` for a flow-control frame of identifier `fcId` at `fcTime`, address byte `fcAddr` (extended mode). */
  findFlowControlTarget(
    fcId: number,
    fcTime: number,
    fcAddr: number | undefined,
    extended: boolean,
  ): IsoTpPendingMessage | undefined {
    const window = IsoTpDecoder.flowControlTimeoutUs;
    const pendings = this.pendingMessages;
    const recent = pendings.order;
    let best: IsoTpPendingMessage | undefined;
    let bestScore = -1;
    // Newest first; on equal score and time the earlier First Frame wins, as it
    // would walking the pending messages in their order.
    const sorted = pendings.sorted;
    const times = pendings.orderTimes;
    for (let i = recent.length - 1; i >= 0; i--) {
      // Completed and replaced entries stay listed until the next compaction; on a
      // busy bus they are most of the list, so they are passed over first, and
      // the time is read from the list: a record is read only for a candidate.
      if (!pendings.isCurrent(i)) continue;
      const time = times[i];
      if (sorted) {
        if (fcTime - time > window) break;
        // Nothing beats a full score except a later First Frame, and those came first.
        if (bestScore === 4 && time < best!.timestamp_us) break;
      }
      if (time > fcTime || fcTime - time > window) continue;
      const pending = recent[i];
      if (!extended && pending.txId === fcId) continue;
      let score = 0;
      if (pending.extendedAddr === fcAddr) score += 2;
      if (pending.rxId === undefined || pending.rxId === fcId) score += 1;
      if (pending.frameCount === 1) score += 1;
      if (score < bestScore || (score === bestScore && time < best!.timestamp_us)) continue;
      best = pending;
      bestScore = score;
    }
    return best;
  }

  private buildMessage(
    timestamp_us: number,
    txId: number,
    rxId: number | undefined,
    direction: Direction,
    data: Uint8Array,
    frameCount: number,
    frameIndices: number[],
    extendedAddr: number | undefined,
    dlc: number,
  ): TransportMessage {
    return makeTransportMessage({
      timestamp_us,
      txId,
      rxId,
      direction,
      data,
      frameCount,
      frameIndices,
      extendedAddr,
      dlc,
      transportProtocol: extendedAddr === undefined ? "isotp" : "isotp-cea",
      messageKind: "payload",
    });
  }

  private timeoutOf(request: PendingRequest): number {
    return request.awaitingPendingChain ? IsoTpDecoder.pendingChainTimeoutUs : IsoTpDecoder.requestTimeoutUs;
  }

  /** Records requests and pairs responses with them, setting `rxId` on both sides. */
  handleCompletedMessage(message: TransportMessage): void {
    const sid = getRequestSid(message.direction, message.data);
    if (sid === undefined) return;
    if (message.direction === "request") {
      const list = this.pendingRequests;
      const ts = message.timestamp_us;
      if (list.length > 0 ? !(ts >= list[list.length - 1].timestamp_us) : !Number.isFinite(ts)) {
        this.requestsSorted = false;
      }
      list.push({ sid, timestamp_us: ts, txId: message.txId, message, awaitingPendingChain: false });
      this.requestsPerSid[sid & 0xff]++;
      this.oldestPlainUs = Math.min(this.oldestPlainUs, ts);
      this.prunePendingRequests(ts);
      return;
    }
    const request = this.findMatchingRequest(sid, message);
    if (request === undefined) return;
    message.rxId = request.txId;
    request.message.rxId = message.txId;
    if (isResponsePendingNrc(message.data)) {
      // The ECU asked for more time: the final answer may come up to 60 s after the latest 0x78.
      request.timestamp_us = message.timestamp_us;
      if (!request.awaitingPendingChain) this.awaitingCount++;
      request.awaitingPendingChain = true;
      this.requestsSorted = false;
      this.oldestAwaitingUs = Math.min(this.oldestAwaitingUs, request.timestamp_us);
    } else if (request.awaitingPendingChain) {
      request.awaitingPendingChain = false;
      this.awaitingCount--;
      this.oldestPlainUs = Math.min(this.oldestPlainUs, request.timestamp_us);
    }
  }

  findMatchingRequest(sid: number, response: TransportMessage): PendingRequest | undefined {
    if (this.requestsPerSid[sid & 0xff] === 0) return undefined;
    const list = this.pendingRequests;
    for (let i = list.length - 1; i >= 0; i--) {
      const request = list[i];
      if (request.sid !== sid) continue;
      if (response.timestamp_us - request.timestamp_us > this.timeoutOf(request)) continue;
      if (!couldAnswer(request.txId, response.txId)) continue;
      return request;
    }
    return undefined;
  }

  prunePendingRequests(nowUs: number): void {
    const list = this.pendingRequests;
    const max = IsoTpDecoder.maxPendingRequests;
    if (this.awaitingCount === 0 && this.requestsSorted) {
      // One time-out for all and rising times: the expired requests lead the list.
      let drop = 0;
      while (drop < list.length && nowUs - list[drop].timestamp_us > IsoTpDecoder.requestTimeoutUs) drop++;
      if (list.length - drop > max) drop = list.length - max;
      if (drop > 0) {
        for (let i = 0; i < drop; i++) this.requestsPerSid[list[i].sid & 0xff]--;
        if (drop === 1) list.shift();
        else list.splice(0, drop);
      }
      this.oldestPlainUs = list.length > 0 ? list[0].timestamp_us : Infinity;
      return;
    }
    if (
      nowUs - this.oldestPlainUs <= IsoTpDecoder.requestTimeoutUs &&
      nowUs - this.oldestAwaitingUs <= IsoTpDecoder.pendingChainTimeoutUs
    ) {
      // Nothing has expired. One request over the limit drops the oldest that
      // awaits no chain, as the walk below would.
      if (list.length <= max) return;
      if (list.length === max + 1 && this.awaitingCount <= max) {
        let i = 0;
        while (list[i].awaitingPendingChain) i++;
        this.requestsPerSid[list[i].sid & 0xff]--;
        if (i === 0) list.shift();
        else list.splice(i, 1);
        return;
      }
    }
    const perSid = this.requestsPerSid;
    let kept = 0;
    let awaiting = 0;
    for (let i = 0; i < list.length; i++) {
      const request = list[i];
      if (nowUs - request.timestamp_us > this.timeoutOf(request)) {
        perSid[request.sid & 0xff]--;
        continue;
      }
      if (request.awaitingPendingChain) awaiting++;
      list[kept++] = request;
    }
    list.length = kept;
    if (kept > max) {
      // Over the limit: keep every request awaiting a chain and the newest of the others.
      let dropOthers = kept - awaiting - Math.max(0, max - awaiting);
      let out = 0;
      for (let i = 0; i < kept; i++) {
        const request = list[i];
        if (!request.awaitingPendingChain && dropOthers > 0) {
          dropOthers--;
          perSid[request.sid & 0xff]--;
          continue;
        }
        list[out++] = request;
      }
      list.length = out;
    }
    this.rescanRequests();
  }

  /** Recomputes the order flag, the chain count and the oldest times from the list. */
  private rescanRequests(): void {
    const list = this.pendingRequests;
    let awaiting = 0;
    let sorted = true;
    let oldestPlain = Infinity;
    let oldestAwaiting = Infinity;
    for (let i = 0; i < list.length; i++) {
      const request = list[i];
      const ts = request.timestamp_us;
      if (request.awaitingPendingChain) {
        awaiting++;
        oldestAwaiting = Math.min(oldestAwaiting, ts);
      } else {
        oldestPlain = Math.min(oldestPlain, ts);
      }
      if (i > 0 ? !(ts >= list[i - 1].timestamp_us) : !Number.isFinite(ts)) sorted = false;
    }
    this.awaitingCount = awaiting;
    this.requestsSorted = sorted;
    this.oldestPlainUs = oldestPlain;
    this.oldestAwaitingUs = oldestAwaiting;
  }
}
