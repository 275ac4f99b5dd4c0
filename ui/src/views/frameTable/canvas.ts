// What the canvas tables need of a canvas and its theme: an opaque 2D
// context, the device pixel ratio, and colours read by name from the theme
// variables on the document root.

/** The part of a canvas element the renderers use (tests pass a stand-in). */
export interface CanvasLike {
  width: number;
  height: number;
  style: { width: string; height: string };
  getContext(kind: "2d", options?: { alpha?: boolean }): CanvasRenderingContext2D | null;
}

/** Colour texts by theme variable name (without the leading "--"). */
export type ThemeColors = Record<string, string>;

/** A variable that is not defined reads as this. */
export const MISSING_COLOR = "#ffffff";

/**
 * Reads "--<name>" for every name from the computed style of `root`; an
 * empty value becomes "#ffffff".
 */
export function readThemeColors(names: readonly string[], root: Element | null = globalRoot()): ThemeColors {
  const colors: ThemeColors = {};
  const style = root && typeof getComputedStyle === "function" ? getComputedStyle(root) : null;
  for (const name of names) {
    const value = style ? style.getPropertyValue(`--${name}`).trim() : "";
    colors[name] = value === "" ? MISSING_COLOR : value;
  }
  return colors;
}

function globalRoot(): Element | null {
  return typeof document === "undefined" ? null : document.documentElement;
}

/** Device pixel ratio, 1 when unknown. */
export function devicePixelRatio(): number {
  const dpr = typeof window === "undefined" ? 1 : window.devicePixelRatio;
  return typeof dpr === "number" && dpr > 0 ? dpr : 1;
}

/** The opaque 2D context of `canvas`, or the error the tables report without one. */
export function opaqueContext(canvas: CanvasLike): CanvasRenderingContext2D {
  const ctx = canvas.getContext("2d", { alpha: false });
  if (!ctx) throw new Error("Failed to get 2D context");
  return ctx;
}

/** Sets the backing store to size × dpr and the displayed size to size, and scales the context. */
export function sizeCanvas(
  canvas: CanvasLike,
  ctx: CanvasRenderingContext2D,
  width: number,
  height: number,
  dpr: number,
): void {
  canvas.width = Math.max(0, Math.floor(width * dpr));
  canvas.height = Math.max(0, Math.floor(height * dpr));
  canvas.style.width = `${width}px`;
  canvas.style.height = `${height}px`;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
}

/** Resolves a cell colour: a theme variable name, or a literal colour starting with "#". */
export function resolveColor(colors: ThemeColors, color: string): string {
  return color.charCodeAt(0) === 35 /* # */ ? color : (colors[color] ?? MISSING_COLOR);
}

/** The shared 13 px monospace table font. */
export const TABLE_FONT = "13px ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, monospace";
export const MONO_FAMILY = "ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, monospace";

/** One text of a table row, placed and coloured, before it is drawn. */
export interface CellText {
  text: string;
  x: number;
  align: CanvasTextAlign;
  /** Theme variable name, or a literal colour starting with "#". */
  color: string;
}

/** Draws cell texts with the current font and baseline. */
export function drawCells(
  ctx: CanvasRenderingContext2D,
  colors: ThemeColors,
  cells: readonly CellText[],
  y: number,
): void {
  for (const c of cells) {
    if (c.text === "") continue;
    ctx.fillStyle = resolveColor(colors, c.color);
    ctx.textAlign = c.align;
    ctx.fillText(c.text, c.x, y);
  }
}

/**
 * The canvas, its opaque context, the pixel ratio, the size and the theme
 * colours that both table renderers hold.
 */
export abstract class CanvasTableBase {
  readonly canvas: CanvasLike;
  readonly ctx: CanvasRenderingContext2D;
  dpr: number;
  width = 0;
  height = 0;
  readonly font = TABLE_FONT;
  colors: ThemeColors = {};

  constructor(
    canvas: CanvasLike,
    dpr: number,
    private readonly colorNames: readonly string[],
  ) {
    this.canvas = canvas;
    this.ctx = opaqueContext(canvas);
    this.dpr = dpr;
    this.refreshColors();
  }

  /** Reads the colours again from the theme variables (of `root`, the document root by default). */
  refreshColors(root?: Element | null): void {
    this.colors = root === undefined ? readThemeColors(this.colorNames) : readThemeColors(this.colorNames, root);
  }

  /** The colour of a theme variable; "transparent" for none. */
  protected themeColor(name: string | null): string {
    return name === null ? "transparent" : this.colors[name];
  }

  /** Sizes the canvas for width × height CSS pixels; returns the width of "0" in the table font. */
  protected sizeTo(width: number, height: number): number {
    this.width = width;
    this.height = height;
    sizeCanvas(this.canvas, this.ctx, width, height, this.dpr);
    this.ctx.font = this.font;
    return this.ctx.measureText("0").width;
  }
}
