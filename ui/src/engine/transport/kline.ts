// K-Line (ISO 9141 / ISO 14230) header parsing and message reassembly.

import type { DecoderFrame, Direction, TransportMessage } from "./types";
import { copyBytes, isResponseSid, makeTransportMessage } from "./types";

export type KLineHeaderType = "single" | "short" | "long";

export interface KLineHeader {
  format: number;
  target: number;
  source: number;
  payload: number[];
  /** Last byte of the frame; never verified. */
  checksum?: number;
  hasAdditionalLengthByte: boolean;
  declaredLength?: number;
  headerLength: number;
  headerType: KLineHeaderType;
}

export interface KLineHeaderLayout {
  headerType: KLineHeaderType;
  headerLength: number;
  payloadStart: number;
  /** Length announced by the format byte; for a long header the caller reads byte 3. */
  declaredLength?: number;
}

/**
 * Header layout by format byte:
 *   0x00-0x3F                 single, 1 byte,  length = format byte
 *   0x40-0x7F (except 0x68)   short,  3 bytes, no length
 *   0x68, 0x80-0xFF low6 != 0 short,  3 bytes, length = low 6 bits (0x68: 40)
 *   0x80, 0xC0                long,   4 bytes, length = byte 3
 */
export function kLineHeaderLayout(format: number): KLineHeaderLayout {
  if (format <= 0x3f) return { headerType: "single", headerLength: 1, payloadStart: 1, declaredLength: format };
  if (format < 0x80 && format !== 0x68) return { headerType: "short", headerLength: 3, payloadStart: 3 };
  const low = format & 0x3f;
  if (low !== 0) return { headerType: "short", headerLength: 3, payloadStart: 3, declaredLength: low };
  return { headerType: "long", headerLength: 4, payloadStart: 4 };
}

function headerLengthOf(format: number): number {
  if (format <= 0x3f) return 1;
  if (format < 0x80 || (format & 0x3f) !== 0) return 3;
  return 4;
}

const SPLIT = 0x100000000;

// Payload bounds without building a header object; shared by the parser, the
// frame-length helper and the decoder. Returns start * 2^32 + end, end <= start
// meaning empty.
function payloadBounds(bytes: ArrayLike<number>): number {
  const len = bytes.length;
  if (len === 0) return 0;
  const format = bytes[0];
  const headerLength = headerLengthOf(format);
  if (len <= headerLength) return 0;
  let declared: number;
  if (format <= 0x3f) declared = format;
  else if (headerLength === 4) declared = bytes[3];
  else if (format < 0x80 && format !== 0x68) declared = -1;
  else declared = format & 0x3f;
  let end = len - 1;
  if (declared >= 0 && headerLength + declared < end) end = headerLength + declared;
  if (end <= headerLength) return 0;
  return headerLength * SPLIT + end;
}

export function parseKLineHeader(bytes: ArrayLike<number>): KLineHeader {
  const len = bytes.length;
  if (len === 0) {
    return {
      format: 0,
      target: 0,
      source: 0,
      payload: [],
      hasAdditionalLengthByte: false,
      headerLength: 0,
      headerType: "short",
    };
  }
  const format = bytes[0];
  const layout = kLineHeaderLayout(format);
  const addressed = layout.headerLength >= 3;
  const target = addressed && len > 1 ? bytes[1] : 0;
  const source = addressed && len > 2 ? bytes[2] : 0;
  if (len <= layout.headerLength) {
    return {
      format,
      target,
      source,
      payload: [],
      hasAdditionalLengthByte: false,
      headerLength: layout.headerLength,
      headerType: layout.headerType,
    };
  }
  const bounds = payloadBounds(bytes);
  const start = Math.floor(bounds / SPLIT);
  const end = bounds % SPLIT;
  const payload: number[] = [];
  for (let i = start; i < end; i++) payload.push(bytes[i]);
  const declaredLength = layout.headerLength === 4 ? bytes[3] : layout.declaredLength;
  const checksum = bytes[len - 1];
  const hasAdditionalLengthByte = layout.headerLength === 4;
  const { headerLength, headerType } = layout;
  return declaredLength === undefined
    ? { format, target, source, payload, checksum, hasAdditionalLengthByte, headerLength, headerType }
    : { format, target, source, payload, checksum, hasAdditionalLengthByte, declaredLength, headerLength, headerType };
}

