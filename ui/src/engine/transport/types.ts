// Shared records of the transport layer: the frame as the engine reads it and
// the reassembled message every decoder produces.

import { RowOffsets } from "./rowOffsets";

/**
 * One CAN, CAN FD or K-Line frame as the interface holds it. Booleans that are
 * absent count as false (frames the interface builds itself carry only some of
 * them). `timestamp_us` is a double; microsecond wall-clock times stay exact
 * below 2^53.
 */
export interface CanFrame {
  timestamp_us: number;
  id: number;
  extended?: boolean;
  is_fd?: boolean;
  is_kline?: boolean;
  bitrate_switch?: boolean;
  error_state_indicator?: boolean;
  /** Number of data bytes (0-255), not the 4-bit CAN length code. */
  dlc: number;
  data: number[];
}

/**
 * The part of a frame the decoders read. A `CanFrame` satisfies it; so does a
 * reusable view over a typed-array store (data as a `Uint8Array`).
 */
export interface DecoderFrame {
  timestamp_us: number;
  id: number;
  is_kline?: boolean;
  dlc: number;
  data: ArrayLike<number>;
}

export type Direction = "request" | "response";

export type TransportProtocol = "isotp" | "isotp-cea" | "tp20" | "kline" | "j1939" | "ccp" | "xcp";

export type MessageKind = "payload" | "transport";

export type PairingType = "functional";

/** Decoder selection, kept in the filter state as `isotpAddressing`. */
export type AddressingMode = "normal" | "extended" | "tp20" | "kline" | "ccp" | "xcp" | "j1939";

export type Tp20MetaKind =
  | "channel_setup"
  | "channel_ack"
  | "channel_reject"
  | "connection_setup"
  | "connection_ack"
  | "connection_test"
  | "break"
  | "disconnect";

export interface Tp20Meta {
  kind: Tp20MetaKind;
}

export type TpKind = "cm_rts" | "cm_cts" | "cm_eom_ack" | "cm_bam" | "cm_abort" | "payload";

export type J1939ViaTransport = "bam" | "rts_cts";

export interface J1939Meta {
  pgn: number;
  priority: number;
  sourceAddress: number;
  /** PDU1 groups only. */
  destinationAddress?: number;
  /** TP.CM messages (known control bytes) and reassembled transfers. */
  tpKind?: TpKind;
  totalBytes?: number;
  totalPackets?: number;
  targetPgn?: number;
  /** Reassembled transfers only. */
  viaTransport?: J1939ViaTransport;
  sequenceNumber?: number;
}

/**
 * A reassembled transport-layer message. Messages are shared, mutable objects:
 * a decoder may set the `rxId` of a request it already returned once the
 * response is paired, so stores must keep references, never copies.
 *
 * Keys are created in this order. Decoders whose messages can be paired later
 * create `rxId` as an own property holding `undefined` while the peer is
 * unknown, so filling it in keeps the key order (JSON output omits it while it
 * is undefined).
 */
export interface TransportMessage {
  timestamp_us: number;
  txId: number;
  rxId?: number;
  pairingType?: PairingType;
  direction: Direction;
  /** The payload, in a byte array of its own or a view of a larger one: readers never write to it. */
  data: Uint8Array;
  frameCount: number;
  complete: boolean;
  frameIndices: number[];
  extendedAddr?: number;
  dlc: number;
  /** Missing on messages of the native capture analysis; read as "isotp". */
  transportProtocol?: TransportProtocol;
  /** Missing means payload. */
  messageKind?: MessageKind;
  tp20Meta?: Tp20Meta;
  /** Read-only: single frames of one identifier share one frozen record. */
  j1939Meta?: Readonly<J1939Meta>;
}

interface MessageBase {
  timestamp_us: number;
  txId: number;
  direction: Direction;
  data: Uint8Array;
  frameCount: number;
  frameIndices: number[];
  dlc: number;
  transportProtocol: TransportProtocol;
  messageKind: MessageKind;
}

