// One decoder per transport protocol; each frame goes to the decoder of the
// current addressing mode. Switching modes keeps every decoder's state.

import { CcpXcpDecoder } from "./ccpxcp";
import { IsoTpDecoder } from "./isotp";
import { J1939TpDecoder } from "./j1939";
import { KLineTpDecoder } from "./kline";
import { Tp20Decoder } from "./tp20";
import { RowRecord, type AddressingMode, type DecoderFrame, type FrameRows, type TransportMessage } from "./types";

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
   * `processFrame` for row `r` of typed columns (the frame store's, a log
   * reader's). ISO-TP and J1939 read the row in place; the other decoders get
   * it as a record in one reused object with one reused byte array per
   * length, which they copy from as they do from any frame. Both entries give
   * the same messages.
   */
  processRow(rows: FrameRows, r: number): TransportMessage | undefined {
    switch (this.mode) {
      case "tp20":
      case "kline":
      case "ccp":
      case "xcp":
        return this.processFrame(this.rowRecord.fill(rows, r), rows.frameIndexBase + r);
      case "j1939":
        return this.j1939Decoder.processRow(rows, r);
      default:
        return this.isoTpDecoder.processRow(rows, r);
    }
  }

  /**
   * `processRow` over the rows of `rows` from `rows.from` to `rows.to`,
   * passing over K-Line rows, for the modes whose messages never expire (not
   * K-Line, whose rows each need `flushExpired` first). It stops after the
   * first row that completes a message, returns that message and leaves
   * `rows.from` at the next row; once all rows are read it returns undefined
   * (`rows.from` is then `rows.to`). So the caller sees each message before
   * the next row is decoded, as with `processRow`.
   */
  processRows(rows: FrameRows): TransportMessage | undefined {
    switch (this.mode) {
      case "tp20":
      case "kline":
      case "ccp":
      case "xcp":
      case "j1939":
        break;
      default:
        return this.isoTpDecoder.processRows(rows);
    }
    const { flags, klineFlags, to } = rows;
    for (let r = rows.from; r < to; r++) {
      if ((flags[r] & klineFlags) !== 0) continue;
      const m = this.processRow(rows, r);
      if (m !== undefined) {
        rows.from = r + 1;
        return m;
      }
    }
    rows.from = to;
    return undefined;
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
