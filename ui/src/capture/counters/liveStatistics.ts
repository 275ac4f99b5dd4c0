// The live statistics of the capture: every frame that reaches the intake is
// counted (before the recording filter) with its estimated bus bits; once a
// second the tick turns the counts into the frame rate and the busload. The
// K-Line timing the tick needs to flush a silent bus is kept here too.

import { busloadPercent } from "../../connection";

export const LIVE_TICK_MS = 1_000;

export interface LiveCounters {
  /** Every frame that reached the intake, counted before the recording filter. */
  totalFrames: number;
  totalFramesAtLastTick: number;
  /** Estimated bus bits of every frame that reached the intake. */
  busBits: number;
  busBitsAtLastTick: number;
  /** Frame index of the next stored frame. */
  nextFrameIndex: number;
  lastKlineDeviceTimeUs: number | undefined;
  lastKlineArrivalMs: number | undefined;
  /** Nominal bit rate for the busload; 0 = unknown. */
  busloadReferenceBps: number;
  /** Nominal ÷ data-phase rate for bit-rate-switching CAN FD frames. */
  dataPhaseScale: number;
  lastTickMs: number;
}

export class LiveStatistics {
  /** Written by the intake for every frame; read by the tick. */
  readonly counters: LiveCounters;
  frameRate = 0;
  /** Percent 0-100, or null when unknown. */
  busload: number | null = null;

  constructor(now: number) {
    this.counters = {
      totalFrames: 0,
      totalFramesAtLastTick: 0,
      busBits: 0,
      busBitsAtLastTick: 0,
      nextFrameIndex: 0,
      lastKlineDeviceTimeUs: undefined,
      lastKlineArrivalMs: undefined,
      busloadReferenceBps: 0,
      dataPhaseScale: 1,
      lastTickMs: now,
    };
  }

  /** Starts a tick period at `now` (the tick timer starts). */
  startPeriod(now: number): void {
    this.counters.lastTickMs = now;
  }

  /** The statistics tick at `now`: frame rate and busload of the period; true when either changed. */
  tick(now: number): boolean {
    const c = this.counters;
    const elapsed = (now - c.lastTickMs) / 1000;
    c.lastTickMs = now;
    const frames = c.totalFrames - c.totalFramesAtLastTick;
    c.totalFramesAtLastTick = c.totalFrames;
    const bits = c.busBits - c.busBitsAtLastTick;
    c.busBitsAtLastTick = c.busBits;
    const rate = elapsed > 0 ? Math.round(frames / elapsed) : 0;
    const load = busloadPercent(bits, elapsed, c.busloadReferenceBps);
    if (rate === this.frameRate && load === this.busload) return false;
    this.frameRate = rate;
    this.busload = load;
    return true;
  }

  /**
   * The device time the K-Line decoder has reached at `now`: the last K-Line
   * frame's time plus the time since it arrived; undefined before any.
   */
  klineDeviceTimeAt(now: number): number | undefined {
    const c = this.counters;
    if (c.lastKlineDeviceTimeUs === undefined || c.lastKlineArrivalMs === undefined) return undefined;
    return c.lastKlineDeviceTimeUs + Math.max(0, now - c.lastKlineArrivalMs) * 1000;
  }

  /** The busload's reference: nominal bit rate (0 = unknown) and the data-phase scale of CAN FD frames. */
  setReference(bps: number, dataPhaseScale: number): void {
    this.counters.busloadReferenceBps = bps;
    this.counters.dataPhaseScale = dataPhaseScale;
  }

  /** The source is inactive: the busload is unknown and K-Line timing forgotten; true when the busload changed. */
  sourceInactive(): boolean {
    const c = this.counters;
    c.lastKlineDeviceTimeUs = undefined;
    c.lastKlineArrivalMs = undefined;
    if (this.busload === null) return false;
    this.busload = null;
    return true;
  }

  /** Frame totals, rate and busload baselines and the next frame index back to 0. */
  reset(): void {
    const c = this.counters;
    c.totalFrames = 0;
    c.totalFramesAtLastTick = 0;
    c.busBits = 0;
    c.busBitsAtLastTick = 0;
    c.nextFrameIndex = 0;
  }

  /** Frame counters after a file of `frames` frames was loaded: the next tick shows 0 fps. */
  syncToLoaded(frames: number): void {
    const c = this.counters;
    c.totalFrames = frames;
    c.totalFramesAtLastTick = frames;
    c.nextFrameIndex = frames;
  }
}
