// ISO 15765-2 (ISO-TP) reassembly for normal and extended addressing, with the
// inference of direction and peer identifier and request/response pairing.

import type { AddressingMode, DecoderFrame, Direction, TransportMessage } from "./types";
import { isResponsePendingNrc, isResponseSid } from "./types";

export interface IsoTpPendingMessage {
  txId: number;
  rxId?: number;
  direction: Direction;
  timestamp_us: number;
  expectedLength: number;
  data: number[];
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

function copyBytes(src: ArrayLike<number>, start: number, end: number): number[] {
  const n = end > start ? end - start : 0;
  const out = new Array<number>(n);
  for (let i = 0; i < n; i++) out[i] = src[start + i];
  return out;
}

export class IsoTpDecoder {
  static readonly requestTimeoutUs = 5_000_000;
  static readonly pendingChainTimeoutUs = 60_000_000;
  static readonly maxPendingRequests = 200;
  static readonly flowControlTimeoutUs = 1_000_000;

  addressingMode: AddressingMode = "normal";
  readonly pendingMessages = new Map<number, IsoTpPendingMessage>();
  pendingRequests: PendingRequest[] = [];

  reset(): void {
    this.pendingMessages.clear();
    this.pendingRequests = [];
  }

  /** Any mode other than "extended" decodes as normal addressing. Nothing is cleared. */
  setAddressingMode(mode: AddressingMode): void {
    this.addressingMode = mode;
  }

  processFrame(frame: DecoderFrame, frameIndex: number): TransportMessage | undefined {
    const data = frame.data;
    const len = data.length;
    if (len === 0) return undefined;
    const extended = this.addressingMode === "extended";
    const pciIndex = extended ? 1 : 0;
    if (len <= pciIndex) return undefined;
    const pci = data[pciIndex];
    switch (pci >> 4) {
      case 0:
        return this.processSingleFrame(frame, frameIndex, extended, pci);
      case 1:
        this.processFirstFrame(frame, frameIndex, extended, pci);
        return undefined;
      case 2:
        return this.processConsecutiveFrame(frame, frameIndex, extended, pci);
      case 3:
        this.handleFlowControl(frame, extended);
        return undefined;
      default:
        return undefined;
    }
  }

  private processSingleFrame(
    frame: DecoderFrame,
    frameIndex: number,
    extended: boolean,
    pci: number,
  ): TransportMessage | undefined {
    const length = pci & 0x0f;
    const start = extended ? 2 : 1;
    if (length < 1 || length > (extended ? 6 : 7) || frame.data.length < start + length) return undefined;
    const payload = copyBytes(frame.data, start, start + length);
    const id = frame.id;
    const message = this.buildMessage(
      frame.timestamp_us,
      id,
      inferRxId(id),
      resolveDirection(id, payload),
      payload,
      1,
      [frameIndex],
      extended ? frame.data[0] : undefined,
      frame.dlc,
    );
    this.handleCompletedMessage(message);
    return message;
  }

  private processFirstFrame(frame: DecoderFrame, frameIndex: number, extended: boolean, pci: number): void {
    const data = frame.data;
    const lengthIndex = extended ? 2 : 1;
    if (data.length <= lengthIndex) return;
    const expectedLength = (pci & 0x0f) * 256 + data[lengthIndex];
    // Length 0 escapes to a 32-bit length, which this decoder does not follow.
    if (expectedLength === 0) return;
    const payload = copyBytes(data, lengthIndex + 1, data.length);
    const id = frame.id;
    const extendedAddr = extended ? data[0] : undefined;
    this.pendingMessages.set(pendingKey(extended, id, extendedAddr ?? 0), {
      txId: id,
      rxId: inferRxId(id),
      direction: resolveDirection(id, payload),
      timestamp_us: frame.timestamp_us,
      expectedLength,
      data: payload,
      nextSeqNum: 1,
      frameCount: 1,
      frameIndices: [frameIndex],
      extendedAddr,
      dlc: frame.dlc,
    });
  }

  private processConsecutiveFrame(
    frame: DecoderFrame,
    frameIndex: number,
    extended: boolean,
    pci: number,
  ): TransportMessage | undefined {
    const data = frame.data;
    const key = pendingKey(extended, frame.id, extended ? data[0] : 0);
    const pending = this.pendingMessages.get(key);
    if (pending === undefined) return undefined;
    if ((pci & 0x0f) !== pending.nextSeqNum % 16) {
      this.pendingMessages.delete(key);
      return undefined;
    }
    const collected = pending.data;
    const start = extended ? 2 : 1;
    let take = pending.expectedLength - collected.length;
    if (take > data.length - start) take = data.length - start;
    for (let i = 0; i < take; i++) collected.push(data[start + i]);
    pending.frameIndices.push(frameIndex);
    pending.frameCount++;
    pending.nextSeqNum++;
    if (collected.length < pending.expectedLength) return undefined;

    this.pendingMessages.delete(key);
    // A First Frame may carry more bytes than it declares; only the declared ones count.
    if (collected.length > pending.expectedLength) collected.length = pending.expectedLength;
    const message = this.buildMessage(
      pending.timestamp_us,
      pending.txId,
      pending.rxId,
      resolveDirection(pending.txId, collected, pending.direction),
      collected,
      pending.frameCount,
      pending.frameIndices,
      pending.extendedAddr,
      pending.dlc,
    );
    this.handleCompletedMessage(message);
    return message;
  }

