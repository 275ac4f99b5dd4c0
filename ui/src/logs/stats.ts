// Frame statistics shown with a loaded frame log.

import type { CanFrame, FrameStats, TopId } from "./textLog";

/** How many identifiers `topIds` lists. */
export const TOP_ID_COUNT = 10;

/**
 * Counts frames per identifier value (standard and extended frames with the
 * same number count together; an entry keeps the flag of its first frame).
 * `topIds` is sorted by count, ties in order of first appearance.
 * `avgFramesPerSec` spans the first to the last frame in list order.
 */
export function computeFrameStats(frames: readonly CanFrame[]): FrameStats {
  const byId = new Map<number, TopId>();
  let extendedFrames = 0;
  for (const f of frames) {
    if (f.extended) extendedFrames++;
    const entry = byId.get(f.id);
    if (entry) entry.count++;
    else byId.set(f.id, { id: f.id, extended: f.extended === true, count: 1 });
  }
  // Map order is first appearance and sort is stable, so ties keep it.
  const topIds = [...byId.values()].sort((a, b) => b.count - a.count).slice(0, TOP_ID_COUNT);
  const stats: FrameStats = {
    uniqueIds: byId.size,
    standardFrames: frames.length - extendedFrames,
    extendedFrames,
    topIds,
  };
  if (frames.length >= 2) {
    const span = frames[frames.length - 1].timestamp_us - frames[0].timestamp_us;
    if (span > 0) stats.avgFramesPerSec = Math.round(frames.length / (span / 1_000_000));
  }
  return stats;
}
