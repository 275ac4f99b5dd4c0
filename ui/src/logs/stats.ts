// Frame statistics shown with a loaded frame log.

import { FRAME_EXTENDED, FrameColumns } from "./frameColumns";
import type { CanFrame, FrameStats, TopId } from "./textLog";

/** How many identifiers `topIds` lists. */
export const TOP_ID_COUNT = 10;

/**
 * Counts frames per identifier value (standard and extended frames with the
 * same number count together; an entry keeps the flag of its first frame).
 * `topIds` is sorted by count, ties in order of first appearance.
 * `avgFramesPerSec` spans the first to the last frame in list order.
 */
export function computeFrameStats(frames: readonly CanFrame[] | FrameColumns): FrameStats {
  const byId = new Map<number, TopId>();
  let extendedFrames = 0;
  const columns = frames instanceof FrameColumns ? frames : undefined;
  const list = frames as readonly CanFrame[];
  for (let i = 0; i < frames.length; i++) {
    const id = columns ? columns.ids[i] : list[i].id;
    const extended = columns ? (columns.flags[i] & FRAME_EXTENDED) !== 0 : list[i].extended === true;
    if (extended) extendedFrames++;
    const entry = byId.get(id);
    if (entry) entry.count++;
    else byId.set(id, { id, extended, count: 1 });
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
    const last = frames.length - 1;
    const span = columns
      ? columns.timestamps[last] - columns.timestamps[0]
      : list[last].timestamp_us - list[0].timestamp_us;
    if (span > 0) stats.avgFramesPerSec = Math.round(frames.length / (span / 1_000_000));
  }
  return stats;
}
