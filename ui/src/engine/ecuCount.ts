// Counting traffic per identifier for the ECU list. The interface gathers the
// identifiers into unsigned 32-bit arrays and posts them to the capture's
// `ecuCount.worker`, which counts them with an `EcuCountAccumulator` (a large
// capture's in parts); the same counting runs on the calling thread where no
// worker exists.
//
// Every identifier up to 0x7FF (each 11-bit one) has a count of its own; of
// the identifiers above it (29-bit ones) the list holds the first
// `ECU_EXTENDED_LIMIT` that come: a faulty node or a fuzzer sends a new 29-bit
// identifier in nearly every frame, and a list of all of them would grow with
// the capture and cost more to publish with every batch. The 11-bit space is
// small enough to count whole, so the ECUs a flood would crowd out (a tester
// and its engine controller speaking later) always keep their rows. Counts live
// in an `EcuTally`, tables of fixed size with constant work per tally; further
// 29-bit identifiers are only counted together.

export interface EcuCount {
  id: number;
  count: number;
}

/**
 * Identifiers of stored frames (and K-Line message endpoints), 1 each: the
 * first `length` of `ids`. A large capture's identifiers come in parts of one
 * request, each but the last with `more` set.
 */
export interface EcuCountFramesRequest {
  requestId: number;
  kind: "frames";
  ids: ArrayBuffer;
  length: number;
  more?: boolean;
}

/** Every message's `txId`, and its `rxId` where `hasRx` is 1. */
export interface EcuCountIsotpRequest {
  requestId: number;
  kind: "isotp";
  txIds: ArrayBuffer;
  rxIds: ArrayBuffer;
  hasRx: ArrayBuffer;
  length: number;
}

export type EcuCountRequest = EcuCountFramesRequest | EcuCountIsotpRequest;

export interface EcuCountReply {
  requestId: number;
  /** The listed identifiers, count descending, then identifier ascending. */
  ecus: EcuCount[];
  /** Tallies of 29-bit identifiers past the list's limit. */
  unlisted: number;
}

/** Identifiers below this are counted one by one, whatever came: the 11-bit space. */
export const ECU_STANDARD_IDS = 0x800;

/**
 * Distinct identifiers above 0x7FF (29-bit ones) the ECU list holds at most:
 * the first that come.
 */
export const ECU_EXTENDED_LIMIT = 4_096;

/**
 * Counts per identifier: one for each identifier up to 0x7FF, and for at most
 * `limit` larger ones, the first that come; the tallies of any further larger
 * identifier are summed in `unlisted`. The key is the identifier's value, as
 * the list shows it (an extended frame with an identifier up to 0x7FF shares
 * the row of that 11-bit identifier). A direct table for the small
 * identifiers and an open-addressing table of fixed size for the others:
 * constant memory and constant work per tally, however many identifiers the
 * bus carries. Iterates in the order the identifiers came.
 */
export class EcuTally implements Iterable<[number, number]> {
  /** Count per identifier up to 0x7FF; 0: not seen. */
  private readonly standard = new Float64Array(ECU_STANDARD_IDS);
  private readonly keys: Uint32Array;
  /** Count per slot of the larger identifiers; 0: the slot is free. */
  private readonly counts: Float64Array;
  /**
   * Listed identifiers in the order they came: an identifier up to 0x7FF as
   * itself, a larger one as `ECU_STANDARD_IDS` + its slot.
   */
  private readonly order: Uint32Array;
  private readonly mask: number;
  private used = 0;
  private extendedUsed = 0;
  /** Tallies of larger identifiers that found their part of the list full. */
  unlisted = 0;

  constructor(readonly limit = ECU_EXTENDED_LIMIT) {
    let slots = 16;
    while (slots < 2 * limit) slots *= 2;
    this.keys = new Uint32Array(slots);
    this.counts = new Float64Array(slots);
    this.order = new Uint32Array(ECU_STANDARD_IDS + limit);
    this.mask = slots - 1;
  }

  /** Listed identifiers. */
  get size(): number {
    return this.used;
  }

  /** Whether larger identifiers past the limit were tallied (and are not listed). */
  get cut(): boolean {
    return this.unlisted > 0;
  }

  /** The larger identifier's slot, or the free slot where it would go. */
  private slot(id: number): number {
    const keys = this.keys;
    const counts = this.counts;
    let h = Math.imul(id, 0x9e3779b1) >>> 0;
    h = (h ^ (h >>> 15)) & this.mask;
    while (counts[h] !== 0 && keys[h] !== id) h = (h + 1) & this.mask;
    return h;
  }