/**
 * What a decoder knows of a complete message; `makeTransportMessage` lays it
 * out. Messages that can be paired later carry `rxId` (undefined while the
 * peer is unknown) and at most one of `pairingType`, `extendedAddr` and
 * `tp20Meta`; J1939 messages carry `j1939Meta` and no `rxId`.
 */
export type TransportMessageFields =
  | (MessageBase & { rxId: number | undefined; pairingType?: PairingType; extendedAddr?: number; tp20Meta?: Tp20Meta })
  | (MessageBase & { j1939Meta: Readonly<J1939Meta> });

type PairableFields = MessageBase & { rxId: number | undefined };

/**
 * A complete message with its keys in the order of `TransportMessage`, the
 * one order every decoder writes. Each shape is one object literal, so the
 * engine keeps every key of a message inside the object itself. The shapes are
 * small functions of their own and this one only picks among them, so that an
 * engine inlines the call and drops the record a caller writes in place: no
 * record is left per message.
 */
export function makeTransportMessage(f: TransportMessageFields): TransportMessage {
  // Plain reads of the record (no `in` operator), which an engine can follow into an inlined call.
  const j1939Meta = (f as { j1939Meta?: Readonly<J1939Meta> }).j1939Meta;
  if (j1939Meta !== undefined) return j1939Message(f, j1939Meta);
  const p = f as PairableFields & { pairingType?: PairingType; extendedAddr?: number; tp20Meta?: Tp20Meta };
  if (p.pairingType !== undefined) return functionalMessage(p, p.pairingType);
  if (p.extendedAddr !== undefined) return addressedMessage(p, p.extendedAddr);
  if (p.tp20Meta !== undefined) return tp20ControlMessage(p, p.tp20Meta);
  return pairableMessage(p);
}

/** A J1939 message: no peer identifier, the metadata last. */
function j1939Message(f: MessageBase, j1939Meta: Readonly<J1939Meta>): TransportMessage {
  return {
    timestamp_us: f.timestamp_us,
    txId: f.txId,
    direction: f.direction,
    data: f.data,
    frameCount: f.frameCount,
    complete: true,
    frameIndices: f.frameIndices,
    dlc: f.dlc,
    transportProtocol: f.transportProtocol,
    messageKind: f.messageKind,
    j1939Meta,
  };
}

/** A message to a functional address; rxId is always an own key so that pairing can fill it without moving it. */
function functionalMessage(f: PairableFields, pairingType: PairingType): TransportMessage {
  return {
    timestamp_us: f.timestamp_us,
    txId: f.txId,
    rxId: f.rxId,
    pairingType,
    direction: f.direction,
    data: f.data,
    frameCount: f.frameCount,
    complete: true,
    frameIndices: f.frameIndices,
    dlc: f.dlc,
    transportProtocol: f.transportProtocol,
    messageKind: f.messageKind,
  };
}

/** A message with the address byte of extended addressing. */
function addressedMessage(f: PairableFields, extendedAddr: number): TransportMessage {
  return {
    timestamp_us: f.timestamp_us,
    txId: f.txId,
    rxId: f.rxId,
    direction: f.direction,
    data: f.data,
    frameCount: f.frameCount,
    complete: true,
    frameIndices: f.frameIndices,
    extendedAddr,
    dlc: f.dlc,
    transportProtocol: f.transportProtocol,
    messageKind: f.messageKind,
  };
}

/** A message with what a TP2.0 control frame was. */
function tp20ControlMessage(f: PairableFields, tp20Meta: Tp20Meta): TransportMessage {
  return {
    timestamp_us: f.timestamp_us,
    txId: f.txId,
    rxId: f.rxId,
    direction: f.direction,
    data: f.data,
    frameCount: f.frameCount,
    complete: true,
    frameIndices: f.frameIndices,
    dlc: f.dlc,
    transportProtocol: f.transportProtocol,
    messageKind: f.messageKind,
    tp20Meta,
  };
}

