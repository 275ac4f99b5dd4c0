// The interface's in-memory capture: frames, transport messages, the filtered
// views and the search matches.
//
// Representation. A capture holds millions of frames, so nothing here keeps an
// object per frame:
//
// - `frames` is a `FrameList` over typed columns (`FrameColumns` of the log
//   readers: Float64Array timestamps, Uint32Array identifiers, Uint8Array flag
//   bits, data offsets in `RowOffsets` (2.25 bytes a row) and the data bytes
//   in one Uint8Array; 15.25 bytes a row plus the data), in chunks of 65,536 rows so that growing never
//   copies. Callers read `frames.length` and `frames.get(i)`, which makes a
//   `CanFrame` for row i on demand (what a table row draws or a dialog hands
//   out), or the per-field accessors (`idAt`, `timestampAt`, `dataAt`, …),
//   which make nothing; long loops walk `forEachChunk`.
// - `filteredFrames` is null (no frame filter in force: every frame is shown)
//   or a `FilteredFrameView`: a growing Uint32Array of store indices whose
//   `get(r)` makes the {`frame`, `originalIndex`} entry of visible row r, and
//   whose `originalIndex(r)` reads the index alone.
// - `messages` stays a plain list of `TransportMessage`: messages are shared
//   objects that a decoder may still complete (`rxId`), and there are far
//   fewer of them than frames. `filteredMessages` is a `FilteredMessageView`
//   over an index array, with `get(r)` → {`msg`, `originalIndex`}.
// - `searchMatches` is a `SearchMatchList` in columns (type, index, timestamp,
//   visible) with `get(i)` → `SearchMatch`, ordered by timestamp, then frames
//   before messages, then index: exactly the order of a full search.
//
// The store is mutated in place and never copied. Appending never bumps
// `framesRevision` or `messagesRevision`; only replacing a list does.

import { RowOffsets, type CanFrame, type DecoderFrame, type SearchMatch, type TransportMessage } from "../engine";
import { FRAME_EXTENDED, FRAME_FD, FRAME_KLINE, FrameColumns, type RowColumns } from "../logs";

// ---------------------------------------------------------------------------
// Growing index arrays

/** A growing list of unsigned 32-bit indices. */
export class IndexList {
  private data: Uint32Array;
  length = 0;

  constructor(capacity = 1024) {
    this.data = new Uint32Array(Math.max(16, capacity));
  }

  push(value: number): void {
    if (this.length === this.data.length) this.grow(this.length + 1);
    this.data[this.length++] = value;
  }

  get(i: number): number {
    return this.data[i];
  }

  /** The used part, without copying (valid until the next push). */
  view(): Uint32Array {
    return this.data.subarray(0, this.length);
  }

  clear(): void {
    this.length = 0;
  }

  /** Bytes held by the backing array. */
  get capacityBytes(): number {
    return this.data.byteLength;
  }

  private grow(min: number): void {
    const next = new Uint32Array(Math.max(min, this.data.length * 2));
    next.set(this.data.subarray(0, this.length));
    this.data = next;
  }
}

// ---------------------------------------------------------------------------
// Frames

/** The data bytes per row of the first rows from `from` on (at most 64 of them) of a batch in columns. */
function rowBytesAt(source: RowColumns, from: number, to: number): number {
  const end = Math.min(to, from + 64);
  let n = 0;
  for (let i = from; i < end; i++) n += source.lengths[i];
  return end > from ? n / (end - from) : 8;
}

/** log2 of the rows per chunk. */
export const FRAME_CHUNK_BITS = 16;
/** Rows per chunk (65,536). */
export const FRAME_CHUNK = 1 << FRAME_CHUNK_BITS;
/** Row of a store index within its chunk: `i & FRAME_CHUNK_MASK`. */
export const FRAME_CHUNK_MASK = FRAME_CHUNK - 1;

/** Where each row column of a chunk starts in its one buffer. */
const TIMESTAMPS_AT = 0;
const IDS_AT = 8 * FRAME_CHUNK;
const OFFSET_BASE_AT = 12 * FRAME_CHUNK;
const OFFSET_LOW_AT = OFFSET_BASE_AT + 4 * RowOffsets.baseEntries(FRAME_CHUNK);
const FLAGS_AT = OFFSET_LOW_AT + 2 * (FRAME_CHUNK + 1);