  /** Adds `n` (at least 1) to the identifier's count; true when it was not listed before and now is. */
  add(id: number, n = 1): boolean {
    id >>>= 0;
    if (id < ECU_STANDARD_IDS) {
      const before = this.standard[id];
      this.standard[id] = before + n;
      if (before !== 0) return false;
      this.order[this.used++] = id;
      return true;
    }
    const h = this.slot(id);
    if (this.counts[h] !== 0) {
      this.counts[h] += n;
      return false;
    }
    if (this.extendedUsed === this.limit) {
      this.unlisted += n;
      return false;
    }
    this.keys[h] = id;
    this.counts[h] = n;
    this.order[this.used++] = ECU_STANDARD_IDS + h;
    this.extendedUsed++;
    return true;
  }

  /** Sets the identifier's count (at least 1), listing it when there is room. */
  set(id: number, count: number): this {
    id >>>= 0;
    if (id < ECU_STANDARD_IDS) {
      if (this.standard[id] !== 0) this.standard[id] = count;
      else this.add(id, count);
      return this;
    }
    const h = this.slot(id);
    if (this.counts[h] !== 0) this.counts[h] = count;
    else this.add(id, count);
    return this;
  }

  get(id: number): number | undefined {
    id >>>= 0;
    const c = id < ECU_STANDARD_IDS ? this.standard[id] : this.counts[this.slot(id)];
    return c === 0 ? undefined : c;
  }

  has(id: number): boolean {
    id >>>= 0;
    return (id < ECU_STANDARD_IDS ? this.standard[id] : this.counts[this.slot(id)]) !== 0;
  }

  *keysInOrder(): IterableIterator<number> {
    for (let i = 0; i < this.used; i++) {
      const e = this.order[i];
      yield e < ECU_STANDARD_IDS ? e : this.keys[e - ECU_STANDARD_IDS];
    }
  }

  *[Symbol.iterator](): IterableIterator<[number, number]> {
    for (let i = 0; i < this.used; i++) {
      const e = this.order[i];
      yield e < ECU_STANDARD_IDS
        ? [e, this.standard[e]]
        : [this.keys[e - ECU_STANDARD_IDS], this.counts[e - ECU_STANDARD_IDS]];
    }
  }

  /** The listed identifiers, count descending, then identifier ascending. */
  list(): EcuCount[] {
    const out: EcuCount[] = new Array(this.used);
    for (let i = 0; i < this.used; i++) {
      const e = this.order[i];
      out[i] =
        e < ECU_STANDARD_IDS
          ? { id: e, count: this.standard[e] }
          : { id: this.keys[e - ECU_STANDARD_IDS], count: this.counts[e - ECU_STANDARD_IDS] };
    }
    return out.sort(byCount);
  }
}

function byCount(a: EcuCount, b: EcuCount): number {
  return b.count - a.count || a.id - b.id;
}

/** Count descending, then identifier ascending. */
export function sortEcuCounts(counts: Iterable<[number, number]>): EcuCount[] {
  const out: EcuCount[] = [];
  for (const [id, count] of counts) out.push({ id, count });
  return out.sort(byCount);
}

export function countIds(ids: Uint32Array, length: number, into: EcuTally = new EcuTally()): EcuTally {
  const n = Math.min(length, ids.length);
  for (let i = 0; i < n; i++) into.add(ids[i]);
  return into;
}

export function countEndpoints(
  txIds: Uint32Array,
  rxIds: Uint32Array,
  hasRx: Uint8Array,
  length: number,
  into: EcuTally = new EcuTally(),
): EcuTally {
  const n = Math.min(length, txIds.length, rxIds.length, hasRx.length);
  for (let i = 0; i < n; i++) {
    into.add(txIds[i]);
    if (hasRx[i] === 1) into.add(rxIds[i]);
  }
  return into;
}

/**
 * The worker's side: the parts of one request counted into one tally, the
 * answer given with the last part. A part of another request drops the tally
 * of one that never finished (the interface started a newer count).
 */
export class EcuCountAccumulator {
  private requestId: number | null = null;
  private counts = new EcuTally();

  /** Counts one part; the answer when it was the request's last, else null. */
  take(request: EcuCountRequest): EcuCountReply | null {
    if (request.requestId !== this.requestId) {
      this.requestId = request.requestId;
      this.counts = new EcuTally();
    }
    if (request.kind === "frames") countIds(new Uint32Array(request.ids), request.length, this.counts);
    else
      countEndpoints(
        new Uint32Array(request.txIds),
        new Uint32Array(request.rxIds),
        new Uint8Array(request.hasRx),
        request.length,
        this.counts,
      );
    if (request.kind === "frames" && request.more === true) return null;
    const reply = { requestId: request.requestId, ecus: this.counts.list(), unlisted: this.counts.unlisted };
    this.requestId = null;
    this.counts = new EcuTally();
    return reply;
  }
}
