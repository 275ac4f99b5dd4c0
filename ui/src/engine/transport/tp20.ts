// SAE TP2.0 reassembly: channel setup on the fixed identifiers, the dynamic
// channel it opens, connection control and data packets.

import { getRequestSid } from "./isotp";
import { copyBytes, makeTransportMessage, wholeFrameMessage } from "./types";
import type { CanFrame, DecoderFrame, Direction, TransportMessage, Tp20Meta, Tp20MetaKind } from "./types";

/** Channel-setup and broadcast identifiers. */
export function isTp20FixedId(id: number): boolean {
  return id >= 0x200 && id <= 0x2ef;
}

/** An 11-bit identifier from two frame bytes; flag bits of the high byte are ignored. */
export function tp20IdFromBytes(low: number, high: number): number {
  return low + (high & 0x07) * 256;
}

export function tp20FixedIdOf(logicalAddress: number): number {
  return 0x200 | logicalAddress;
}

export function isTp20Ack(opcode: number): boolean {
  const hi = opcode >> 4;
  return hi === 0x9 || hi === 0xb;
}

export type Tp20Role = "active" | "passive";

export interface Tp20ChannelRequest {
  activeFixedId: number;
  passiveFixedId: number;
  activeRxId: number;
  applicationType: number;
}

export interface Tp20Channel {
  rxId: number;
  role: Tp20Role;
  applicationType: number;
}

export interface Tp20PendingMessage {
  txId: number;
  rxId: number;
  direction: Direction;
  timestamp_us: number;
  expectedLength: number;
  /**
   * Room for the declared bytes (made at once up to `PREALLOCATED_BYTES`, so
   * that a message completes in an exact-size array, and doubled up to the
   * declared length when more arrive), the first `received` of them collected
   * so far.
   */
  data: Uint8Array;
  /** Bytes collected so far, at most `expectedLength` (the rest of a packet is filler). */
  received: number;
  /** 0-15, wrapping. */
  nextSeqNum: number;
  frameCount: number;
  frameIndices: number[];
  dlc: number;
}

export interface Tp20PendingRequest {
  sid: number;
  timestamp_us: number;
  txId: number;
  message: TransportMessage;
}

/**
 * Bytes of a message made room for at its first packet; a longer message grows
 * from there (and is cut to an exact-size copy at the end), so that a
 * declared length of up to 65,535 costs no more than the bytes that arrive.
 */
const PREALLOCATED_BYTES = 1024;

/**
 * The messages being reassembled, by sender. A sender's slot stays in the map
 * once made, holding its message or none, and keeps its last record for the
 * sender's next message: a message per packet run would otherwise delete and
 * re-add the same few keys of a `Map`, which JavaScriptCore pays for with
 * fresh tables again and again. Slots left empty are swept out now and then.
 */
export class Tp20PendingMessages {
  private readonly slots = new Map<number, { pending: Tp20PendingMessage; current: boolean }>();
  private count = 0;

  get size(): number {
    return this.count;
  }

  get(id: number): Tp20PendingMessage | undefined {
    const slot = this.slots.get(id);
    return slot !== undefined && slot.current ? slot.pending : undefined;
  }

  /** The sender's last record (pending or ended), to be refilled; none for a new sender. */
  spare(id: number): Tp20PendingMessage | undefined {
    return this.slots.get(id)?.pending;
  }

  set(id: number, pending: Tp20PendingMessage): void {
    const slot = this.slots.get(id);
    if (slot === undefined) {
      this.slots.set(id, { pending, current: true });
      this.count++;
      return;
    }
    if (!slot.current) this.count++;
    slot.pending = pending;
    slot.current = true;
  }

  delete(id: number): boolean {
    const slot = this.slots.get(id);
    if (slot === undefined || !slot.current) return false;
    slot.current = false;
    this.count--;
    if (this.slots.size > 2 * this.count + 1024) {
      for (const [key, s] of this.slots) if (!s.current) this.slots.delete(key);
    }
    return true;
  }

