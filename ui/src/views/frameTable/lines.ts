// The lines of a table row: its background, the 1 px border under it and the
// indicator bar at its left edge.

import type { ThemeColors } from "./canvas";

export const INDICATOR_X = 14;
export const INDICATOR_WIDTH = 4;

export interface RowChrome {
  y: number;
  height: number;
  /** Theme variable of the background. */
  background: string;
  /** y of the border line (relative to the canvas). */
  borderY: number;
  /** Theme variable of the indicator bar, or null for none. */
  indicator: string | null;
  indicatorY: number;
  indicatorHeight: number;
}

export function drawRowChrome(ctx: CanvasRenderingContext2D, colors: ThemeColors, width: number, row: RowChrome): void {
  ctx.fillStyle = colors[row.background];
  ctx.fillRect(0, row.y, width, row.height);
  ctx.fillStyle = colors["table-border"];
  ctx.fillRect(0, row.borderY, width, 1);
  if (row.indicator !== null) {
    ctx.fillStyle = colors[row.indicator];
    ctx.fillRect(INDICATOR_X, row.indicatorY, INDICATOR_WIDTH, row.indicatorHeight);
  }
}

/** Fills the canvas with `bg-primary`, then with the (possibly translucent) panel colour. */
export function fillPanel(ctx: CanvasRenderingContext2D, colors: ThemeColors, width: number, height: number): void {
  ctx.fillStyle = colors["bg-primary"];
  ctx.fillRect(0, 0, width, height);
  ctx.fillStyle = colors["table-panel-bg"];
  ctx.fillRect(0, 0, width, height);
}

/** The centred note of an empty table. */
export function drawEmptyNote(
  ctx: CanvasRenderingContext2D,
  colors: ThemeColors,
  width: number,
  height: number,
  text: string,
): void {
  ctx.fillStyle = colors["text-dimmed"];
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText(text, width / 2, height / 2);
}
