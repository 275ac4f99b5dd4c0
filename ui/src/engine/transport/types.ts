// Shared records of the transport layer: the frame as the engine reads it and
// the reassembled message every decoder produces.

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
  data: number[];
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
  data: number[];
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

/**
 * A complete message with its keys in the order of `TransportMessage`, the
 * one order every decoder writes. Each shape is one object literal, so the
 * engine keeps every key of a message inside the object itself. The shapes are
 * the positional constructors below, which hot paths call directly (no
 * intermediate record per message).
 */
export function makeTransportMessage(f: TransportMessageFields): TransportMessage {
  const { timestamp_us, txId, direction, data, frameCount, frameIndices, dlc, transportProtocol, messageKind } = f;
  if ("j1939Meta" in f) {
    return j1939Message(
      timestamp_us,
      txId,
      direction,
      data,
      frameCount,
      frameIndices,
      dlc,
      transportProtocol,
      messageKind,
      f.j1939Meta,
    );
  }
  const { rxId, pairingType, extendedAddr, tp20Meta } = f;
  if (pairingType !== undefined) {
    return {
      timestamp_us,
      txId,
      rxId,
      pairingType,
      direction,
      data,
      frameCount,
      complete: true,
      frameIndices,
      dlc,
      transportProtocol,
      messageKind,
    };
  }
  if (extendedAddr !== undefined) {
    return addressedMessage(
      timestamp_us,
      txId,
      rxId,
      direction,
      data,
      frameCount,
      frameIndices,
      extendedAddr,
      dlc,
      transportProtocol,
      messageKind,
    );
  }
  if (tp20Meta !== undefined) {
    return tp20ControlMessage(
      timestamp_us,
      txId,
      rxId,
      direction,
      data,
      frameCount,
      frameIndices,
      dlc,
      transportProtocol,
      messageKind,
      tp20Meta,
    );
  }
  return pairableMessage(
    timestamp_us,
    txId,
    rxId,
    direction,
    data,
    frameCount,
    frameIndices,
    dlc,
    transportProtocol,
    messageKind,
  );
}

/** A message whose peer may be filled in later (`rxId` an own key, undefined while unknown). */
export function pairableMessage(
  timestamp_us: number,
  txId: number,
  rxId: number | undefined,
  direction: Direction,
  data: number[],
  frameCount: number,
  frameIndices: number[],
  dlc: number,
  transportProtocol: TransportProtocol,
  messageKind: MessageKind,
): TransportMessage {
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
    transportProtocol,
    messageKind,
  };
}

/** `pairableMessage` with the address byte of extended addressing. */
export function addressedMessage(
  timestamp_us: number,
  txId: number,
  rxId: number | undefined,
  direction: Direction,
  data: number[],
  frameCount: number,
  frameIndices: number[],
  extendedAddr: number,
  dlc: number,
  transportProtocol: TransportProtocol,
  messageKind: MessageKind,
): TransportMessage {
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
    transportProtocol,
    messageKind,
  };
}

/** `pairableMessage` with what a TP2.0 control frame was. */
export function tp20ControlMessage(
  timestamp_us: number,
  txId: number,
  rxId: number | undefined,
  direction: Direction,
  data: number[],
  frameCount: number,
  frameIndices: number[],
  dlc: number,
  transportProtocol: TransportProtocol,
  messageKind: MessageKind,
  tp20Meta: Tp20Meta,
): TransportMessage {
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
    transportProtocol,
    messageKind,
    tp20Meta,
  };
}

/** A J1939 message: no peer identifier, the metadata last. */
export function j1939Message(
  timestamp_us: number,
  txId: number,
  direction: Direction,
  data: number[],
  frameCount: number,
  frameIndices: number[],
  dlc: number,
  transportProtocol: TransportProtocol,
  messageKind: MessageKind,
  j1939Meta: Readonly<J1939Meta>,
): TransportMessage {
  return {
    timestamp_us,
    txId,
    direction,
    data,
    frameCount,
    complete: true,
    frameIndices,
    dlc,
    transportProtocol,
    messageKind,
    j1939Meta,
  };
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

  /** Row data `bytes[start, end)` as a record whose length code is their count. */
  fill(
    timestamp_us: number,
    id: number,
    isKline: boolean,
    bytes: ArrayLike<number>,
    start: number,
    end: number,
  ): DecoderFrame {
    const n = end > start ? end - start : 0;
    let data = this.arrays[n];
    if (data === undefined) {
      data = new Uint8Array(n);
      this.arrays[n] = data;
    }
    for (let k = 0; k < n; k++) data[k] = bytes[start + k];
    const f = this.record;
    f.timestamp_us = timestamp_us;
    f.id = id;
    f.is_kline = isKline;
    f.dlc = n;
    f.data = data;
    return f;
  }
}

/** Bytes [start, end) of a frame's data as an exact-size list (empty when end <= start). */
export function copyBytes(src: ArrayLike<number>, start: number, end: number): number[] {
  const n = end > start ? end - start : 0;
  const out = new Array<number>(n);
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