  clear(): void {
    this.slots.clear();
    this.count = 0;
  }
}

/** The metadata of each kind of control message, one frozen record shared by all of that kind. */
const TP20_META: Readonly<Record<Tp20MetaKind, Readonly<Tp20Meta>>> = Object.freeze({
  channel_setup: Object.freeze({ kind: "channel_setup" }),
  channel_ack: Object.freeze({ kind: "channel_ack" }),
  channel_reject: Object.freeze({ kind: "channel_reject" }),
  connection_setup: Object.freeze({ kind: "connection_setup" }),
  connection_ack: Object.freeze({ kind: "connection_ack" }),
  connection_test: Object.freeze({ kind: "connection_test" }),
  break: Object.freeze({ kind: "break" }),
  disconnect: Object.freeze({ kind: "disconnect" }),
});

function roleDirection(role: Tp20Role): Direction {
  return role === "active" ? "request" : "response";
}

export class Tp20Decoder {
  static readonly requestTimeoutUs = 5_000_000;
  static readonly maxPendingRequests = 200;

  readonly pendingChannelRequests = new Map<number, Tp20ChannelRequest>();
  readonly channelsByTxId = new Map<number, Tp20Channel>();
  readonly pendingMessages = new Tp20PendingMessages();
  pendingRequests: Tp20PendingRequest[] = [];
  // No open request is older than this (NaN, which Math.min passes on, when a
  // time is not a number): while it is less than a time-out ago, pruning needs
  // no walk over the list.
  private oldestRequestUs = Infinity;

  reset(): void {
    this.pendingChannelRequests.clear();
    this.channelsByTxId.clear();
    this.pendingMessages.clear();
    this.pendingRequests = [];
    this.oldestRequestUs = Infinity;
  }

  processFrame(frame: DecoderFrame, frameIndex: number): TransportMessage | undefined {
    if (frame.data.length === 0) return undefined;
    return isTp20FixedId(frame.id)
      ? this.processFixedFrame(frame, frameIndex)
      : this.processDynamicFrame(frame, frameIndex);
  }

  private processFixedFrame(frame: DecoderFrame, frameIndex: number): TransportMessage | undefined {
    const data = frame.data;
    if (data.length < 2) return undefined;
    const address = data[0];
    const opcode = data[1];
    switch (opcode) {
      case 0xc0:
        return this.handleChannelSetup(frame, frameIndex);
      case 0xd0:
        return this.handleChannelAck(frame, frameIndex);
      case 0xd6:
      case 0xd7:
      case 0xd8:
        if (!this.pendingChannelRequests.delete(frame.id)) return undefined;
        return this.emitTransportMessage(frame, frameIndex, "channel_reject", "response", tp20FixedIdOf(address));
      case 0x23:
      case 0x24: {
        if (data.length < 3) return undefined;
        const functional = address >= 0xf0;
        const message = makeTransportMessage({
          timestamp_us: frame.timestamp_us,
          txId: frame.id,
          rxId: functional ? undefined : tp20FixedIdOf(address),
          pairingType: functional ? "functional" : undefined,
          direction: opcode === 0x23 ? "request" : "response",
          data: copyBytes(data, 2, data.length),
          frameCount: 1,
          frameIndices: [frameIndex],
          dlc: frame.dlc,
          transportProtocol: "tp20",
          messageKind: "payload",
        });
        this.handleCompletedMessage(message);
        return message;
      }
      default:
        return undefined;
    }
  }