/**
 * Bytes of one chunk's row columns in one buffer: timestamps (8 a row), ids
 * (4), data offsets (`RowOffsets`, 2.25) and flags (1), in that order.
 */
export const CHUNK_ROW_BYTES = FLAGS_AT + FRAME_CHUNK;

/** Memory for one chunk: its row columns (`CHUNK_ROW_BYTES`) and its data bytes. */
export interface ChunkBuffers {
  rows: ArrayBuffer;
  data: ArrayBuffer;
}

/**
 * Hands the store memory for its next chunk that is already mapped, so that
 * the page faults of a growing capture are not paid by the thread that
 * stores the frames (see `ChunkSupply`).
 */
export interface ChunkSource {
  /**
   * Buffers for a new chunk, zero-filled, or undefined when none is ready
   * (the store then allocates its own). Either way the source prepares the
   * next ones, with room for `dataBytes` data bytes.
   */
  take(dataBytes: number): ChunkBuffers | undefined;
}

/** A chunk whose columns are views into `buffers` (zero-filled), with no rows yet. */
function chunkIn(buffers: ChunkBuffers): FrameColumns {
  const { rows, data } = buffers;
  const chunk = new FrameColumns(1, 16);
  chunk.timestamps = new Float64Array(rows, TIMESTAMPS_AT, FRAME_CHUNK);
  chunk.ids = new Uint32Array(rows, IDS_AT, FRAME_CHUNK);
  chunk.offsets = new RowOffsets(
    new Uint32Array(rows, OFFSET_BASE_AT, RowOffsets.baseEntries(FRAME_CHUNK)),
    new Uint16Array(rows, OFFSET_LOW_AT, FRAME_CHUNK + 1),
  );
  chunk.flags = new Uint8Array(rows, FLAGS_AT, FRAME_CHUNK);
  chunk.bytes = new Uint8Array(data);
  return chunk;
}

/**
 * The stored frames, in typed columns; a frame's position is its store index.
 *
 * The columns are kept in chunks of 65,536 rows (each chunk a `FrameColumns`
 * of the log readers, sized once, so its rows never move). A single array per
 * column would have to be copied into one twice its size every time it fills:
 * at a million frames that is a 17 MB copy into freshly faulted memory, a
 * 30-50 ms stall of the intake. Chunks cost each batch only the pages its own
 * rows touch.
 */
export class FrameList {
  readonly chunks: FrameColumns[] = [];
  private count = 0;
  /** Where new chunks' memory comes from; null: allocated here. */
  chunkSource: ChunkSource | null = null;
  /**
   * Takes a reader's table without copying its full chunks (they become views
   * of its arrays); only the rows after the last full chunk are copied.
   */
  static fromColumns(columns: FrameColumns): FrameList {
    const list = new FrameList();
    const full = Math.floor(columns.length / FRAME_CHUNK);
    for (let c = 0; c < full; c++) {
      const start = c * FRAME_CHUNK;
      const view = new FrameColumns(1, 16);
      view.timestamps = columns.timestamps.subarray(start, start + FRAME_CHUNK);
      view.ids = columns.ids.subarray(start, start + FRAME_CHUNK);
      view.flags = columns.flags.subarray(start, start + FRAME_CHUNK);
      view.offsets = columns.offsets.view(start, FRAME_CHUNK);
      view.bytes = columns.bytes;
      view.byteLength = columns.offsets.at(start + FRAME_CHUNK);
      view.length = FRAME_CHUNK;
      list.chunks.push(view);
    }
    list.count = full * FRAME_CHUNK;
    for (let i = list.count; i < columns.length; i++) {
      const start = columns.offsets.at(i);
      list.pushRow(
        columns.timestamps[i],
        columns.ids[i],
        columns.flags[i],
        columns.bytes,
        start,
        columns.offsets.at(i + 1) - start,
      );
    }
    return list;
  }

  get length(): number {
    return this.count;
  }

