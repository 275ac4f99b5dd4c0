// One decoder per transport protocol; each frame goes to the decoder of the
// current addressing mode. Switching modes keeps every decoder's state.

import { CcpXcpDecoder } from "./ccpxcp";
import { IsoTpDecoder } from "./isotp";
import { J1939TpDecoder } from "./j1939";
import { KLineTpDecoder } from "./kline";
import { Tp20Decoder } from "./tp20";
import { RowRecord, type AddressingMode, type DecoderFrame, type TransportMessage } from "./types";

const EMPTY: readonly TransportMessage[] = Object.freeze([]);

export class TransportDecoderManager {
  readonly isoTpDecoder = new IsoTpDecoder();
  readonly tp20Decoder = new Tp20Decoder();
  readonly klineDecoder = new KLineTpDecoder();
  readonly ccpDecoder = new CcpXcpDecoder("ccp");
  readonly xcpDecoder = new CcpXcpDecoder("xcp");
  readonly j1939Decoder = new J1939TpDecoder();
  mode: AddressingMode = "normal";
  private readonly rowRecord = new RowRecord();
  /** The message of the row `processRows` stopped after. */
  rowMessage: TransportMessage | undefined = undefined;

  reset(): void {
    this.isoTpDecoder.reset();
    this.tp20Decoder.reset();
    this.klineDecoder.reset();
    this.ccpDecoder.reset();
    this.xcpDecoder.reset();
    this.j1939Decoder.reset();
  }

  /** Any mode that is not one of the dedicated decoders' is an ISO-TP addressing mode. */
  setAddressingMode(mode: AddressingMode): void {
    this.mode = mode;
    switch (mode) {
      case "tp20":
      case "kline":
      case "ccp":
      case "xcp":
      case "j1939":
        return;
      default:
        this.isoTpDecoder.setAddressingMode(mode);
    }
  }

  processFrame(frame: DecoderFrame, frameIndex: number): TransportMessage | undefined {
    switch (this.mode) {
      case "tp20":
        return this.tp20Decoder.processFrame(frame, frameIndex);
      case "kline":
        return this.klineDecoder.processFrame(frame, frameIndex);
      case "ccp":
        return this.ccpDecoder.processFrame(frame, frameIndex);
      case "xcp":
        return this.xcpDecoder.processFrame(frame, frameIndex);
      case "j1939":
        return this.j1939Decoder.processFrame(frame, frameIndex);
      default:
        return this.isoTpDecoder.processFrame(frame, frameIndex);
    }
  }

  /**
   * `processFrame` for a row of typed columns (the frame store's, a log
   * reader's): its data are `bytes[start, end)`, its length code their count.
   * ISO-TP and J1939 read the row in place; the other decoders get it as a record in
   * one reused object with one reused byte array per length, which they copy
   * from as they do from any frame. Both entries give the same messages.
   */
  processRow(
    timestamp_us: number,
    id: number,
    isKline: boolean,
    bytes: Uint8Array,
    start: number,
    end: number,
    frameIndex: number,
  ): TransportMessage | undefined {
    switch (this.mode) {
      case "tp20":
      case "kline":
      case "ccp":
      case "xcp":
        return this.processFrame(this.rowRecord.fill(timestamp_us, id, isKline, bytes, start, end), frameIndex);
      case "j1939":
        return this.j1939Decoder.processRow(timestamp_us, id, bytes, start, end, frameIndex);
      default:
        return this.isoTpDecoder.processRow(timestamp_us, id, bytes, start, end, frameIndex);
    }
  }

  /**
   * `processRow` over rows [from, to) of typed columns (a store chunk), for
   * the modes whose messages never expire (not K-Line, whose rows each need
   * `flushExpired` first): row r has the time `timestamps[r]`, the identifier
   * `ids[r]`, the data `bytes[dataOffsets[r], dataOffsets[r + 1])` and the
   * frame index `firstIndex + r - from`; rows whose `flags[r]` share a bit
   * with `skipFlags` are passed over, the others read as CAN frames. It stops after the first row that
   * completes a message, which it leaves in `rowMessage`, and returns the row
   * to go on from (`to` once all are read, `rowMessage` then undefined), so
   * that the caller sees each message before the next row is decoded, as
   * with `processRow`.
   */
  processRows(
    timestamps: Float64Array,
    ids: Uint32Array,
    flags: Uint8Array,
    skipFlags: number,
    bytes: Uint8Array,
    dataOffsets: Uint32Array,
    from: number,
    to: number,
    firstIndex: number,
  ): number {
    switch (this.mode) {
      case "tp20":
      case "kline":
      case "ccp":
      case "xcp":
      case "j1939":
        break;
      default: {
        const isoTp = this.isoTpDecoder;
        const next = isoTp.processRows(timestamps, ids, flags, skipFlags, bytes, dataOffsets, from, to, firstIndex);
        this.rowMessage = isoTp.rowMessage;
        return next;
      }
    }
    for (let r = from; r < to; r++) {
      if ((flags[r] & skipFlags) !== 0) continue;
      const m = this.processRow(
        timestamps[r],
        ids[r],
        false,
        bytes,
        dataOffsets[r],
        dataOffsets[r + 1],
        firstIndex + (r - from),
      );
      if (m !== undefined) {
        this.rowMessage = m;
        return r + 1;
      }
    }
    this.rowMessage = undefined;
    return to;
  }

  /** Closes K-Line messages idle past their gap; nothing times out in the other modes. */
  flushExpired(nowUs: number): readonly TransportMessage[] {
    return this.mode === "kline" ? this.klineDecoder.flushExpired(nowUs) : EMPTY;
  }

  /** Closes every pending K-Line message at the end of a pass; empty in the other modes. */
  flushPending(): readonly TransportMessage[] {
    return this.mode === "kline" ? this.klineDecoder.flushAll() : EMPTY;
  }

  isKlineMode(): boolean {
    return this.mode === "kline";
  }
}