  private handleChannelSetup(frame: DecoderFrame, frameIndex: number): TransportMessage | undefined {
    const data = frame.data;
    if (data.length < 7 || data[0] >= 0xf0) return undefined;
    const activeRxId = tp20IdFromBytes(data[4], data[5]);
    if (activeRxId === 0 || isTp20FixedId(activeRxId)) return undefined;
    const passiveFixedId = tp20FixedIdOf(data[0]);
    // A new setup to the same device is a new request, so it also moves to the back.
    this.pendingChannelRequests.delete(passiveFixedId);
    this.pendingChannelRequests.set(passiveFixedId, {
      activeFixedId: frame.id,
      passiveFixedId,
      activeRxId,
      applicationType: data[6],
    });
    return this.emitTransportMessage(frame, frameIndex, "channel_setup", "request", passiveFixedId);
  }

  private handleChannelAck(frame: DecoderFrame, frameIndex: number): TransportMessage | undefined {
    const data = frame.data;
    if (data.length < 7) return undefined;
    const request = this.pendingChannelRequests.get(frame.id);
    const activeFixedId = tp20FixedIdOf(data[0]);
    if (request === undefined || request.activeFixedId !== activeFixedId) return undefined;
    this.pendingChannelRequests.delete(frame.id);
    const activeTxId = tp20IdFromBytes(data[4], data[5]);
    if (activeTxId === 0 || isTp20FixedId(activeTxId) || activeTxId === request.activeRxId) return undefined;
    this.enterChannel(activeTxId, request.activeRxId, request.applicationType);
    return this.emitTransportMessage(frame, frameIndex, "channel_ack", "response", activeFixedId);
  }

  private enterChannel(activeTxId: number, passiveTxId: number, applicationType: number): void {
    this.channelsByTxId.set(activeTxId, { rxId: passiveTxId, role: "active", applicationType });
    this.channelsByTxId.set(passiveTxId, { rxId: activeTxId, role: "passive", applicationType });
  }

  /** Opens a channel from a connection setup whose positive channel response was not captured. */
  private inferChannelFromConnectionSetup(id: number): Tp20Channel | undefined {
    for (const [key, request] of this.pendingChannelRequests) {
      if (request.activeRxId === id) continue;
      this.enterChannel(id, request.activeRxId, request.applicationType);
      this.pendingChannelRequests.delete(key);
      return this.channelsByTxId.get(id);
    }
    return undefined;
  }

  private processDynamicFrame(frame: DecoderFrame, frameIndex: number): TransportMessage | undefined {
    const data = frame.data;
    const id = frame.id;
    const opcode = data[0];
    let channel = this.channelsByTxId.get(id);
    if (channel === undefined) {
      if (opcode !== 0xa0 || data.length < 6) return undefined;
      channel = this.inferChannelFromConnectionSetup(id);
      if (channel === undefined) return undefined;
    }
    if (opcode < 0x40) return this.processDataFrame(frame, frameIndex, channel);
    switch (opcode) {
      case 0xa0:
        return this.emitTransportMessage(frame, frameIndex, "connection_setup", "request", channel.rxId);
      case 0xa1:
        return this.emitTransportMessage(frame, frameIndex, "connection_ack", "response", channel.rxId);
      case 0xa3:
        return this.emitTransportMessage(
          frame,
          frameIndex,
          "connection_test",
          roleDirection(channel.role),
          channel.rxId,
        );
      case 0xa4:
        return this.emitTransportMessage(frame, frameIndex, "break", "response", channel.rxId);
      case 0xa8: {
        const partner = channel.rxId;
        this.pendingMessages.delete(id);
        this.pendingMessages.delete(partner);
        this.channelsByTxId.delete(id);
        this.channelsByTxId.delete(partner);
        return this.emitTransportMessage(frame, frameIndex, "disconnect", roleDirection(channel.role), partner);
      }
      default:
        // Acknowledgements (0x9x, 0xBx) and other control opcodes carry nothing to show.
        return undefined;
    }
  }