  /**
   * The chunk that takes the next row. A new chunk's byte buffer is sized for
   * the data bytes per row of the chunk before it (or `bytesPerRow`, what the
   * rows at hand bring, for the first): every byte of a new buffer is fresh
   * memory the engine must zero and the system map, so room that is never
   * filled, or filled only after a copy into a buffer twice the size, costs
   * as much as the frames themselves.
   */
  private tail(bytesPerRow = 8): FrameColumns {
    const last = this.chunks[this.chunks.length - 1];
    if (last !== undefined && last.length < FRAME_CHUNK) return last;
    const perRow = last === undefined ? bytesPerRow : (last.offsets.at(last.length) - last.offsets.at(0)) / last.length;
    // Rounded up to whole pages, and at least one.
    const bytes = Math.max(4096, Math.ceil((perRow * FRAME_CHUNK) / 4096) * 4096);
    const supplied = this.chunkSource?.take(bytes);
    const chunk =
      supplied !== undefined && supplied.rows.byteLength === CHUNK_ROW_BYTES
        ? chunkIn(supplied)
        : new FrameColumns(FRAME_CHUNK, bytes);
    this.chunks.push(chunk);
    return chunk;
  }

  /** Appends one frame record. The stored length is the number of data bytes. */
  push(frame: CanFrame): void {
    this.tail().push(frame);
    this.count++;
  }

  /** Appends one row whose data are `length` bytes of `source` from `start`. */
  pushRow(timestamp_us: number, id: number, flags: number, source: Uint8Array, start: number, length: number): void {
    this.tail().pushRow(timestamp_us, id, flags, source, start, length);
    this.count++;
  }

  /** Appends rows [from, to) of a batch in columns (see `FrameColumns.appendRows`), chunk after chunk. */
  appendRows(source: RowColumns, from: number, to: number, dataStart: number, flagMask: number): void {
    let at = dataStart;
    for (let i = from; i < to;) {
      const last = this.chunks[this.chunks.length - 1];
      const chunk = last !== undefined && last.length < FRAME_CHUNK ? last : this.tail(rowBytesAt(source, i, to));
      const take = Math.min(to - i, FRAME_CHUNK - chunk.length);
      at = chunk.appendRows(source, i, i + take, at, flagMask);
      this.count += take;
      i += take;
    }
  }

  /** The chunk holding row i and the row's position in it. */
  chunkOf(i: number): FrameColumns {
    return this.chunks[i >>> FRAME_CHUNK_BITS];
  }

  /**
   * Walks rows [start, end) chunk by chunk: `visit(chunk, from, to, base)`
   * covers chunk rows [from, to), whose store indices are base + row.
   */
  forEachChunk(
    start: number,
    end: number,
    visit: (chunk: FrameColumns, from: number, to: number, base: number) => void,
  ): void {
    const last = Math.min(end, this.count);
    for (let i = Math.max(0, start); i < last;) {
      const c = i >>> FRAME_CHUNK_BITS;
      const base = c * FRAME_CHUNK;
      const to = Math.min(last - base, FRAME_CHUNK);
      visit(this.chunks[c], i - base, to, base);
      i = base + to;
    }
  }

  /** Row i as a `CanFrame` (a new object each call). */
  get(i: number): CanFrame {
    return this.chunkOf(i).frameAt(i & FRAME_CHUNK_MASK);
  }

  /** Rows [start, end) as `CanFrame`s. */
  slice(start = 0, end = this.length): CanFrame[] {
    const out: CanFrame[] = [];
    this.forEachChunk(start, end, (chunk, from, to) => chunk.appendFramesTo(out, from, to));
    return out;
  }

  timestampAt(i: number): number {
    return this.chunkOf(i).timestamps[i & FRAME_CHUNK_MASK];
  }

  idAt(i: number): number {
    return this.chunkOf(i).ids[i & FRAME_CHUNK_MASK];
  }

  flagsAt(i: number): number {
    return this.chunkOf(i).flags[i & FRAME_CHUNK_MASK];
  }

  isExtendedAt(i: number): boolean {
    return (this.flagsAt(i) & FRAME_EXTENDED) !== 0;
  }

  isFdAt(i: number): boolean {
    return (this.flagsAt(i) & FRAME_FD) !== 0;
  }

  isKlineAt(i: number): boolean {
    return (this.flagsAt(i) & FRAME_KLINE) !== 0;
  }

  /** Number of data bytes of row i. */
  dlcAt(i: number): number {
    return this.chunkOf(i).dlc(i & FRAME_CHUNK_MASK);
  }