/** A message whose peer may be filled in later (`rxId` an own key, undefined while unknown). */
function pairableMessage(f: PairableFields): TransportMessage {
  return {
    timestamp_us: f.timestamp_us,
    txId: f.txId,
    rxId: f.rxId,
    direction: f.direction,
    data: f.data,
    frameCount: f.frameCount,
    complete: true,
    frameIndices: f.frameIndices,
    dlc: f.dlc,
    transportProtocol: f.transportProtocol,
    messageKind: f.messageKind,
  };
}

/**
 * Rows of typed columns (a frame store's chunk, a log reader's columns) as
 * the decoders read them in place: row r has the time `timestamps[r]`, the
 * identifier `ids[r]` and the data `bytes[offsets.at(r), offsets.at(r + 1))`
 * (its length code is their count); it is a K-Line frame when `flags[r]`
 * shares a bit with `klineFlags`, and it is frame `frameIndexBase + r`.
 * `processRows` reads rows [from, to). A caller keeps one record and points it
 * at the rows of each call: decoding allocates nothing per row.
 */
export class FrameRows {
  timestamps: Float64Array = new Float64Array(0);
  ids: Uint32Array = new Uint32Array(0);
  flags: Uint8Array = new Uint8Array(0);
  bytes: Uint8Array = new Uint8Array(0);
  offsets: RowOffsets = RowOffsets.forRows(0);
  klineFlags = 0;
  frameIndexBase = 0;
  from = 0;
  to = 0;

  /** Points the record at the columns of `c` (rows, range and frame index unchanged). */
  setColumns(c: {
    timestamps: Float64Array;
    ids: Uint32Array;
    flags: Uint8Array;
    bytes: Uint8Array;
    offsets: RowOffsets;
  }): this {
    this.timestamps = c.timestamps;
    this.ids = c.ids;
    this.flags = c.flags;
    this.bytes = c.bytes;
    this.offsets = c.offsets;
    return this;
  }
}

const NO_BYTES: readonly number[] = Object.freeze([]);

/**
 * The frame a decoder is reading: `len` bytes of `bytes` from `at` (a frame
 * record's own list, or a row of typed columns read in place), its time,
 * identifier, length code and index. A decoder keeps one and refills it for
 * each frame, so reading a frame allocates nothing; it is valid only until the
 * next frame, and whatever is kept of it is copied.
 */
export class FrameView {
  timestamp_us = 0;
  id = 0;
  dlc = 0;
  bytes: ArrayLike<number> = NO_BYTES;
  at = 0;
  len = 0;
  frameIndex = 0;

  /** Points the view at `frame`, frame `frameIndex`. */
  ofFrame(frame: DecoderFrame, frameIndex: number): this {
    const data = frame.data;
    this.timestamp_us = frame.timestamp_us;
    this.id = frame.id;
    this.dlc = frame.dlc;
    this.bytes = data;
    this.at = 0;
    this.len = data.length;
    this.frameIndex = frameIndex;
    return this;
  }

  /** Points the view at row `r` of `rows`, whose data are the bytes [at, end); its length code is their count. */
  ofRow(rows: FrameRows, r: number, at: number, end: number): this {
    const len = end > at ? end - at : 0;
    this.timestamp_us = rows.timestamps[r];
    this.id = rows.ids[r];
    this.dlc = len;
    this.bytes = rows.bytes;
    this.at = at;
    this.len = len;
    this.frameIndex = rows.frameIndexBase + r;
    return this;
  }
}

/**
 * A decoder that reads a frame's bytes where they lie, in a frame record's
 * list or in a row of typed columns: both entries give the same messages.
 */
export abstract class InPlaceDecoder {
  /** The frame being decoded; `decode` reads it, and it is refilled for the next frame. */
  protected readonly view = new FrameView();

  processFrame(frame: DecoderFrame, frameIndex: number): TransportMessage | undefined {
    const data = frame.data;
    if (this.passesOver(frame.id, data, 0, data.length)) return undefined;
    return this.decode(this.view.ofFrame(frame, frameIndex));
  }