  private processDataFrame(
    frame: DecoderFrame,
    frameIndex: number,
    channel: Tp20Channel,
  ): TransportMessage | undefined {
    const data = frame.data;
    const id = frame.id;
    const opcode = data[0];
    const last = (opcode & 0x10) !== 0;
    const seq = opcode & 0x0f;
    let pending = this.pendingMessages.get(id);
    if (pending !== undefined) {
      if (seq !== pending.nextSeqNum) {
        this.pendingMessages.delete(id);
        return undefined;
      }
      let collected = pending.data;
      const expected = pending.expectedLength;
      let received = pending.received;
      const take = Math.min(data.length - 1, expected - received);
      if (received + take > collected.length) {
        const grown = new Uint8Array(Math.min(expected, Math.max(received + take, 2 * collected.length)));
        grown.set(collected.subarray(0, received));
        collected = pending.data = grown;
      }
      for (let i = 1; i <= take; i++) collected[received++] = data[i];
      pending.received = received;
      pending.frameIndices.push(frameIndex);
      pending.frameCount++;
      pending.nextSeqNum = (seq + 1) % 16;
      if (received < expected && !last) return undefined;
      this.pendingMessages.delete(id);
      return this.finalizePendingMessage(pending, channel);
    }
    // First packet: two length bytes (big-endian), then the start of the payload.
    if (data.length < 3) return undefined;
    const expectedLength = data[1] * 256 + data[2];
    if (expectedLength === 0) return undefined;
    if (last || data.length - 3 >= expectedLength) {
      // A message in one packet (most requests): no pending record, one copy of its bytes.
      const end = Math.min(data.length, 3 + expectedLength);
      return this.completeMessage(frame.timestamp_us, id, channel, copyBytes(data, 3, end), 1, [frameIndex], frame.dlc);
    }
    // The first packet holds fewer bytes than declared (or it would have been whole above).
    const collected = new Uint8Array(Math.min(expectedLength, PREALLOCATED_BYTES));
    let received = 0;
    for (let i = 3; i < data.length; i++) collected[received++] = data[i];
    // The sender's last record is refilled: its lists went to the message it became, or to no one.
    pending = this.pendingMessages.spare(id);
    if (pending === undefined) {
      pending = {
        txId: id,
        rxId: channel.rxId,
        direction: roleDirection(channel.role),
        timestamp_us: frame.timestamp_us,
        expectedLength,
        data: collected,
        received,
        nextSeqNum: (seq + 1) % 16,
        frameCount: 1,
        frameIndices: [frameIndex],
        dlc: frame.dlc,
      };
    } else {
      pending.txId = id;
      pending.rxId = channel.rxId;
      pending.direction = roleDirection(channel.role);
      pending.timestamp_us = frame.timestamp_us;
      pending.expectedLength = expectedLength;
      pending.data = collected;
      pending.received = received;
      pending.nextSeqNum = (seq + 1) % 16;
      pending.frameCount = 1;
      pending.frameIndices = [frameIndex];
      pending.dlc = frame.dlc;
    }
    this.pendingMessages.set(id, pending);
    return undefined;
  }

  private finalizePendingMessage(pending: Tp20PendingMessage, channel: Tp20Channel): TransportMessage {
    // The bytes are handed over when they fill their room (the declared
    // length), else cut to the bytes received in an exact-size copy.
    const collected = pending.data;
    const received = pending.received;
    const data = received === collected.length ? collected : collected.slice(0, received);
    return this.completeMessage(
      pending.timestamp_us,
      pending.txId,
      channel,
      data,
      pending.frameCount,
      pending.frameIndices,
      pending.dlc,
    );
  }

  /** A payload message of the channel's sender `txId` to its peer, paired before it is returned. */
  private completeMessage(
    timestamp_us: number,
    txId: number,
    channel: Tp20Channel,
    data: Uint8Array,
    frameCount: number,
    frameIndices: number[],
    dlc: number,
  ): TransportMessage {
    const message = makeTransportMessage({
      timestamp_us,
      txId,
      rxId: channel.rxId,
      direction: roleDirection(channel.role),
      data,
      frameCount,
      frameIndices,
      dlc,
      transportProtocol: "tp20",
      messageKind: "payload",
    });
    this.handleCompletedMessage(message);
    return message;
  }

