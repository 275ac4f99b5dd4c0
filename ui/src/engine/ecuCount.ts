// Counting traffic per identifier for the ECU list. The interface gathers the
// identifiers into unsigned 32-bit arrays and posts them to the capture's
// `ecuCount.worker`, which counts them with an `EcuCountAccumulator` (a large
// capture's in parts); the same counting runs on the calling thread where no
// worker exists.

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
  ecus: EcuCount[];
}

/** Count descending, then identifier ascending. */
export function sortEcuCounts(counts: ReadonlyMap<number, number>): EcuCount[] {
  const out: EcuCount[] = [];
  for (const [id, count] of counts) out.push({ id, count });
  out.sort((a, b) => b.count - a.count || a.id - b.id);
  return out;
}

export function countIds(ids: Uint32Array, length: number, into: Map<number, number> = new Map()): Map<number, number> {
  const n = Math.min(length, ids.length);
  for (let i = 0; i < n; i++) {
    const id = ids[i];
    into.set(id, (into.get(id) ?? 0) + 1);
  }
  return into;
}

export function countEndpoints(
  txIds: Uint32Array,
  rxIds: Uint32Array,
  hasRx: Uint8Array,
  length: number,
  into: Map<number, number> = new Map(),
): Map<number, number> {
  const n = Math.min(length, txIds.length, rxIds.length, hasRx.length);
  for (let i = 0; i < n; i++) {
    const tx = txIds[i];
    into.set(tx, (into.get(tx) ?? 0) + 1);
    if (hasRx[i] === 1) {
      const rx = rxIds[i];
      into.set(rx, (into.get(rx) ?? 0) + 1);
    }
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
  private counts = new Map<number, number>();

  /** Counts one part; the answer when it was the request's last, else null. */
  take(request: EcuCountRequest): EcuCountReply | null {
    if (request.requestId !== this.requestId) {
      this.requestId = request.requestId;
      this.counts = new Map();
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
    const reply = { requestId: request.requestId, ecus: sortEcuCounts(this.counts) };
    this.requestId = null;
    this.counts = new Map();
    return reply;
  }
}