  /** The data bytes of row i as a view into the store (no copy). */
  dataAt(i: number): Uint8Array {
    const c = this.chunkOf(i);
    const r = i & FRAME_CHUNK_MASK;
    return c.bytes.subarray(c.offsets.at(r), c.offsets.at(r + 1));
  }

  /** `timestamp_us` of the last row, or undefined when empty. */
  lastTimestamp(): number | undefined {
    return this.count === 0 ? undefined : this.timestampAt(this.count - 1);
  }

  /**
   * Row i as the frame the decoders and predicates read, in one reused object
   * with reused byte arrays: valid until the next call.
   */
  decoderFrameAt(i: number): DecoderFrame & { extended: boolean; data: Uint8Array } {
    return this.chunkOf(i).decoderFrameAt(i & FRAME_CHUNK_MASK);
  }

  /** Data bytes stored. */
  get dataBytes(): number {
    let n = 0;
    for (const c of this.chunks) n += c.offsets.at(c.length) - c.offsets.at(0);
    return n;
  }

  /** Heap bytes held by the columns (capacity, not just the used part; shared reader buffers once). */
  get capacityBytes(): number {
    let n = 0;
    const seen = new Set<ArrayBufferLike>();
    for (const c of this.chunks) {
      for (const buffer of [
        c.timestamps.buffer,
        c.ids.buffer,
        c.flags.buffer,
        ...c.offsets.buffers(),
        c.bytes.buffer,
      ]) {
        if (seen.has(buffer)) continue;
        seen.add(buffer);
        n += buffer.byteLength;
      }
    }
    return n;
  }
}

/** One visible row of the filtered frame view. */
export interface FilteredFrameEntry {
  frame: CanFrame;
  originalIndex: number;
}

/** The frames that pass the filter, as store indices in store order. */
export class FilteredFrameView {
  constructor(
    readonly frames: FrameList,
    readonly indices: IndexList,
  ) {}

  get length(): number {
    return this.indices.length;
  }

  /** Store index of visible row r. */
  originalIndex(r: number): number {
    return this.indices.get(r);
  }

  /** Visible row r as an entry (made on demand). */
  get(r: number): FilteredFrameEntry {
    const originalIndex = this.indices.get(r);
    return { frame: this.frames.get(originalIndex), originalIndex };
  }

  frameAt(r: number): CanFrame {
    return this.frames.get(this.indices.get(r));
  }

  /** Every entry (tests and small views). */
  toArray(): FilteredFrameEntry[] {
    const out: FilteredFrameEntry[] = [];
    for (let r = 0; r < this.length; r++) out.push(this.get(r));
    return out;
  }
}

/** One visible row of the filtered message view. */
export interface FilteredMessageEntry {
  msg: TransportMessage;
  originalIndex: number;
}

/** The messages that pass the filter and Smart Capture, as store indices in store order. */
export class FilteredMessageView {
  constructor(
    readonly messages: TransportMessage[],
    readonly indices: IndexList = new IndexList(256),
  ) {}

  get length(): number {
    return this.indices.length;
  }

  originalIndex(r: number): number {
    return this.indices.get(r);
  }

  get(r: number): FilteredMessageEntry {
    const originalIndex = this.indices.get(r);
    return { msg: this.messages[originalIndex], originalIndex };
  }

  msgAt(r: number): TransportMessage {
    return this.messages[this.indices.get(r)];
  }

  toArray(): FilteredMessageEntry[] {
    const out: FilteredMessageEntry[] = [];
    for (let r = 0; r < this.length; r++) out.push(this.get(r));
    return out;
  }
}

// ---------------------------------------------------------------------------
// Search matches

export const MATCH_FRAME = 0;
export const MATCH_ISOTP = 1;

/**
 * Search matches in columns. The list order is by timestamp, then frames
 * before messages, then index: the order in which a full search sorts its
 * matches (frames first, each kind in index order, stably by timestamp), so
 * that matches added batch by batch end up in exactly that order.
 */
export class SearchMatchList {
  length = 0;
  /** Number of matches whose `visible` is set. */
  visibleCount = 0;
  types: Uint8Array;
  indices: Uint32Array;
  timestamps: Float64Array;
  visible: Uint8Array;

  constructor(capacity = 64) {
    const n = Math.max(4, capacity);
    this.types = new Uint8Array(n);
    this.indices = new Uint32Array(n);
    this.timestamps = new Float64Array(n);
    this.visible = new Uint8Array(n);
  }