  /** The same for row `r` of typed columns, read in place; its length code is its data's count. */
  processRow(rows: FrameRows, r: number): TransportMessage | undefined {
    const at = rows.offsets.at(r);
    const end = rows.offsets.at(r + 1);
    if (this.passesOver(rows.ids[r], rows.bytes, at, end)) return undefined;
    return this.decode(this.view.ofRow(rows, r, at, end));
  }

  /**
   * Whether a frame of identifier `id`, its data the bytes [at, end) of
   * `bytes`, is none of this decoder's and changes nothing: most frames of a
   * bus are such, and they cost this test, not the filling of the view.
   */
  protected abstract passesOver(id: number, bytes: ArrayLike<number>, at: number, end: number): boolean;

  /** One frame that `passesOver` let through: `v`, valid only during the call. */
  protected abstract decode(v: FrameView): TransportMessage | undefined;
}

/**
 * Hands rows of typed columns to code that reads frame records: one reused
 * record, one reused byte array per length. A record is valid until the next
 * `fill`; readers copy what they keep, as from any frame.
 */
export class RowRecord {
  private readonly arrays: Uint8Array[] = [];
  private readonly record: DecoderFrame & { is_kline: boolean; data: Uint8Array } = {
    timestamp_us: 0,
    id: 0,
    is_kline: false,
    dlc: 0,
    data: new Uint8Array(0),
  };

  /** Row `r` of `rows` as a record whose length code is its data's count. */
  fill(rows: FrameRows, r: number): DecoderFrame {
    const start = rows.offsets.at(r);
    const end = rows.offsets.at(r + 1);
    const bytes = rows.bytes;
    const n = end > start ? end - start : 0;
    let data = this.arrays[n];
    if (data === undefined) {
      data = new Uint8Array(n);
      this.arrays[n] = data;
    }
    for (let k = 0; k < n; k++) data[k] = bytes[start + k];
    const f = this.record;
    f.timestamp_us = rows.timestamps[r];
    f.id = rows.ids[r];
    f.is_kline = (rows.flags[r] & rows.klineFlags) !== 0;
    f.dlc = n;
    f.data = data;
    return f;
  }
}

/**
 * A message of one whole frame (its data copied) that can be paired later,
 * with the TP2.0 control kind where it is one.
 */
export function wholeFrameMessage(
  frame: DecoderFrame,
  frameIndex: number,
  direction: Direction,
  rxId: number | undefined,
  transportProtocol: TransportProtocol,
  messageKind: MessageKind,
  tp20Meta?: Tp20Meta,
): TransportMessage {
  const data = copyBytes(frame.data, 0, frame.data.length);
  return makeTransportMessage({
    timestamp_us: frame.timestamp_us,
    txId: frame.id,
    rxId,
    direction,
    data,
    frameCount: 1,
    frameIndices: [frameIndex],
    dlc: frame.dlc,
    transportProtocol,
    messageKind,
    tp20Meta,
  });
}

/** Bytes [start, end) of a frame's data in an exact-size byte array (empty when end <= start). */
export function copyBytes(src: ArrayLike<number>, start: number, end: number): Uint8Array {
  const n = end > start ? end - start : 0;
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = src[start + i];
  return out;
}

/** Diagnostic request service identifiers (UDS, KWP2000, OBD-II). */
export function isRequestSid(sid: number): boolean {
  return (sid >= 0x01 && sid <= 0x0a) || (sid >= 0x10 && sid <= 0x3e) || (sid >= 0x83 && sid <= 0x87);
}

/** Positive responses (request + 0x40) and the negative response 0x7F. */
export function isResponseSid(sid: number): boolean {
  return (sid >= 0x41 && sid <= 0x7f) || (sid >= 0xc0 && sid <= 0xff);
}

/** Negative response with code 0x78 (request received, response pending). */
export function isResponsePendingNrc(data: ArrayLike<number>): boolean {
  return data.length >= 3 && data[0] === 0x7f && data[2] === 0x78;
}
