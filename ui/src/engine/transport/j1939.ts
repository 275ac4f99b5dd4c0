// SAE J1939 on 29-bit identifiers: single frames, TP.CM connection management
// and reassembly of BAM and RTS/CTS transfers from TP.DT packets.

import {
  InPlaceDecoder,
  copyBytes,
  makeTransportMessage,
  type Direction,
  type FrameView,
  type J1939Meta,
  type J1939ViaTransport,
  type MessageKind,
  type TpKind,
  type TransportMessage,
} from "./types";

export const J1939_REQUEST_PGN = 0xea00;
export const J1939_TP_CM_PGN = 0xec00;
export const J1939_TP_DT_PGN = 0xeb00;

export const RTS = 0x10;
export const CTS = 0x11;
export const EOM_ACK = 0x13;
export const BAM = 0x20;
export const ABORT = 0xff;

/** An open transfer is dropped after this long without a packet. */
export const J1939_TRANSFER_IDLE_US = 5_000_000;

export interface J1939Id {
  canId: number;
  priority: number;
  dataPage: number;
  pduFormat: number;
  pduSpecific: number;
  sourceAddress: number;
  pgn: number;
  /** PDU1 formats (below 0xF0) only. */
  destinationAddress?: number;
}

/**
 * Whether a CAN identifier is none of J1939's: 11-bit identifiers, the
 * extended data page (bit 25), and PDU formats 0xDA/0xDB, which carry ISO-TP
 * with normal fixed addressing.
 */
function isNotJ1939Id(canId: number): boolean {
  if (canId <= 0x7ff || ((canId >>> 25) & 1) === 1) return true;
  const pduFormat = (canId >>> 16) & 0xff;
  return pduFormat === 0xda || pduFormat === 0xdb;
}

/** Splits a 29-bit J1939 identifier; none for an identifier that is not J1939's (`isNotJ1939Id`). */
export function parseJ1939Id(canId: number): J1939Id | undefined {
  if (isNotJ1939Id(canId)) return undefined;
  const dataPage = (canId >>> 24) & 1;
  const pduFormat = (canId >>> 16) & 0xff;
  const pduSpecific = (canId >>> 8) & 0xff;
  const id: J1939Id = {
    canId,
    priority: (canId >>> 26) & 0x07,
    dataPage,
    pduFormat,
    pduSpecific,
    sourceAddress: canId & 0xff,
    pgn: dataPage * 65536 + pduFormat * 256,
  };
  // PDU1 formats address a destination; in PDU2 formats the byte extends the group number.
  if (pduFormat < 0xf0) id.destinationAddress = pduSpecific;
  else id.pgn += pduSpecific;
  return id;
}

export function buildJ1939Id(
  priority: number,
  pgn: number,
  sourceAddress: number,
  destinationAddress?: number,
): number {
  const pduFormat = (pgn >>> 8) & 0xff;
  const pduSpecific = pduFormat < 0xf0 ? (destinationAddress ?? 255) & 0xff : pgn & 0xff;
  return (
    (priority & 0x07) * 0x4000000 +
    ((pgn >>> 16) & 1) * 0x1000000 +
    pduFormat * 0x10000 +
    pduSpecific * 0x100 +
    (sourceAddress & 0xff)
  );
}

export function readUint24Le(bytes: ArrayLike<number>, offset: number): number {
  const b0 = offset < bytes.length ? bytes[offset] : 0;
  const b1 = offset + 1 < bytes.length ? bytes[offset + 1] : 0;
  const b2 = offset + 2 < bytes.length ? bytes[offset + 2] : 0;
  return b0 + b1 * 256 + b2 * 65536;
}

/** Key of an open transfer: source, destination (255 when absent) and target PGN in hex. */
export function j1939TransferKey(
  sourceAddress: number,
  destinationAddress: number | undefined,
  targetPgn: number,
): string {
  return `${sourceAddress}-${destinationAddress ?? 255}-${targetPgn.toString(16)}`;
}

const NO_BYTES = new Uint8Array(0);

// A bus carries a few hundred identifiers; hostile input cannot grow the cache past this.
const META_CACHE_LIMIT = 4096;

export interface J1939Transfer {
  key: string;
  startedAtUs: number;
  lastActivityUs: number;
  priority: number;
  sourceAddress: number;
  destinationAddress: number;
  targetPgn: number;
  totalBytes: number;
  totalPackets: number;
  viaTransport: J1939ViaTransport;
  /** Room for the announced packets' bytes, made at the first data packet taken; the first `received` collected. */
  data: Uint8Array;
  received: number;
  nextSequenceNumber: number;
  frameIndices: number[];
}