  static fromArray(matches: readonly SearchMatch[]): SearchMatchList {
    const list = new SearchMatchList(matches.length);
    for (const m of matches) list.push(m.type === "frame" ? MATCH_FRAME : MATCH_ISOTP, m.index, m.timestamp, m.visible);
    return list;
  }

  push(type: number, index: number, timestamp: number, visible: boolean): void {
    if (this.length === this.types.length) this.reserve(this.length + 1);
    const i = this.length++;
    this.types[i] = type;
    this.indices[i] = index;
    this.timestamps[i] = timestamp;
    this.visible[i] = visible ? 1 : 0;
    if (visible) this.visibleCount++;
  }

  get(i: number): SearchMatch {
    return {
      type: this.types[i] === MATCH_FRAME ? "frame" : "isotp",
      index: this.indices[i],
      timestamp: this.timestamps[i],
      visible: this.visible[i] === 1,
    };
  }

  toArray(): SearchMatch[] {
    const out: SearchMatch[] = [];
    for (let i = 0; i < this.length; i++) out.push(this.get(i));
    return out;
  }

  setVisible(i: number, visible: boolean): void {
    const v = visible ? 1 : 0;
    if (this.visible[i] === v) return;
    this.visible[i] = v;
    this.visibleCount += visible ? 1 : -1;
  }

  clear(): void {
    this.length = 0;
    this.visibleCount = 0;
  }

  /** Store indices of the matches of one kind (MATCH_FRAME or MATCH_ISOTP), in list order. */
  indicesOfType(type: number): Uint32Array {
    let n = 0;
    for (let i = 0; i < this.length; i++) if (this.types[i] === type) n++;
    const out = new Uint32Array(n);
    let k = 0;
    for (let i = 0; i < this.length; i++) if (this.types[i] === type) out[k++] = this.indices[i];
    return out;
  }

  /** Negative, zero or positive as match i of `a` sorts before, with or after match j of `b`. */
  static compare(a: SearchMatchList, i: number, b: SearchMatchList, j: number): number {
    return a.timestamps[i] - b.timestamps[j] || a.types[i] - b.types[j] || a.indices[i] - b.indices[j];
  }

  /** Whether the list is in order. */
  isSorted(): boolean {
    for (let i = 1; i < this.length; i++) if (SearchMatchList.compare(this, i - 1, this, i) > 0) return false;
    return true;
  }

  /** Sorts in place (for short lists; long ones go through `sortMatchesSliced`). */
  sort(): void {
    if (this.isSorted()) return;
    const order = Array.from({ length: this.length }, (_, i) => i);
    order.sort((x, y) => SearchMatchList.compare(this, x, this, y));
    this.permute(Uint32Array.from(order));
  }

