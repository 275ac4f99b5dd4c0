// The queue between the frame events and the intake: batches wait here, as
// runs of frame records or packed batches in arrival order, until the next
// animation frame (or a fallback timer) drains them all as one batch.

import { DecodeArena, decodePackedFrames, isPackedPayload, releasePackedPayload, type PackedFrames } from "../../host";
import type { CanFrame } from "../../engine";
import type { Scheduler } from "../scheduler";
import { timedIntake } from "./intakeTimes";

/**
 * Longest wait for an animation frame before queued frames are drained from a
 * timer instead. A page gets no animation frames while its window is hidden,
 * and some renderers hand them out only when something else repaints; the
 * queue must not wait for either.
 */
export const DRAIN_FALLBACK_MS = 100;

/** What waits for the drain: a run of frame records or a packed batch. */
export type QueuedFrames = CanFrame[] | PackedFrames;

export class FrameQueue {
  /** Batches waiting for the drain: runs of frame records and packed batches, in arrival order. */
  private queue: QueuedFrames[] = [];
  private queuedFrames = 0;
  /** Where packed batches are decoded; free again once the queue is drained. */
  private readonly packedArena = new DecodeArena();
  /** Payloads of the queued packed batches: their room is given back once they are stored. */
  private heldPayloads: object[] = [];
  private pendingDrain: number | null = null;
  private pendingDrainTimer: number | null = null;

  /** `process` takes a whole drained queue as one batch. */
  constructor(
    private readonly scheduler: Scheduler,
    private readonly process: (items: ReadonlyArray<QueuedFrames>) => void,
  ) {}

  /**
   * A `can-frame-batch` event: a list of frame records, or the same frames
   * packed in columns. A packed batch that cannot be read is dropped whole
   * with a warning; what is stored or queued stays.
   */
  onFrameBatch(payload: unknown): void {
    if (Array.isArray(payload)) {
      this.queueRecords(payload as CanFrame[]);
    } else if (isPackedPayload(payload)) {
      const packed = decodePackedFrames(payload, this.packedArena);
      if (typeof packed === "string" || packed.count === 0) {
        if (typeof packed === "string") console.warn(`Dropped a packed frame batch: ${packed}`);
        releasePackedPayload(payload);
        return;
      }
      this.heldPayloads.push(payload);
      this.queue.push(packed);
      this.queuedFrames += packed.count;
    } else {
      return;
    }
    this.scheduleDrain();
  }

  /** Queues frames as a frame event does, and schedules the drain. */
  enqueueFrames(frames: readonly CanFrame[]): void {
    this.queueRecords(frames);
    this.scheduleDrain();
  }

  /** Appends records to the run of records at the end of the queue. */
  private queueRecords(frames: readonly CanFrame[]): void {
    if (frames.length === 0) return;
    const last = this.queue[this.queue.length - 1];
    let run: CanFrame[];
    if (Array.isArray(last)) {
      run = last;
    } else {
      run = [];
      this.queue.push(run);
    }
    for (let i = 0; i < frames.length; i++) run.push(frames[i]);
    this.queuedFrames += frames.length;
  }

  /** Drops whatever waits and the drain asked for; the room of packed batches is given back. */
  clear(): void {
    this.queue = [];
    this.queuedFrames = 0;
    this.packedArena.reset();
    const held = this.heldPayloads;
    this.heldPayloads = [];
    for (let i = 0; i < held.length; i++) releasePackedPayload(held[i]);
    this.cancelDrain();
  }

  /**
   * Requests one animation frame for the drain unless one is pending, with a
   * timer that drains instead when no animation frame comes in time.
   */
  scheduleDrain(): void {
    if (this.pendingDrain !== null) return;
    this.pendingDrain = this.scheduler.requestAnimationFrame(this.drainOnFrame);
    this.pendingDrainTimer = this.scheduler.setTimeout(this.drainOnTimer, DRAIN_FALLBACK_MS);
  }

  // A callback that runs has used its handle: only the other one is cancelled.
  private readonly drainOnFrame = (): void => {
    this.pendingDrain = null;
    this.drain();
  };

  private readonly drainOnTimer = (): void => {
    this.pendingDrainTimer = null;
    this.drain();
  };

  private cancelDrain(): void {
    if (this.pendingDrain !== null) this.scheduler.cancelAnimationFrame(this.pendingDrain);
    if (this.pendingDrainTimer !== null) this.scheduler.clearTimeout(this.pendingDrainTimer);
    this.pendingDrain = null;
    this.pendingDrainTimer = null;
  }

  /** Takes the whole queue (leaving an empty one) and processes it as one batch. */
  drain(): void {
    this.cancelDrain();
    if (this.queue.length === 0) return;
    const batch = this.queue;
    const held = this.heldPayloads;
    this.queue = [];
    this.heldPayloads = [];
    this.queuedFrames = 0;
    try {
      timedIntake("drain", () => this.process(batch));
    } finally {
      // The batches' frames are copied into the store: their bytes are read no more.
      for (let i = 0; i < held.length; i++) releasePackedPayload(held[i]);
    }
    // The taken batches are stored; the arena is free unless more were queued meanwhile.
    if (this.queue.length === 0) this.packedArena.reset();
  }

  /** Frames waiting for the next drain. */
  get queuedFrameCount(): number {
    return this.queuedFrames;
  }
}
