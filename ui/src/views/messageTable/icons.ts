// The light bulb and the four status icons of the hint line, drawn from the
// icon set's 24-unit outlines (lightbulb, circle-question-mark, circle-x,
// circle-check, hourglass), and the chevron that folds a hint.

import type { HintType } from "../../engine";

type Shape = { circle: [number, number, number] } | { path: string };

export interface IconOutline {
  shapes: readonly Shape[];
}

const circle: Shape = { circle: [12, 12, 10] };

export const LIGHT_BULB: IconOutline = {
  shapes: [
    { path: "M15 14c.2-1 .7-1.7 1.5-2.5 1-.9 1.5-2.2 1.5-3.5A6 6 0 0 0 6 8c0 1 .2 2.2 1.5 3.5.7.7 1.3 1.5 1.5 2.5" },
    { path: "M9 18h6" },
    { path: "M10 22h4" },
  ],
};

export const STATUS_ICONS: Record<HintType, IconOutline> = {
  request: { shapes: [circle, { path: "M9 9.5a3 2.5 0 0 1 6 0c0 2-2 2-3 3.5" }, { path: "M12 17h.01" }] },
  negative: { shapes: [circle, { path: "m15 9-6 6" }, { path: "m9 9 6 6" }] },
  positive: { shapes: [circle, { path: "m16 9-5.5 5.5L8 12" }] },
  busy: {
    shapes: [
      { path: "M5 22h14" },
      { path: "M5 2h14" },
      { path: "M17 22v-4.172a2 2 0 0 0-.586-1.414L12 12l-4.414 4.414A2 2 0 0 0 7 17.828V22" },
      { path: "M7 2v4.172a2 2 0 0 0 .586 1.414L12 12l4.414-4.414A2 2 0 0 0 17 6.172V2" },
    ],
  },
};

export const LIGHT_BULB_COLOR = "#fbbf24";
export const STATUS_COLORS: Record<HintType, string> = {
  request: "#60a5fa",
  negative: "#ef4444",
  positive: "#22c55e",
  busy: "#fb923c",
};

export const ICON_SIZE = 14;

const paths = new Map<string, Path2D | null>();

function pathOf(d: string): Path2D | null {
  let p = paths.get(d);
  if (p === undefined) {
    p = typeof Path2D === "undefined" ? null : new Path2D(d);
    paths.set(d, p);
  }
  return p;
}

/** Strokes an outline scaled to 14 px around (cx, cy). */
export function strokeIcon(
  ctx: CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D,
  icon: IconOutline,
  cx: number,
  cy: number,
  color: string,
): void {
  ctx.save();
  ctx.translate(cx - ICON_SIZE / 2, cy - ICON_SIZE / 2);
  ctx.scale(ICON_SIZE / 24, ICON_SIZE / 24);
  ctx.strokeStyle = color;
  ctx.lineWidth = 1.75;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  for (const s of icon.shapes) {
    if ("circle" in s) {
      ctx.beginPath();
      ctx.arc(s.circle[0], s.circle[1], s.circle[2], 0, Math.PI * 2);
      ctx.stroke();
    } else {
      const p = pathOf(s.path);
      if (p) ctx.stroke(p);
    }
  }
  ctx.restore();
}

// Stroking curved outlines costs far more than copying a bitmap, and a table
// draws two icons per row on every paint: each icon is stroked once per
// colour and pixel ratio into a small bitmap that paints then copy.
const SPRITE_SIZE = ICON_SIZE + 2;
const sprites = new Map<string, CanvasImageSource | null>();
const spriteIds = new WeakMap<IconOutline, number>();
let nextSpriteId = 0;

function spriteFor(icon: IconOutline, color: string, dpr: number): CanvasImageSource | null {
  let id = spriteIds.get(icon);
  if (id === undefined) {
    id = nextSpriteId++;
    spriteIds.set(icon, id);
  }
  const key = `${id}|${color}|${dpr}`;
  let sprite = sprites.get(key);
  if (sprite !== undefined) return sprite;
  sprite = null;
  const px = Math.ceil(SPRITE_SIZE * dpr);
  if (typeof OffscreenCanvas !== "undefined" && typeof Path2D !== "undefined") {
    const canvas = new OffscreenCanvas(px, px);
    const ctx = canvas.getContext("2d");
    if (ctx) {
      ctx.scale(dpr, dpr);
      strokeIcon(ctx, icon, SPRITE_SIZE / 2, SPRITE_SIZE / 2, color);
      sprite = canvas;
    }
  }
  sprites.set(key, sprite);
  return sprite;
}

/** Draws an icon 14 px wide centred on (cx, cy): a cached bitmap where the platform has one, else stroked. */
export function drawIcon(
  ctx: CanvasRenderingContext2D,
  icon: IconOutline,
  cx: number,
  cy: number,
  color: string,
  dpr = 1,
): void {
  const sprite = spriteFor(icon, color, dpr);
  if (sprite) ctx.drawImage(sprite, cx - SPRITE_SIZE / 2, cy - SPRITE_SIZE / 2, SPRITE_SIZE, SPRITE_SIZE);
  else strokeIcon(ctx, icon, cx, cy, color);
}

/** The chevron at (x, cy): pointing down when unfolded, right when folded. */
export function chevronPoints(x: number, cy: number, unfolded: boolean): [number, number][] {
  return unfolded
    ? [
        [x - 3.5, cy - 1.5],
        [x, cy + 2],
        [x + 3.5, cy - 1.5],
      ]
    : [
        [x - 1.5, cy - 3.5],
        [x + 2, cy],
        [x - 1.5, cy + 3.5],
      ];
}

export function drawChevron(
  ctx: CanvasRenderingContext2D,
  x: number,
  cy: number,
  unfolded: boolean,
  color: string,
): void {
  const pts = chevronPoints(x, cy, unfolded);
  ctx.save();
  ctx.strokeStyle = color;
  ctx.lineWidth = 1.7;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  ctx.beginPath();
  ctx.moveTo(pts[0][0], pts[0][1]);
  for (let i = 1; i < pts.length; i++) ctx.lineTo(pts[i][0], pts[i][1]);
  ctx.stroke();
  ctx.restore();
}