  /**
   * Adds the matches of `batch` (any order) and keeps the list in order. Only
   * the tail from the earliest new match on is rewritten, so adding matches
   * that come after the last one costs nothing extra.
   */
  merge(batch: SearchMatchList): void {
    if (batch.length === 0) return;
    batch.sort();
    const oldLength = this.length;
    if (oldLength === 0 || SearchMatchList.compare(this, oldLength - 1, batch, 0) < 0) {
      for (let j = 0; j < batch.length; j++)
        this.push(batch.types[j], batch.indices[j], batch.timestamps[j], batch.visible[j] === 1);
      return;
    }
    // First old position that sorts after the batch's first match.
    let lo = 0;
    let hi = oldLength;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (SearchMatchList.compare(this, mid, batch, 0) < 0) lo = mid + 1;
      else hi = mid;
    }
    const tail = new SearchMatchList(oldLength - lo);
    for (let i = lo; i < oldLength; i++)
      tail.push(this.types[i], this.indices[i], this.timestamps[i], this.visible[i] === 1);
    this.truncate(lo);
    let i = 0;
    let j = 0;
    while (i < tail.length || j < batch.length) {
      if (j >= batch.length || (i < tail.length && SearchMatchList.compare(tail, i, batch, j) < 0)) {
        this.push(tail.types[i], tail.indices[i], tail.timestamps[i], tail.visible[i] === 1);
        i++;
      } else {
        this.push(batch.types[j], batch.indices[j], batch.timestamps[j], batch.visible[j] === 1);
        j++;
      }
    }
  }

  /** Reorders so that new position k holds old position order[k]. */
  permute(order: Uint32Array): void {
    const n = this.length;
    const types = new Uint8Array(this.types.length);
    const indices = new Uint32Array(this.indices.length);
    const timestamps = new Float64Array(this.timestamps.length);
    const visible = new Uint8Array(this.visible.length);
    for (let k = 0; k < n; k++) {
      const o = order[k];
      types[k] = this.types[o];
      indices[k] = this.indices[o];
      timestamps[k] = this.timestamps[o];
      visible[k] = this.visible[o];
    }
    this.types = types;
    this.indices = indices;
    this.timestamps = timestamps;
    this.visible = visible;
  }

  get capacityBytes(): number {
    return this.types.byteLength + this.indices.byteLength + this.timestamps.byteLength + this.visible.byteLength;
  }

  private truncate(n: number): void {
    for (let i = n; i < this.length; i++) if (this.visible[i] === 1) this.visibleCount--;
    this.length = n;
  }

  private reserve(min: number): void {
    const cap = Math.max(min, this.types.length * 2);
    const types = new Uint8Array(cap);
    types.set(this.types.subarray(0, this.length));
    const indices = new Uint32Array(cap);
    indices.set(this.indices.subarray(0, this.length));
    const timestamps = new Float64Array(cap);
    timestamps.set(this.timestamps.subarray(0, this.length));
    const visible = new Uint8Array(cap);
    visible.set(this.visible.subarray(0, this.length));
    this.types = types;
    this.indices = indices;
    this.timestamps = timestamps;
    this.visible = visible;
  }
}

/**
 * Sorts a match list in slices: a natural merge sort over an index
 * permutation (a full search yields a few long ordered runs, so this is
 * usually one merge pass), yielding after about `budget` element moves.
 * Returns the sorted list (a new one unless the input was already in order).
 */
export function* sortMatchesSliced(list: SearchMatchList, budget = 100_000): Generator<void, SearchMatchList> {
  const n = list.length;
  let work = 0;
  // Run boundaries.
  const starts: number[] = [0];
  for (let i = 1; i < n; i++) {
    if (SearchMatchList.compare(list, i - 1, list, i) > 0) starts.push(i);
    if (++work >= budget) {
      work = 0;
      yield;
    }
  }
  if (starts.length === 1 || n === 0) return list;
  let src = new Uint32Array(n);
  for (let i = 0; i < n; i++) src[i] = i;
  let dst = new Uint32Array(n);
  let runs = starts;
  runs.push(n);
  while (runs.length > 2) {
    const next: number[] = [];
    for (let r = 0; r + 1 < runs.length; r += 2) {
      const a0 = runs[r];
      const a1 = runs[r + 1];
      const b1 = r + 2 < runs.length ? runs[r + 2] : a1;
      next.push(a0);
      let i = a0;
      let j = a1;
      let k = a0;
      while (i < a1 || j < b1) {
        if (j >= b1 || (i < a1 && SearchMatchList.compare(list, src[i], list, src[j]) <= 0)) dst[k++] = src[i++];
        else dst[k++] = src[j++];
        if (++work >= budget) {
          work = 0;
          yield;
        }
      }
    }
    next.push(n);
    runs = next;
    const t = src;
    src = dst;
    dst = t;
  }
  const sorted = new SearchMatchList(n);
  for (let k = 0; k < n; k++) {
    const o = src[k];
    sorted.push(list.types[o], list.indices[o], list.timestamps[o], list.visible[o] === 1);
    if (++work >= budget) {
      work = 0;
      yield;
    }
  }
  return sorted;
}

// ---------------------------------------------------------------------------
// The store

export class FrameStore {
  frames = new FrameList();
  messages: TransportMessage[] = [];
  /** Null: no frame filter in force, every frame is visible. */
  filteredFrames: FilteredFrameView | null = null;
  filteredMessages: FilteredMessageView = new FilteredMessageView(this.messages);
  searchMatches = new SearchMatchList();
  storedFrameCount = 0;
  storedMessageCount = 0;
  /** Bumped only when the frame list is replaced. */
  framesRevision = 0;
  /** Bumped only when the message list is replaced. */
  messagesRevision = 0;
  /** Bumped whenever `searchMatches` changes. */
  searchRevision = 0;
}
