// Where each row's data bytes start in a table of frames that keeps all data
// bytes in one buffer. A plain Uint32Array of offsets costs 4 bytes a row,
// as much as the identifier and half the timestamp, for numbers that within a
// few rows differ by a few bytes. Here each group of 16 rows shares a 32-bit
// base and a row keeps its distance from its group's base in 16 bits: 2.25
// bytes a row. Rows are written in order; a row so long that a distance does
// not fit in 16 bits (16 rows of more than 4 KiB) widens the distances to
// 32 bits, so every length stays exact.

/** log2 of the rows that share one base. */
export const ROW_GROUP_BITS = 4;
const GROUP_MASK = (1 << ROW_GROUP_BITS) - 1;

/** Start offsets of rows 0 to `rows` (the last is where the bytes after the last row start). */
export class RowOffsets {
  /** Entry g: the start of row g * 16. */
  base: Uint32Array;
  /** Entry r: the start of row r minus its group's base. */
  low: Uint16Array | Uint32Array;

  constructor(base: Uint32Array, low: Uint16Array | Uint32Array) {
    this.base = base;
    this.low = low;
  }

  /** Offsets for `rows` rows (entries 0 to `rows`), all zero. */
  static forRows(rows: number): RowOffsets {
    return new RowOffsets(new Uint32Array(RowOffsets.baseEntries(rows)), new Uint16Array(rows + 1));
  }

  /** Base entries needed for rows 0 to `rows`. */
  static baseEntries(rows: number): number {
    return (rows >>> ROW_GROUP_BITS) + 1;
  }

  /** Bytes that `forRows(rows)` holds: 2.25 a row. */
  static bytesFor(rows: number): number {
    return 4 * RowOffsets.baseEntries(rows) + 2 * (rows + 1);
  }

  /** The same offsets given as a plain list of row starts (tests, small tables). */
  static of(starts: ArrayLike<number>): RowOffsets {
    const o = RowOffsets.forRows(Math.max(0, starts.length - 1));
    for (let r = 0; r < starts.length; r++) o.set(r, starts[r]);
    return o;
  }

  /** Where row r's data bytes start (for r = rows: where the last row's end). */
  at(r: number): number {
    return this.base[r >>> ROW_GROUP_BITS] + this.low[r];
  }

  /** Sets row r's start; rows are set in order, each group's first row before the others. */
  set(r: number, offset: number): void {
    if ((r & GROUP_MASK) === 0) {
      this.base[r >>> ROW_GROUP_BITS] = offset;
      this.low[r] = 0;
      return;
    }
    const d = offset - this.base[r >>> ROW_GROUP_BITS];
    if (d > 0xffff && this.low instanceof Uint16Array) this.low = Uint32Array.from(this.low);
    this.low[r] = d;
  }

  /** Rows [start, start + rows] as offsets of their own, sharing this memory; `start` is a multiple of 16. */
  view(start: number, rows: number): RowOffsets {
    const g = start >>> ROW_GROUP_BITS;
    return new RowOffsets(
      this.base.subarray(g, g + RowOffsets.baseEntries(rows)),
      this.low.subarray(start, start + rows + 1),
    );
  }

  /** A copy with room for `rows` rows, keeping entries 0 to `used`. */
  grown(rows: number, used: number): RowOffsets {
    const base = new Uint32Array(RowOffsets.baseEntries(rows));
    base.set(this.base.subarray(0, RowOffsets.baseEntries(used)));
    const low = this.low instanceof Uint16Array ? new Uint16Array(rows + 1) : new Uint32Array(rows + 1);
    low.set(this.low.subarray(0, used + 1));
    return new RowOffsets(base, low);
  }

  /** The buffers the offsets live in. */
  buffers(): ArrayBufferLike[] {
    return [this.base.buffer, this.low.buffer];
  }
}
