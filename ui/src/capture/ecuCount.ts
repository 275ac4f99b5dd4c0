// The ECU list: per-identifier counts of the capture, published to the filter
// panel. Live, the intake tallies each batch and the list is republished at
// most every max(1000 / fps, 200) ms (at once only for a new identifier). Not
// live, a full recount runs 2 s after a change: identifiers are gathered in
// idle slices of at most 2,000 items into unsigned 32-bit arrays of 65,536,
// each posted to the `ecuCount.worker` as it fills, which counts them and
// answers after the last; replies of outdated requests are dropped.
//
// The list holds every 11-bit identifier and the first `ECU_EXTENDED_LIMIT`
// 29-bit ones (see `EcuTally`); when more 29-bit ones came, `moreEcus` says
// so and those already listed stay.

import { EcuTally, type EcuCount, type EcuCountReply, type EcuCountRequest, type TransportMessage } from "../engine";
import { FRAME_KLINE } from "../logs";
import type { FrameStore } from "./frameStore";
import { swapInput, type IdleDeadlineLike, type Scheduler } from "./scheduler";

export const ECU_IDLE_SLICE_ITEMS = 2_000;
export const ECU_IDLE_MIN_REMAINING_MS = 2;
export const ECU_RECOUNT_DELAY_MS = 2_000;
export const ECU_LIVE_MIN_PERIOD_MS = 200;
export const ECU_LIVE_MIN_WAIT_MS = 50;
/** Identifiers per part of a recount's request (256 KiB). */
export const ECU_RECOUNT_PART_IDS = 65_536;

/** The part of a Worker the counter uses. */
export interface EcuWorkerLike {
  postMessage(message: EcuCountRequest, transfer: Transferable[]): void;
  onmessage: ((event: { data: EcuCountReply }) => void) | null;
  terminate(): void;
}

/** The background counter, or null where the host has no workers. */
export function createEcuCountWorker(): EcuWorkerLike | null {
  if (typeof Worker === "undefined") return null;
  try {
    return new Worker(new URL("./ecuCount.worker.ts", import.meta.url), {
      type: "module",
    }) as unknown as EcuWorkerLike;
  } catch (err) {
    console.error("Failed to start the ECU count worker:", err);
    return null;
  }
}

/** What the scheduling rule watches. */
export interface EcuScheduleInputs {
  frameRate: number;
  sourceFileLoaded: boolean;
  connected: boolean;
}

export class EcuCounter {
  /** Identifier → count: every 11-bit identifier, the first 29-bit ones up to the list's limit. */
  ecuCounts = new EcuTally();
  /** Identifiers of the list last published. */
  publishedEcuIds = new Set<number>();
  /** The published list, count descending then identifier ascending. */
  ecuList: EcuCount[] = [];
  /** Published with the list: 29-bit identifiers past its limit were seen and are not in it. */
  moreEcus = false;
  /** While set, the filter panel shows the list as loading. */
  counting = false;
  /** Bumped to ask for a full recount. */
  ecuRecountRevision = 0;

  private latestRequestId = 0;
  private generation = 0;
  private idleHandle: number | null = null;
  private liveTimer: number | null = null;
  private readonly recountTimers = new Set<number>();
  private lastRepublishMs = Number.NEGATIVE_INFINITY;
  private worker: EcuWorkerLike | null = null;
  /** The schedule's inputs at its last evaluation (see `evaluate`); none while `depsKnown` is false. */
  private readonly deps: unknown[] = new Array<unknown>(6).fill(undefined);
  private depsKnown = false;

  constructor(
    private readonly store: FrameStore,
    private readonly scheduler: Scheduler,
    private readonly onChange: () => void,
  ) {}

  /** Installs (or removes) the background counter. */
  attachWorker(worker: EcuWorkerLike | null): void {
    if (this.worker) {
      this.worker.onmessage = null;
      this.worker.terminate();
    }
    this.worker = worker;
    if (worker) worker.onmessage = (event) => this.onWorkerReply(event.data);
  }

  /** Publishes the counts when their identifier set differs from the one last published. */
  republishEcuCounts(): void {
    const counts = this.ecuCounts;
    let changed = counts.size !== this.publishedEcuIds.size || counts.cut !== this.moreEcus;
    if (!changed) {
      for (const id of counts.keysInOrder()) {
        if (!this.publishedEcuIds.has(id)) {
          changed = true;
          break;
        }
      }
    }
    if (changed) {
      this.publishedEcuIds = new Set(counts.keysInOrder());
      this.ecuList = counts.list();
      this.moreEcus = counts.cut;
    }
    // Live frames republish several times a second; an unchanged list redraws nothing.
    const wasCounting = this.counting;
    this.counting = false;
    if (changed || wasCounting) this.onChange();
  }

