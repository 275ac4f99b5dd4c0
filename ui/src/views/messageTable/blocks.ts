// The parts of a message row under its main line: the hint line, the
// unfolded hint details and the unfolded data block.

import { classifyHintType, type Hint, type TransportMessage } from "../../engine";
import { MONO_FAMILY, TABLE_FONT, formatHexBytes, type ThemeColors } from "../frameTable";
import { LIGHT_BULB, LIGHT_BULB_COLOR, STATUS_COLORS, STATUS_ICONS, drawChevron, drawIcon } from "./icons";
import {
  DATA_BLOCK_PADDING,
  DATA_LINE_HEIGHT,
  HINT_DETAILS_PADDING,
  HINT_DETAIL_LINE_HEIGHT,
  HINT_LINE_HEIGHT,
} from "./layout";

/** Canvas width from which the hint details show a raw-bytes column. */
export const RAW_COLUMN_MIN_CANVAS = 640;
export const RAW_COLUMN_WIDTH = 180;

export interface HintFonts {
  hint: string;
  value: string;
  raw: string;
}

export function hintFonts(uiFontFamily: string): HintFonts {
  return { hint: `12px ${uiFontFamily}`, value: `500 12px ${uiFontFamily}`, raw: `11px ${MONO_FAMILY}` };
}

function clipped(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, draw: () => void): void {
  ctx.save();
  ctx.beginPath();
  ctx.rect(x, y, Math.max(0, w), h);
  ctx.clip();
  draw();
  ctx.restore();
}

/** The hint line at y1 (28 px): chevron when details exist, bulb, status icon and summary. */
export function drawHintLine(
  ctx: CanvasRenderingContext2D,
  colors: ThemeColors,
  fonts: HintFonts,
  width: number,
  y1: number,
  m: TransportMessage,
  hint: Hint | null,
  unfolded: boolean,
  dpr = 1,
): void {
  ctx.fillStyle = colors["hint-summary-bg"];
  ctx.fillRect(0, y1, width, HINT_LINE_HEIGHT);
  ctx.fillStyle = colors["table-border"];
  ctx.fillRect(0, y1 + HINT_LINE_HEIGHT - 1, width, 1);
  const cy = y1 + HINT_LINE_HEIGHT / 2;
  let x: number;
  if (hint && (hint.details?.length ?? 0) > 0) {
    drawChevron(ctx, 30, cy, unfolded, colors["hint-chevron"]);
    x = 44;
  } else {
    x = 40;
  }
  drawIcon(ctx, LIGHT_BULB, x + 6, cy - 0.5, LIGHT_BULB_COLOR, dpr);
  x += 20;
  if (!hint || hint.summary === "") return;
  const type = classifyHintType(m.data, m.direction, m);
  drawIcon(ctx, STATUS_ICONS[type], x + 6, cy, STATUS_COLORS[type], dpr);
  x += 18;
  const summaryX = x;
  ctx.font = fonts.hint;
  ctx.fillStyle = colors["hint-summary-text"];
  ctx.textAlign = "left";
  ctx.textBaseline = "middle";
  clipped(ctx, summaryX, y1, width - summaryX - 16, HINT_LINE_HEIGHT, () => ctx.fillText(hint.summary, summaryX, cy));
}

/** Column geometry of the hint details for a canvas `width` px wide. */
export function detailColumns(width: number): {
  nameX: number;
  nameW: number;
  valueX: number;
  valueW: number;
  rawX: number | null;
} {
  const nameX = 24;
  const nameW = Math.max(96, Math.min(160, width * 0.24));
  const rawX = width >= RAW_COLUMN_MIN_CANVAS ? width - 24 - RAW_COLUMN_WIDTH : null;
  const valueX = nameX + nameW + 16;
  const valueW = Math.max(80, (rawX ?? width - 24) - valueX - 8);
  return { nameX, nameW, valueX, valueW, rawX };
}

/** The unfolded details of a hint: name, value and raw bytes per line. */
export function drawHintDetails(
  ctx: CanvasRenderingContext2D,
  colors: ThemeColors,
  fonts: HintFonts,
  width: number,
  top: number,
  height: number,
  hint: Hint,
): void {
  const details = hint.details ?? [];
  ctx.fillStyle = colors["hint-details-bg"];
  ctx.fillRect(0, top, width, height);
  ctx.fillStyle = colors["table-border"];
  ctx.fillRect(0, top + height - 1, width, 1);
  const col = detailColumns(width);
  clipped(ctx, 0, top, width, height, () => {
    ctx.textBaseline = "middle";
    details.forEach((d, k) => {
      const cy = top + HINT_DETAILS_PADDING + HINT_DETAIL_LINE_HEIGHT / 2 + HINT_DETAIL_LINE_HEIGHT * k;
      const lineTop = cy - HINT_DETAIL_LINE_HEIGHT / 2;
      ctx.textAlign = "left";
      ctx.font = fonts.hint;
      ctx.fillStyle = colors["text-dimmed"];
      clipped(ctx, col.nameX, lineTop, col.nameW, HINT_DETAIL_LINE_HEIGHT, () =>
        ctx.fillText(`${d.name}:`, col.nameX, cy),
      );
      ctx.font = fonts.value;
      ctx.fillStyle = colors["hint-detail-value"];
      clipped(ctx, col.valueX, lineTop, col.valueW, HINT_DETAIL_LINE_HEIGHT, () =>
        ctx.fillText(d.value, col.valueX, cy),
      );
      if (d.rawBytes && col.rawX !== null) {
        const rawX = col.rawX;
        ctx.font = fonts.raw;
        ctx.fillStyle = colors["text-dimmed"];
        ctx.textAlign = "right";
        clipped(ctx, rawX, lineTop, RAW_COLUMN_WIDTH, HINT_DETAIL_LINE_HEIGHT, () =>
          ctx.fillText(`[${d.rawBytes}]`, rawX + RAW_COLUMN_WIDTH, cy),
        );
      }
    });
  });
}

/** The lines of an unfolded data block: `bytesPerLine` bytes each. */
export function dataBlockLines(data: ArrayLike<number>, bytesPerLine: number): string[] {
  const lines: string[] = [];
  for (let j = 0; j * bytesPerLine < data.length; j++) {
    const from = j * bytesPerLine;
    const to = Math.min(data.length, from + bytesPerLine);
    lines.push(formatHexBytes(Array.prototype.slice.call(data, from, to) as number[]));
  }
  return lines;
}

/** The unfolded data block at `top`. */
export function drawDataBlock(
  ctx: CanvasRenderingContext2D,
  colors: ThemeColors,
  width: number,
  top: number,
  height: number,
  data: ArrayLike<number>,
  bytesPerLine: number,
): void {
  ctx.fillStyle = colors["hint-details-bg"];
  ctx.fillRect(0, top, width, height);
  ctx.fillStyle = colors["table-border"];
  ctx.fillRect(0, top + height - 1, width, 1);
  clipped(ctx, 0, top, width, height, () => {
    ctx.font = TABLE_FONT;
    ctx.fillStyle = colors["table-data"];
    ctx.textAlign = "left";
    ctx.textBaseline = "top";
    dataBlockLines(data, bytesPerLine).forEach((line, j) =>
      ctx.fillText(line, 24, top + DATA_BLOCK_PADDING + DATA_LINE_HEIGHT * j),
    );
  });
}
