// What a click on the message canvas does, decided without a canvas.

import { HINT_LINE_HEIGHT, MAIN_LINE_HEIGHT } from "./layout";
import { PREVIEW_BYTES } from "./format";

export type MessageClick = "toggle-hint" | "toggle-data" | "select";

export interface ClickFacts {
  /** Distance of the click below the top of its row. */
  d: number;
  /** Horizontal position within the canvas. */
  x: number;
  showHints: boolean;
  /** Whether the row's visible hint has at least one detail (asked only when it matters). */
  hasHintDetails: () => boolean;
  dataLength: number;
  /** `getColumnStart` of the data column. */
  dataColumnStart: number;
}

/**
 * The hint line toggles the details when there are any; the main line's data
 * cell toggles the data block of a message longer than the preview; anything
 * else selects.
 */
export function classifyMessageClick(f: ClickFacts): MessageClick {
  if (f.showHints && f.d >= MAIN_LINE_HEIGHT && f.d < MAIN_LINE_HEIGHT + HINT_LINE_HEIGHT && f.hasHintDetails()) {
    return "toggle-hint";
  }
  if (f.d < MAIN_LINE_HEIGHT && f.dataLength > PREVIEW_BYTES && f.x >= f.dataColumnStart) return "toggle-data";
  return "select";
}

/** A new set with `value` added or removed. */
export function toggled(set: ReadonlySet<number>, value: number): Set<number> {
  const next = new Set(set);
  if (!next.delete(value)) next.add(value);
  return next;
}