  /** Takes a complete count as the current one and publishes it. */
  publishEcuCounts(counts: EcuTally): void {
    this.ecuCounts = counts;
    this.publishedEcuIds = new Set(counts.keysInOrder());
    this.ecuList = counts.list();
    this.moreEcus = counts.cut;
    this.counting = false;
    this.onChange();
  }

  /** The worker's count, done on this thread. */
  countEcusSync(): void {
    const { frames, messages } = this.store;
    const counts = new EcuTally();
    if (frames.length > 0) {
      frames.forEachChunk(0, frames.length, (c, from, to) => {
        for (let r = from; r < to; r++) if ((c.flags[r] & FRAME_KLINE) === 0) counts.add(c.ids[r]);
      });
      for (const m of messages) if (m.transportProtocol === "kline") addEndpoints(counts, m);
    } else {
      for (const m of messages) addEndpoints(counts, m);
    }
    this.publishEcuCounts(counts);
  }

  /** A full recount: on the worker when there is one, else at once on this thread. */
  recountEcus(): void {
    this.cancelIdle();
    if (!this.worker) {
      this.countEcusSync();
      return;
    }
    const generation = ++this.generation;
    const requestId = ++this.latestRequestId;
    const { frames, messages } = this.store;
    if (frames.length === 0 && messages.length === 0) {
      this.publishEcuCounts(new EcuTally());
      return;
    }
    const slice = (take: (deadline: IdleDeadlineLike) => boolean, post: () => void) => {
      const step = (deadline: IdleDeadlineLike) => {
        this.idleHandle = null;
        if (generation !== this.generation) return;
        if (take(deadline)) post();
        else this.idleHandle = this.scheduler.requestIdleCallback(step);
      };
      this.idleHandle = this.scheduler.requestIdleCallback(step);
    };
    const mayTake = (taken: number, deadline: IdleDeadlineLike) =>
      taken < ECU_IDLE_SLICE_ITEMS && (deadline.didTimeout || deadline.timeRemaining() > ECU_IDLE_MIN_REMAINING_MS);

    if (frames.length > 0) {
      const frameCount = frames.length;
      const total = frameCount + messages.length;
      // The identifiers go in parts, each posted as it fills: a whole capture's
      // at once would be 4 bytes per frame held until the count is done.
      let part = new Uint32Array(Math.min(ECU_RECOUNT_PART_IDS, frameCount + 2 * messages.length));
      let used = 0;
      const send = (more: boolean) => {
        const ids = part.buffer;
        this.worker?.postMessage({ requestId, kind: "frames", ids, length: used, more }, [ids]);
        part = more ? new Uint32Array(ECU_RECOUNT_PART_IDS) : new Uint32Array(0);
        used = 0;
      };
      const add = (id: number) => {
        if (used === part.length) send(true);
        part[used++] = id;
      };
      let pos = 0;
      slice(
        (deadline) => {
          let taken = 0;
          while (pos < total && mayTake(taken, deadline)) {
            if (pos < frameCount) {
              const flags = frames.flagsAt(pos);
              if ((flags & FRAME_KLINE) === 0) add(frames.idAt(pos));
            } else {
              const m = messages[pos - frameCount];
              if (m.transportProtocol === "kline") {
                add(m.txId);
                if (m.rxId !== undefined) add(m.rxId);
              }
            }
            pos++;
            taken++;
          }
          return pos >= total;
        },
        () => send(false),
      );
      return;
    }
    const n = messages.length;
    const txIds = new Uint32Array(n);
    const rxIds = new Uint32Array(n);
    const hasRx = new Uint8Array(n);
    let pos = 0;
    slice(
      (deadline) => {
        let taken = 0;
        while (pos < n && mayTake(taken, deadline)) {
          const m = messages[pos];
          txIds[pos] = m.txId;
          if (m.rxId !== undefined) {
            rxIds[pos] = m.rxId;
            hasRx[pos] = 1;
          }
          pos++;
          taken++;
        }
        return pos >= n;
      },
      () => {
        this.worker?.postMessage(
          { requestId, kind: "isotp", txIds: txIds.buffer, rxIds: rxIds.buffer, hasRx: hasRx.buffer, length: n },
          [txIds.buffer, rxIds.buffer, hasRx.buffer],
        );
      },
    );
  }