  private handleFlowControl(frame: DecoderFrame, extended: boolean): void {
    const target = this.findPendingForFlowControl(frame, extended);
    if (target !== undefined) target.rxId = frame.id;
  }

  /**
   * The pending message a flow-control frame most likely answers: same address
   * byte first, then one whose peer is unknown or matches, then one that has
   * not seen a Consecutive Frame yet; the later First Frame wins ties.
   */
  findPendingForFlowControl(frame: DecoderFrame, extended: boolean): IsoTpPendingMessage | undefined {
    const fcId = frame.id;
    const fcTime = frame.timestamp_us;
    const fcAddr = extended ? frame.data[0] : undefined;
    let best: IsoTpPendingMessage | undefined;
    let bestScore = -1;
    for (const pending of this.pendingMessages.values()) {
      if (pending.timestamp_us > fcTime || fcTime - pending.timestamp_us > IsoTpDecoder.flowControlTimeoutUs) continue;
      if (!extended && pending.txId === fcId) continue;
      let score = 0;
      if (pending.extendedAddr === fcAddr) score += 2;
      if (pending.rxId === undefined || pending.rxId === fcId) score += 1;
      if (pending.frameCount === 1) score += 1;
      if (score > bestScore || (score === bestScore && best !== undefined && pending.timestamp_us > best.timestamp_us)) {
        best = pending;
        bestScore = score;
      }
    }
    return best;
  }

  private buildMessage(
    timestamp_us: number,
    txId: number,
    rxId: number | undefined,
    direction: Direction,
    data: number[],
    frameCount: number,
    frameIndices: number[],
    extendedAddr: number | undefined,
    dlc: number,
  ): TransportMessage {
    // rxId is always an own key so that pairing can fill it without moving it.
    if (extendedAddr === undefined) {
      return {
        timestamp_us,
        txId,
        rxId,
        direction,
        data,
        frameCount,
        complete: true,
        frameIndices,
        dlc,
        transportProtocol: "isotp",
        messageKind: "payload",
      };
    }
    return {
      timestamp_us,
      txId,
      rxId,
      direction,
      data,
      frameCount,
      complete: true,
      frameIndices,
      extendedAddr,
      dlc,
      transportProtocol: "isotp-cea",
      messageKind: "payload",
    };
  }

  private timeoutOf(request: PendingRequest): number {
    return request.awaitingPendingChain ? IsoTpDecoder.pendingChainTimeoutUs : IsoTpDecoder.requestTimeoutUs;
  }

  /** Records requests and pairs responses with them, setting `rxId` on both sides. */
  handleCompletedMessage(message: TransportMessage): void {
    const sid = getRequestSid(message.direction, message.data);
    if (sid === undefined) return;
    if (message.direction === "request") {
      this.pendingRequests.push({
        sid,
        timestamp_us: message.timestamp_us,
        txId: message.txId,
        message,
        awaitingPendingChain: false,
      });
      this.prunePendingRequests(message.timestamp_us);
      return;
    }
    const request = this.findMatchingRequest(sid, message);
    if (request === undefined) return;
    message.rxId = request.txId;
    request.message.rxId = message.txId;
    if (isResponsePendingNrc(message.data)) {
      // The ECU asked for more time: the final answer may come up to 60 s after the latest 0x78.
      request.timestamp_us = message.timestamp_us;
      request.awaitingPendingChain = true;
    } else {
      request.awaitingPendingChain = false;
    }
  }

  findMatchingRequest(sid: number, response: TransportMessage): PendingRequest | undefined {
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
    let kept = 0;
    let awaiting = 0;
    for (let i = 0; i < list.length; i++) {
      const request = list[i];
      if (nowUs - request.timestamp_us > this.timeoutOf(request)) continue;
      if (request.awaitingPendingChain) awaiting++;
      list[kept++] = request;
    }
    list.length = kept;
    const max = IsoTpDecoder.maxPendingRequests;
    if (kept <= max) return;
    // Over the limit: keep every request awaiting a chain and the newest of the others.
    let dropOthers = kept - awaiting - Math.max(0, max - awaiting);
    let out = 0;
    for (let i = 0; i < kept; i++) {
      const request = list[i];
      if (!request.awaitingPendingChain && dropOthers > 0) {
        dropOthers--;
        continue;
      }
      list[out++] = request;
    }
    list.length = out;
  }
}