function tpKindOf(control: number): TpKind | undefined {
  switch (control) {
    case RTS:
      return "cm_rts";
    case CTS:
      return "cm_cts";
    case EOM_ACK:
      return "cm_eom_ack";
    case BAM:
      return "cm_bam";
    case ABORT:
      return "cm_abort";
    default:
      return undefined;
  }
}

export class J1939TpDecoder extends InPlaceDecoder {
  readonly transfers = new Map<string, J1939Transfer>();
  // No open transfer was active before this time, so nothing can be idle for
  // 5 s until then plus 5 s; spares the scan on almost every frame.
  private earliestActivityUs = Infinity;
  private readonly singleFrameMeta = new Map<number, J1939Meta>();

  reset(): void {
    this.transfers.clear();
    this.earliestActivityUs = Infinity;
    this.singleFrameMeta.clear();
  }

  /** Identifiers that parseJ1939Id refuses, tested without building its record. */
  protected passesOver(id: number): boolean {
    return isNotJ1939Id(id);
  }

  protected decode(v: FrameView): TransportMessage | undefined {
    const id = v.id;
    const pduFormat = (id >>> 16) & 0xff;
    const priority = (id >>> 26) & 0x07;
    const dataPage = (id >>> 24) & 1;
    const pduSpecific = (id >>> 8) & 0xff;
    const sourceAddress = id & 0xff;
    const pdu1 = pduFormat < 0xf0;
    const pgn = dataPage * 65536 + pduFormat * 256 + (pdu1 ? 0 : pduSpecific);
    const destinationAddress = pdu1 ? pduSpecific : undefined;

    const now = v.timestamp_us;
    if (this.transfers.size > 0 && !(now - this.earliestActivityUs < J1939_TRANSFER_IDLE_US)) this.dropIdle(now);

    if (pgn === J1939_TP_CM_PGN) return this.processConnectionManagement(v, priority, sourceAddress, pduSpecific);
    if (pgn === J1939_TP_DT_PGN) return this.processDataTransfer(v, sourceAddress, pduSpecific);
    // Single frames of one identifier share one frozen metadata record: it is a
    // function of the identifier, and broadcast traffic repeats identifiers.
    let meta = this.singleFrameMeta.get(id);
    if (meta === undefined) {
      meta = Object.freeze(
        destinationAddress === undefined
          ? { pgn, priority, sourceAddress }
          : { pgn, priority, sourceAddress, destinationAddress },
      );
      if (this.singleFrameMeta.size >= META_CACHE_LIMIT) this.singleFrameMeta.clear();
      this.singleFrameMeta.set(id, meta);
    }
    return frameMessage(v, pgn === J1939_REQUEST_PGN ? "request" : "response", "payload", meta);
  }

  private dropIdle(now: number): void {
    let earliest = Infinity;
    for (const transfer of this.transfers.values()) {
      if (now - transfer.lastActivityUs >= J1939_TRANSFER_IDLE_US) this.transfers.delete(transfer.key);
      else if (!(transfer.lastActivityUs >= earliest)) earliest = transfer.lastActivityUs;
    }
    this.earliestActivityUs = earliest;
  }

  private noteActivity(timeUs: number): void {
    if (!(timeUs >= this.earliestActivityUs)) this.earliestActivityUs = timeUs;
  }

  /** A TP.CM frame (PDU1: it always has a destination). */
  private processConnectionManagement(
    v: FrameView,
    priority: number,
    sourceAddress: number,
    destinationAddress: number,
  ): TransportMessage {
    const { timestamp_us: now, bytes, at, len } = v;
    // The numeric fields are read from the same positions whatever the control byte.
    const control = len > 0 ? bytes[at] : 0;
    const totalBytes = (len > 1 ? bytes[at + 1] : 0) + (len > 2 ? bytes[at + 2] : 0) * 256;
    const totalPackets = len > 3 ? bytes[at + 3] : 0;
    const targetPgn =
      (len > 5 ? bytes[at + 5] : 0) + (len > 6 ? bytes[at + 6] : 0) * 256 + (len > 7 ? bytes[at + 7] : 0) * 65536;
    if (control === BAM || control === RTS) {
      const key = j1939TransferKey(sourceAddress, destinationAddress, targetPgn);
      // A new announcement replaces the old transfer and counts as started now.
      this.transfers.delete(key);
      this.transfers.set(key, {
        key,
        startedAtUs: now,
        lastActivityUs: now,
        priority,
        sourceAddress,
        destinationAddress,
        targetPgn,
        totalBytes,
        totalPackets,
        viaTransport: control === BAM ? "bam" : "rts_cts",
        data: NO_BYTES,
        received: 0,
        nextSequenceNumber: 1,
        frameIndices: [v.frameIndex],
      });
      this.noteActivity(now);
    }
    const tpKind = tpKindOf(control);
    const pgn = J1939_TP_CM_PGN;
    const meta: J1939Meta =
      tpKind === undefined
        ? { pgn, priority, sourceAddress, destinationAddress, totalBytes, totalPackets, targetPgn }
        : { pgn, priority, sourceAddress, destinationAddress, tpKind, totalBytes, totalPackets, targetPgn };
    return frameMessage(v, control === RTS ? "request" : "response", "transport", meta);
  }