/** Bytes [start, end) of a frame as a list a pending message can grow. */
function byteList(bytes: ArrayLike<number>, start: number, end: number): number[] {
  const out: number[] = [];
  for (let i = start; i < end; i++) out.push(bytes[i]);
  return out;
}

/** Payload length of a K-Line frame, else the frame's byte count. */
export function frameDataLength(frame: DecoderFrame): number {
  if (!frame.is_kline) return frame.dlc;
  const bounds = payloadBounds(frame.data);
  const length = (bounds % SPLIT) - Math.floor(bounds / SPLIT);
  return length > 0 ? length : 0;
}

export function isCanFrame(frame: { is_kline?: boolean }): boolean {
  return !frame.is_kline;
}

/** Positive responses to Transfer Data (0x76) and Read Memory By Address (0x63) arrive in pieces. */
export function isMultiFrameSid(sid: number): boolean {
  const service = sid - 0x40;
  return service === 0x36 || service === 0x23;
}

export type KLinePendingMode = "sid" | "prefixed_response";

export interface KLinePendingMessage {
  source: number;
  target: number;
  direction: Direction;
  timestamp_us: number;
  data: number[];
  frameCount: number;
  frameIndices: number[];
  lastSeen_us: number;
  mode: KLinePendingMode;
  /** "prefixed_response" only: always 2. */
  prefixLength?: number;
  /** "prefixed_response" only: the latest counter byte. */
  lastSequence?: number;
}

const EMPTY: readonly TransportMessage[] = Object.freeze([]);

// Numeric keys: a "sid" entry uses source, target and the first payload byte
// (below 2^24); a burst adds the second byte and sits above 2^32, so the two
// kinds never collide.
function sidKey(source: number, target: number, b0: number): number {
  return source * 65536 + target * 256 + b0;
}

function burstKey(source: number, target: number, b0: number, b1: number): number {
  return 0x100000000 + source * 16777216 + target * 65536 + b0 * 256 + b1;
}

export class KLineTpDecoder {
  static readonly multiFrameGapUs = 250_000;
  static readonly responseBurstGapUs = 250_000;

  readonly pendingMulti = new Map<number, KLinePendingMessage>();
  // No pending message was last seen before this time; flushExpired is called
  // for every frame and skips its scan until this is more than a gap ago.
  private earliestSeenUs = Infinity;

  reset(): void {
    this.pendingMulti.clear();
    this.earliestSeenUs = Infinity;
  }

  private noteSeen(timeUs: number): void {
    if (!(timeUs >= this.earliestSeenUs)) this.earliestSeenUs = timeUs;
  }

  /** A pending message of `mode` under `key`, with its first frame's payload `data`. */
  private open(
    key: number,
    source: number,
    target: number,
    direction: Direction,
    ts: number,
    data: number[],
    frameIndex: number,
    mode: KLinePendingMode,
  ): KLinePendingMessage {
    const pending: KLinePendingMessage = {
      source,
      target,
      direction,
      timestamp_us: ts,
      data,
      frameCount: 1,
      frameIndices: [frameIndex],
      lastSeen_us: ts,
      mode,
    };
    this.pendingMulti.set(key, pending);
    this.noteSeen(ts);
    return pending;
  }

  /** Bytes [from, end) of one more frame of a pending message. */
  private extend(
    pending: KLinePendingMessage,
    bytes: ArrayLike<number>,
    from: number,
    end: number,
    frameIndex: number,
    ts: number,
  ): void {
    for (let i = from; i < end; i++) pending.data.push(bytes[i]);
    pending.frameIndices.push(frameIndex);
    pending.frameCount++;
    pending.lastSeen_us = ts;
    this.noteSeen(ts);
  }