  /**
   * The scheduling rule, run when the frame rate, the frames revision, the
   * frame count, the recount revision, the loaded file or the connection
   * state changed (calls with unchanged inputs do nothing).
   */
  evaluate(inputs: EcuScheduleInputs): void {
    const d = this.deps;
    // Every input is compared (and kept); the live intake asks after every drain.
    let changed = !this.depsKnown;
    changed = swapInput(d, 0, inputs.frameRate) || changed;
    changed = swapInput(d, 1, this.store.framesRevision) || changed;
    changed = swapInput(d, 2, this.store.frames.length) || changed;
    changed = swapInput(d, 3, this.ecuRecountRevision) || changed;
    changed = swapInput(d, 4, inputs.sourceFileLoaded) || changed;
    changed = swapInput(d, 5, inputs.connected) || changed;
    if (!changed) return;
    this.depsKnown = true;
    const live = !inputs.sourceFileLoaded && inputs.connected;
    if (live) {
      if (this.liveTimer !== null) return;
      const fps = inputs.frameRate > 0 ? inputs.frameRate : 1;
      const period = Math.max(1000 / fps, ECU_LIVE_MIN_PERIOD_MS);
      const elapsed = this.scheduler.now() - this.lastRepublishMs;
      if (elapsed >= period) {
        this.lastRepublishMs = this.scheduler.now();
        this.republishEcuCounts();
        return;
      }
      this.liveTimer = this.scheduler.setTimeout(
        () => {
          this.liveTimer = null;
          this.lastRepublishMs = this.scheduler.now();
          this.republishEcuCounts();
        },
        Math.max(period - elapsed, ECU_LIVE_MIN_WAIT_MS),
      );
      return;
    }
    if (!this.counting) {
      this.counting = true;
      this.onChange();
    }
    const timer = this.scheduler.setTimeout(() => {
      this.recountTimers.delete(timer);
      this.cancelLiveTimer();
      this.generation++;
      this.cancelIdle();
      this.lastRepublishMs = this.scheduler.now();
      this.recountEcus();
    }, ECU_RECOUNT_DELAY_MS);
    this.recountTimers.add(timer);
  }

  /** Empties counts and list (a replaced frame list, or a replaced message list without kept counts). */
  resetCounts(): void {
    this.ecuCounts = new EcuTally();
    this.publishedEcuIds = new Set();
    this.ecuList = [];
    this.moreEcus = false;
    this.counting = false;
  }

  /** `clearCapture`: counts and list emptied, a pending publication cancelled, now noted as the last one. */
  clear(): void {
    this.resetCounts();
    this.cancelLiveTimer();
    this.lastRepublishMs = this.scheduler.now();
  }

  /** Unmount: timers, slices and the worker end; outstanding replies are ignored. */
  dispose(): void {
    this.cancelLiveTimer();
    this.cancelIdle();
    this.generation++;
    for (const t of this.recountTimers) this.scheduler.clearTimeout(t);
    this.recountTimers.clear();
    this.attachWorker(null);
    this.depsKnown = false;
  }

  /** Handles a worker reply; a reply to an outdated request is dropped. */
  onWorkerReply(reply: EcuCountReply): void {
    if (reply.requestId !== this.latestRequestId) return;
    const counts = new EcuTally();
    for (const e of reply.ecus) counts.add(e.id, e.count);
    counts.unlisted = reply.unlisted;
    this.ecuCounts = counts;
    this.publishedEcuIds = new Set(counts.keysInOrder());
    this.ecuList = reply.ecus;
    this.moreEcus = counts.cut;
    this.counting = false;
    this.onChange();
  }

  private cancelIdle(): void {
    if (this.idleHandle !== null) this.scheduler.cancelIdleCallback(this.idleHandle);
    this.idleHandle = null;
  }

  private cancelLiveTimer(): void {
    if (this.liveTimer !== null) this.scheduler.clearTimeout(this.liveTimer);
    this.liveTimer = null;
  }
}

function addEndpoints(counts: EcuTally, m: TransportMessage): void {
  counts.add(m.txId);
  if (m.rxId !== undefined) counts.add(m.rxId);
}
