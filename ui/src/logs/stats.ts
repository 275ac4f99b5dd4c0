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
  const columns = frames instanceof FrameColumns ? frames : undefined;
  const list = frames as readonly CanFrame[];
  let entries: TopId[];
  let extendedFrames = 0;
  if (columns) {
    [entries, extendedFrames] = countColumnIds(columns);
  } else {
    const byId = new Map<number, TopId>();
    for (let i = 0; i < list.length; i++) {
      const id = list[i].id;
      const extended = list[i].extended === true;
      if (extended) extendedFrames++;
      const entry = byId.get(id);
      if (entry) entry.count++;
      else byId.set(id, { id, extended, count: 1 });
    }
    entries = [...byId.values()];
  }
  // Entries are in order of first appearance and sort is stable, so ties keep it.
  const topIds = entries.sort((a, b) => b.count - a.count).slice(0, TOP_ID_COUNT);
  const stats: FrameStats = {
    uniqueIds: entries.length,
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

/**
 * The identifiers of a table's rows in order of first appearance, with their
 * counts, and the number of extended rows. A million-row log has a few
 * hundred identifiers at most, so a small open-addressing table indexed by
 * the identifier's hash finds each row's entry in a step or two, where a Map
 * lookup per row took most of the time.
 */
function countColumnIds(c: FrameColumns): [TopId[], number] {
  const { ids, flags } = c;
  const entries: TopId[] = [];
  let keys = new Float64Array(64);
  let slots = new Int32Array(128);
  let mask = slots.length - 1;
  let extendedFrames = 0;
  let lastId = -1;
  let last: TopId | undefined;
  for (let i = 0; i < c.length; i++) {
    const id = ids[i];
    const extended = (flags[i] & FRAME_EXTENDED) !== 0;
    if (extended) extendedFrames++;
    if (id === lastId && last !== undefined) {
      last.count++;
      continue;
    }
    let h = Math.imul(id, 0x9e3779b1) & mask;
    for (;;) {
      const s = slots[h];
      if (s === 0) {
        last = { id, extended, count: 1 };
        entries.push(last);
        if (entries.length > keys.length) {
          const grown = new Float64Array(keys.length * 2);
          grown.set(keys);
          keys = grown;
        }
        keys[entries.length - 1] = id;
        slots[h] = entries.length;
        if (entries.length * 2 > slots.length) {
          slots = rehash(keys, entries.length, slots.length * 2);
          mask = slots.length - 1;
        }
        break;
      }
      if (keys[s - 1] === id) {
        last = entries[s - 1];
        last.count++;
        break;
      }
      h = (h + 1) & mask;
    }
    lastId = id;
  }
  return [entries, extendedFrames];
}

/** Slots of `size` (a power of two) for the first `n` keys: entry index + 1, 0 when free. */
function rehash(keys: Float64Array, n: number, size: number): Int32Array<ArrayBuffer> {
  const slots = new Int32Array(size);
  const mask = size - 1;
  for (let e = 0; e < n; e++) {
    let h = Math.imul(keys[e], 0x9e3779b1) & mask;
    while (slots[h] !== 0) h = (h + 1) & mask;
    slots[h] = e + 1;
  }
  return slots;
}