  processFrame(frame: DecoderFrame, frameIndex: number): TransportMessage | undefined {
    const bytes = frame.data;
    if (!frame.is_kline || bytes.length < 3) return undefined;
    const bounds = payloadBounds(bytes);
    const start = Math.floor(bounds / SPLIT);
    const end = bounds % SPLIT;
    if (end <= start) return undefined;
    const count = end - start;
    const format = bytes[0];
    const addressed = format > 0x3f;
    const target = addressed ? bytes[1] : 0;
    const source = addressed ? bytes[2] : 0;
    const b0 = bytes[start];
    const direction: Direction = isResponseSid(b0) ? "response" : "request";
    const ts = frame.timestamp_us;

    // Counter bursts: responses whose third payload byte counts 1..63.
    if (direction === "response" && count >= 3) {
      const counter = bytes[start + 2];
      if (counter >= 1 && counter <= 63) {
        const key = burstKey(source, target, b0, bytes[start + 1]);
        const pending = this.pendingMulti.get(key);
        if (
          pending !== undefined &&
          ts - pending.lastSeen_us <= KLineTpDecoder.responseBurstGapUs &&
          counter === (pending.lastSequence ?? 0) + 1
        ) {
          // The first frame's counter byte is dropped once it is known to be a counter.
          if (pending.frameCount === 1) pending.data.splice(2, 1);
          pending.lastSequence = counter;
          this.extend(pending, bytes, start + 3, end, frameIndex, ts);
          return undefined;
        }
        const closed = this.close(key, pending);
        const opened = this.open(
          key,
          source,
          target,
          direction,
          ts,
          byteList(bytes, start, end),
          frameIndex,
          "prefixed_response",
        );
        opened.prefixLength = 2;
        opened.lastSequence = counter;
        return closed;
      }
    }

    const key = sidKey(source, target, b0);
    const pending = this.pendingMulti.get(key);
    if (pending !== undefined && ts - pending.lastSeen_us <= KLineTpDecoder.multiFrameGapUs) {
      this.extend(pending, bytes, start + 1, end, frameIndex, ts);
      return undefined;
    }
    // A stale entry is only possible when the caller skipped flushExpired; close
    // it here rather than lose it. Only multi-frame services ever own such a key.
    const closed = this.close(key, pending);
    if (direction === "response" && isMultiFrameSid(b0)) {
      this.open(key, source, target, direction, ts, byteList(bytes, start, end), frameIndex, "sid");
      return closed;
    }
    const data = copyBytes(bytes, start, end);
    return makeTransportMessage({
      timestamp_us: ts,
      txId: source,
      rxId: target,
      direction,
      data,
      frameCount: 1,
      frameIndices: [frameIndex],
      dlc: data.length,
      transportProtocol: "kline",
      messageKind: "payload",
    });
  }

  /** Closes, in insertion order, every pending message idle for more than its gap. */
  flushExpired(nowUs: number): readonly TransportMessage[] {
    if (this.pendingMulti.size === 0) return EMPTY;
    // Both gaps are 250 ms: nothing can have expired yet.
    const minGap = Math.min(KLineTpDecoder.multiFrameGapUs, KLineTpDecoder.responseBurstGapUs);
    if (nowUs - this.earliestSeenUs <= minGap) return EMPTY;
    let out: TransportMessage[] | undefined;
    let earliest = Infinity;
    for (const [key, pending] of this.pendingMulti) {
      const gap = pending.mode === "sid" ? KLineTpDecoder.multiFrameGapUs : KLineTpDecoder.responseBurstGapUs;
      if (nowUs - pending.lastSeen_us > gap) {
        this.pendingMulti.delete(key);
        (out ??= []).push(this.buildMessage(pending));
      } else if (!(pending.lastSeen_us >= earliest)) {
        earliest = pending.lastSeen_us;
      }
    }
    this.earliestSeenUs = earliest;
    return out ?? EMPTY;
  }

  flushAll(): readonly TransportMessage[] {
    if (this.pendingMulti.size === 0) return EMPTY;
    const out: TransportMessage[] = [];
    for (const pending of this.pendingMulti.values()) out.push(this.buildMessage(pending));
    this.pendingMulti.clear();
    this.earliestSeenUs = Infinity;
    return out;
  }

  /** Ends the pending message under `key`, if any, as a message. */
  private close(key: number, pending: KLinePendingMessage | undefined): TransportMessage | undefined {
    if (pending === undefined) return undefined;
    this.pendingMulti.delete(key);
    return this.buildMessage(pending);
  }

  private buildMessage(pending: KLinePendingMessage): TransportMessage {
    // The payload grew frame by frame in a list (a counter byte may still be dropped from it).
    const data = Uint8Array.from(pending.data);
    return makeTransportMessage({
      timestamp_us: pending.timestamp_us,
      txId: pending.source,
      rxId: pending.target,
      direction: pending.direction,
      data,
      frameCount: pending.frameCount,
      frameIndices: pending.frameIndices,
      dlc: data.length,
      transportProtocol: "kline",
      messageKind: "payload",
    });
  }
}