  private emitTransportMessage(
    frame: DecoderFrame,
    frameIndex: number,
    kind: Tp20MetaKind,
    direction: Direction,
    rxId: number,
  ): TransportMessage {
    return wholeFrameMessage(frame, frameIndex, direction, rxId, "tp20", "transport", TP20_META[kind]);
  }

  /**
   * Pairs payload responses with requests by service identifier alone (TP2.0
   * channels say nothing about diagnostic addressing) and fills in only the
   * identifiers still missing, such as the responder of a functional broadcast.
   */
  handleCompletedMessage(message: TransportMessage): void {
    if (message.messageKind === "transport") return;
    const sid = getRequestSid(message.direction, message.data);
    if (sid === undefined) return;
    const list = this.pendingRequests;
    if (message.direction === "request") {
      list.push({ sid, timestamp_us: message.timestamp_us, txId: message.txId, message });
      this.oldestRequestUs = Math.min(this.oldestRequestUs, message.timestamp_us);
      this.prunePendingRequests(message.timestamp_us);
      return;
    }
    for (let i = list.length - 1; i >= 0; i--) {
      const request = list[i];
      if (request.sid !== sid) continue;
      if (message.timestamp_us - request.timestamp_us > Tp20Decoder.requestTimeoutUs) return;
      if (message.rxId === undefined) message.rxId = request.txId;
      if (request.message.rxId === undefined) request.message.rxId = message.txId;
      return;
    }
  }

  prunePendingRequests(nowUs: number): void {
    const list = this.pendingRequests;
    const max = Tp20Decoder.maxPendingRequests;
    if (nowUs - this.oldestRequestUs <= Tp20Decoder.requestTimeoutUs) {
      // Nothing has expired; only the limit can drop the oldest.
      if (list.length > max) list.splice(0, list.length - max);
      return;
    }
    let kept = 0;
    for (let i = 0; i < list.length; i++) {
      if (nowUs - list[i].timestamp_us > Tp20Decoder.requestTimeoutUs) continue;
      list[kept++] = list[i];
    }
    list.length = kept;
    if (kept > max) list.splice(0, kept - max);
    let oldest = Infinity;
    for (let i = 0; i < list.length; i++) oldest = Math.min(oldest, list[i].timestamp_us);
    this.oldestRequestUs = oldest;
  }
}

/**
 * Whether a capture looks like TP2.0: among its first `limit` frames a channel
 * setup whose receive identifier is marked invalid is answered by a positive
 * channel response, or by a connection setup/acknowledge exchange on it.
 */
export function looksLikeTp20(frames: readonly CanFrame[] | readonly DecoderFrame[], limit = 2000): boolean {
  const candidates = new Set<number>();
  const setupSenders = new Map<number, number>();
  const n = Math.min(frames.length, limit);
  for (let i = 0; i < n; i++) {
    const frame = frames[i];
    const data = frame.data;
    const len = data.length;
    if (len === 0) continue;
    const fixed = isTp20FixedId(frame.id);
    if (fixed && len >= 7 && data[1] === 0xc0 && data[2] === 0x00 && data[3] === 0x10) {
      const rx = tp20IdFromBytes(data[4], data[5]);
      if (rx !== 0 && !isTp20FixedId(rx)) candidates.add(rx);
      continue;
    }
    if (fixed && len >= 7 && data[1] === 0xd0) {
      if (candidates.has(tp20IdFromBytes(data[2], data[3])) || candidates.has(tp20IdFromBytes(data[4], data[5]))) {
        return true;
      }
      continue;
    }
    if (len >= 6 && data[0] === 0xa0) {
      for (const candidate of candidates) {
        if (candidate !== frame.id) setupSenders.set(frame.id, candidate);
      }
      continue;
    }
    if (len >= 6 && data[0] === 0xa1) {
      for (const value of setupSenders.values()) if (value === frame.id) return true;
    }
  }
  return false;
}
