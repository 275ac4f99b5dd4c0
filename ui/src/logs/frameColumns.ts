// Frames in typed columns: what a reader fills when the caller keeps millions
// of frames. A frame object with its byte array costs about 200 bytes and most
// of a reader's time (allocation and garbage collection); a row here costs
// 15.25 bytes plus the data bytes, and nothing is allocated per frame.

import { RowOffsets, type CanFrame, type DecoderFrame } from "../engine";

export const FRAME_EXTENDED = 1;
export const FRAME_FD = 2;
export const FRAME_BRS = 4;
export const FRAME_ESI = 8;
export const FRAME_KLINE = 16;

/** Flag bits of a frame record. */
export function frameFlags(f: CanFrame): number {
  return (
    (f.extended ? FRAME_EXTENDED : 0) |
    (f.is_fd ? FRAME_FD : 0) |
    (f.bitrate_switch ? FRAME_BRS : 0) |
    (f.error_state_indicator ? FRAME_ESI : 0) |
    (f.is_kline ? FRAME_KLINE : 0)
  );
}

/** Frames in columns as a batch brings them: the data bytes of all rows one after another. */
export interface RowColumns {
  timestamps: Float64Array;
  ids: Uint32Array;
  flags: Uint8Array;
  lengths: Uint8Array;
  data: Uint8Array;
}

/**
 * A growing table of frames: time, identifier, flags and data (all data bytes
 * in one buffer, row i at [offsets.at(i), offsets.at(i + 1))).
 *
 * Writers append data bytes with `reserveBytes` + direct writes into `bytes`
 * at `byteLength`, then `commit` the row; `push` appends a frame record.
 */
export class FrameColumns {
  length = 0;
  timestamps: Float64Array;
  ids: Uint32Array;
  flags: Uint8Array;
  offsets: RowOffsets;
  bytes: Uint8Array;
  byteLength = 0;
  // Reused by `decoderFrameAt`: one array per payload length, so handing a row
  // to a decoder allocates nothing (the decoders copy what they keep).
  private readonly scratch: Uint8Array[] = [];
  private decoderView: (DecoderFrame & { extended: boolean; data: Uint8Array }) | undefined;

  constructor(rows = 1024, bytes = rows * 8) {
    const r = Math.max(1, rows);
    this.timestamps = new Float64Array(r);
    this.ids = new Uint32Array(r);
    this.flags = new Uint8Array(r);
    this.offsets = RowOffsets.forRows(r);
    this.bytes = new Uint8Array(Math.max(16, bytes));
  }

  /** Makes room for `n` more data bytes after `byteLength`; returns `bytes`. */
  reserveBytes(n: number): Uint8Array {
    const need = this.byteLength + n;
    if (need > this.bytes.length) this.growBytes(Math.max(need, this.bytes.length * 2));
    return this.bytes;
  }

  private growBytes(capacity: number): void {
    const grown = new Uint8Array(capacity);
    grown.set(this.bytes.subarray(0, this.byteLength));
    this.bytes = grown;
  }

  /** Ends a row whose `dataLength` bytes were written at the previous `byteLength`. */
  commit(timestamp_us: number, id: number, flags: number, dataLength: number): void {
    if (this.length === this.ids.length) this.growRows();
    const i = this.length++;
    this.timestamps[i] = timestamp_us;
    this.ids[i] = id;
    this.flags[i] = flags;
    this.byteLength += dataLength;
    this.offsets.set(i + 1, this.byteLength);
  }

  /** Appends a row whose data are `length` bytes of `source` from `start`. */
  pushRow(timestamp_us: number, id: number, flags: number, source: Uint8Array, start: number, length: number): void {
    const bytes = this.reserveBytes(length);
    bytes.set(source.subarray(start, start + length), this.byteLength);
    this.commit(timestamp_us, id, flags, length);
  }