  /** The most recently started open transfer between two addresses; the first opened wins a tie. */
  private findTransfer(sourceAddress: number, destinationAddress: number): J1939Transfer | undefined {
    let best: J1939Transfer | undefined;
    for (const transfer of this.transfers.values()) {
      if (transfer.sourceAddress !== sourceAddress || transfer.destinationAddress !== destinationAddress) continue;
      if (best === undefined || transfer.startedAtUs > best.startedAtUs) best = transfer;
    }
    return best;
  }

  private processDataTransfer(
    v: FrameView,
    sourceAddress: number,
    destinationAddress: number,
  ): TransportMessage | undefined {
    const { timestamp_us: now, bytes, at, len } = v;
    const transfer = this.findTransfer(sourceAddress, destinationAddress);
    if (transfer === undefined) return undefined;
    transfer.lastActivityUs = now;
    this.noteActivity(now);
    transfer.frameIndices.push(v.frameIndex);
    const sequence = len > 0 ? bytes[at] : -1;
    if (sequence === transfer.nextSequenceNumber) {
      // At most 7 bytes from each of the announced packets (a transfer that
      // announces none still completes with its first packet).
      if (transfer.data.length === 0) transfer.data = new Uint8Array(7 * Math.max(1, transfer.totalPackets));
      const end = len < 8 ? len : 8;
      for (let i = 1; i < end; i++) transfer.data[transfer.received++] = bytes[at + i];
      transfer.nextSequenceNumber++;
    }
    if (transfer.nextSequenceNumber - 1 < transfer.totalPackets) return undefined;

    this.transfers.delete(transfer.key);
    // Cut to the announced size, in an exact-size copy.
    const payload = transfer.data.slice(0, Math.min(transfer.received, transfer.totalBytes));
    return makeTransportMessage({
      timestamp_us: now,
      txId: buildJ1939Id(transfer.priority, transfer.targetPgn, transfer.sourceAddress, transfer.destinationAddress),
      direction: transferDirection(transfer),
      data: payload,
      frameCount: transfer.totalPackets,
      frameIndices: transfer.frameIndices,
      dlc: payload.length < 8 ? payload.length : 8,
      transportProtocol: "j1939",
      messageKind: "payload",
      j1939Meta: transferMeta(transfer, sequence < 0 ? 0 : sequence),
    });
  }
}

/** A message of the one frame `v`, its data copied. */
function frameMessage(
  v: FrameView,
  direction: Direction,
  messageKind: MessageKind,
  j1939Meta: Readonly<J1939Meta>,
): TransportMessage {
  return makeTransportMessage({
    timestamp_us: v.timestamp_us,
    txId: v.id,
    direction,
    data: copyBytes(v.bytes, v.at, v.at + v.len),
    frameCount: 1,
    frameIndices: [v.frameIndex],
    dlc: v.dlc,
    transportProtocol: "j1939",
    messageKind,
    j1939Meta,
  });
}

// The metadata of a reassembled transfer describes the identifier built for it,
// but is taken from the transfer's own fields: the built identifier may be one
// that parseJ1939Id refuses (PDU format 0xDA/0xDB, or a value of 0x7FF or less),
// and the message must still carry complete metadata.
function transferPgn(transfer: J1939Transfer): number {
  const pduFormat = (transfer.targetPgn >>> 8) & 0xff;
  const dataPage = (transfer.targetPgn >>> 16) & 1;
  return dataPage * 65536 + pduFormat * 256 + (pduFormat < 0xf0 ? 0 : transfer.targetPgn & 0xff);
}

function transferDirection(transfer: J1939Transfer): Direction {
  return transferPgn(transfer) === J1939_REQUEST_PGN ? "request" : "response";
}

function transferMeta(transfer: J1939Transfer, sequenceNumber: number): J1939Meta {
  const pgn = transferPgn(transfer);
  const priority = transfer.priority & 0x07;
  const sourceAddress = transfer.sourceAddress;
  const rest = {
    tpKind: "payload" as const,
    totalBytes: transfer.totalBytes,
    totalPackets: transfer.totalPackets,
    targetPgn: transfer.targetPgn,
    viaTransport: transfer.viaTransport,
    sequenceNumber,
  };
  if (((transfer.targetPgn >>> 8) & 0xff) < 0xf0) {
    return { pgn, priority, sourceAddress, destinationAddress: transfer.destinationAddress, ...rest };
  }
  return { pgn, priority, sourceAddress, ...rest };
}