  /**
   * Appends rows [from, to) of a batch given in columns: row i has
   * `lengths[i]` data bytes, row `from`'s start at `data[dataStart]` and the
   * others follow in row order; `flagMask` keeps the known flag bits. The
   * columns are copied a block at a time, with no call per row. Returns where
   * the bytes after the last row start. The caller leaves room for the rows
   * (a full table grows).
   */
  appendRows(source: RowColumns, from: number, to: number, dataStart: number, flagMask: number): number {
    const n = to - from;
    if (n <= 0) return dataStart;
    while (this.ids.length - this.length < n) this.growRows();
    const rowCapacity = this.ids.length;
    const base = this.length;
    const offsets = this.offsets;
    const flags = this.flags;
    const { lengths } = source;
    const sourceFlags = source.flags;
    let end = this.byteLength;
    for (let k = 0; k < n; k++) {
      end += lengths[from + k];
      offsets.set(base + k + 1, end);
      flags[base + k] = sourceFlags[from + k] & flagMask;
    }
    const byteCount = end - this.byteLength;
    if (end > this.bytes.length) {
      // Room for every row the table can hold at the bytes per row so far:
      // doubling would copy again and leave up to half of it unused.
      const first = offsets.at(0);
      const used = end - first;
      this.growBytes(Math.max(end, first + Math.ceil((used / (base + n)) * rowCapacity)));
    }
    if (byteCount > 0) this.bytes.set(source.data.subarray(dataStart, dataStart + byteCount), this.byteLength);
    this.timestamps.set(source.timestamps.subarray(from, to), base);
    this.ids.set(source.ids.subarray(from, to), base);
    this.byteLength = end;
    this.length += n;
    return dataStart + byteCount;
  }

  /** Appends a frame record. */
  push(frame: CanFrame): void {
    const n = frame.data.length;
    const bytes = this.reserveBytes(n);
    const at = this.byteLength;
    for (let k = 0; k < n; k++) bytes[at + k] = frame.data[k];
    this.commit(frame.timestamp_us, frame.id, frameFlags(frame), n);
  }

  /** Number of data bytes of row i. */
  dlc(i: number): number {
    return this.offsets.at(i + 1) - this.offsets.at(i);
  }

  /**
   * Row i as a frame record with the keys a reader produces: `timestamp_us`,
   * `id`, `extended`, the three CAN FD keys on FD rows, `is_kline` on K-Line
   * rows, `dlc` and `data`.
   */
  frameAt(i: number): CanFrame {
    const start = this.offsets.at(i);
    const end = this.offsets.at(i + 1);
    const data = new Array<number>(end - start);
    for (let k = start; k < end; k++) data[k - start] = this.bytes[k];
    const f = this.flags[i];
    const timestamp_us = this.timestamps[i];
    const id = this.ids[i];
    const extended = (f & FRAME_EXTENDED) !== 0;
    const dlc = data.length;
    if ((f & (FRAME_FD | FRAME_KLINE)) === 0) return { timestamp_us, id, extended, dlc, data };
    if ((f & FRAME_KLINE) === 0) {
      return {
        timestamp_us,
        id,
        extended,
        is_fd: true,
        bitrate_switch: (f & FRAME_BRS) !== 0,
        error_state_indicator: (f & FRAME_ESI) !== 0,
        dlc,
        data,
      };
    }
    if ((f & FRAME_FD) === 0) return { timestamp_us, id, extended, is_kline: true, dlc, data };
    return {
      timestamp_us,
      id,
      extended,
      is_fd: true,
      is_kline: true,
      bitrate_switch: (f & FRAME_BRS) !== 0,
      error_state_indicator: (f & FRAME_ESI) !== 0,
      dlc,
      data,
    };
  }

  /**
   * Row i as the frame the decoders and predicates read, in one reused object
   * with reused byte arrays: valid until the next call.
   */
  decoderFrameAt(i: number): DecoderFrame & { extended: boolean; data: Uint8Array } {
    const start = this.offsets.at(i);
    const n = this.offsets.at(i + 1) - start;
    let data = this.scratch[n];
    if (!data) {
      data = new Uint8Array(n);
      this.scratch[n] = data;
    }
    for (let k = 0; k < n; k++) data[k] = this.bytes[start + k];
    const f = (this.decoderView ??= { timestamp_us: 0, id: 0, extended: false, is_kline: false, dlc: 0, data });
    const flags = this.flags[i];
    f.timestamp_us = this.timestamps[i];
    f.id = this.ids[i];
    f.extended = (flags & FRAME_EXTENDED) !== 0;
    f.is_kline = (flags & FRAME_KLINE) !== 0;
    f.dlc = n;
    f.data = data;
    return f;
  }

  /** Rows [start, end) as frame records, appended to `out`. */
  appendFramesTo(out: CanFrame[], start = 0, end = this.length): CanFrame[] {
    for (let i = start; i < end; i++) out.push(this.frameAt(i));
    return out;
  }

  /** Forgets every row and keeps the buffers. */
  clear(): void {
    this.length = 0;
    this.byteLength = 0;
  }

  private growRows(): void {
    const n = this.ids.length * 2;
    const t = new Float64Array(n);
    t.set(this.timestamps);
    this.timestamps = t;
    const ids = new Uint32Array(n);
    ids.set(this.ids);
    this.ids = ids;
    const flags = new Uint8Array(n);
    flags.set(this.flags);
    this.flags = flags;
    this.offsets = this.offsets.grown(n, this.length);
  }
}
