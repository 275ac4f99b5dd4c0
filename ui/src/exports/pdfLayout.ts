// Page layout of the PDF report: a summary page (title, source, time range,
// response times, export settings, legend) and a table with one row per
// record, page headers and footers. Coordinates are PDF points from the
// top-left corner, y growing downwards, as the PDF writer takes them; a text
// drawn at y has its baseline at y + size. The row-splitting rule and the word
// wrap are pure functions, so their geometry is testable without a writer.

import { jsPDF } from "jspdf";
import type { PdfRecord, PdfRecordSet, PdfStatusIcon, PdfTone } from "./pdfModel";
import type { PdfReportCopy } from "./pdfTexts";

export const PAGE_WIDTH = 595.28;
export const PAGE_HEIGHT = 841.89;
export const MARGIN = 32;
export const BOTTOM = 789;
export const LINE = 11;
export const PAD = 4;
export const HINT_GAP = 4;
export const BYTES_PER_LINE = 8;
export const CONTENT_WIDTH = PAGE_WIDTH - 2 * MARGIN;
export const ICON_SIZE = 9;
export const ICON_GAP = 3;
const HEADER_HEIGHT = 24;
/** A row no higher than this must fit below the cursor whole. */
export const FULL_ROW_LIMIT = BOTTOM - 72;
/** The cursor after a new page's header. */
const PAGE_TOP = 48;

export const COLUMNS = [
  { key: "number", width: 27 },
  { key: "time", width: 59 },
  { key: "address", width: 94 },
  { key: "type", width: 60 },
  { key: "bytes", width: 29 },
  { key: "payload", width: CONTENT_WIDTH - 269 },
] as const;

const COLUMN_X: number[] = [];
{
  let x = MARGIN;
  for (const c of COLUMNS) {
    COLUMN_X.push(x);
    x += c.width;
  }
}

type Rgb = readonly [number, number, number];

type ColourSetter = (r: string, g: string, b: string) => unknown;

/**
 * Sets a colour through one of the writer's colour setters with the fractions
 * written exactly as given: handed numbers, the writer rounds every channel to
 * two or three decimals (0.965 becomes 0.96), while a channel handed as a
 * decimal text goes into the operator unchanged.
 */
function setColour(doc: jsPDF, setter: "setFillColor" | "setTextColor" | "setDrawColor", c: Rgb): void {
  (doc[setter] as unknown as ColourSetter).call(doc, String(c[0]), String(c[1]), String(c[2]));
}

const COLORS = {
  ink: [0.09, 0.15, 0.23],
  muted: [0.32, 0.39, 0.46],
  payload: [0.23, 0.34, 0.47],
  rule: [0.83, 0.87, 0.9],
  white: [1, 1, 1],
  box: [0.95, 0.97, 0.98],
  oddRow: [0.965, 0.975, 0.985],
} satisfies Record<string, Rgb>;

export const TONE_COLORS: Record<PdfTone, Rgb> = {
  can: [0.09, 0.4, 0.34],
  can_fd: [0.42, 0.22, 0.57],
  kline: [0.57, 0.33, 0.08],
  request: [0.12, 0.33, 0.64],
  response: [0.12, 0.4, 0.48],
  positive: [0.09, 0.43, 0.31],
  negative: [0.68, 0.17, 0.19],
  busy: [0.57, 0.36, 0.05],
};

type Stroke = readonly [number, number, number, number];

const ICON_STROKES: Record<PdfStatusIcon, readonly Stroke[]> = {
  positive: [
    [0.25, 0.51, 0.43, 0.69],
    [0.43, 0.69, 0.76, 0.33],
  ],
  negative: [
    [0.31, 0.31, 0.69, 0.69],
    [0.31, 0.69, 0.69, 0.31],
  ],
  busy: [
    [0.5, 0.24, 0.5, 0.5],
    [0.5, 0.5, 0.69, 0.61],
  ],
  request: [
    [0.26, 0.5, 0.74, 0.5],
    [0.5, 0.27, 0.74, 0.5],
    [0.5, 0.73, 0.74, 0.5],
  ],
  response: [
    [0.26, 0.5, 0.74, 0.5],
    [0.5, 0.27, 0.26, 0.5],
    [0.5, 0.73, 0.26, 0.5],
  ],
};

/** A font as the layout measures it. */
export interface ReportFont {
  name: string;
  /** True when the code point is in the Basic Multilingual Plane and the font has a glyph for it. */
  supports: (codePoint: number) => boolean;
  widthOfTextAtSize: (text: string, size: number) => number;
}

export interface ReportFonts {
  title: ReportFont;
  body: ReportFont;
  label: ReportFont;
  mono: ReportFont;
}

/** The font files and the logo, as the worker loads them. */
export interface ReportAssets {
  title: Uint8Array;
  body: Uint8Array;
  label: Uint8Array;
  mono: Uint8Array;
  logo: Uint8Array;
}

export const REPORT_FONT_NAMES = {
  title: "Barlow-SemiBold",
  body: "BarlowCondensed-Regular",
  label: "BarlowCondensed-SemiBold",
  mono: "Iosevka-Regular",
} as const;

/**
 * Makes `text` drawable in `font`: line breaks and tabs become blanks, and a
 * code point the font cannot show becomes "[U+XXXX]" (`onReplace` hears it).
 */
export function prepareText(text: string, font: ReportFont, onReplace?: () => void): string {
  let out = "";
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    if (cp === 0x0d || cp === 0x0a || cp === 0x09) out += " ";
    else if (font.supports(cp)) out += ch;
    else {
      out += `[U+${cp.toString(16).toUpperCase().padStart(4, "0")}]`;
      onReplace?.();
    }
  }
  return out;
}

/** Wraps prepared text to `maxWidth`; always at least one line (possibly empty). */
export function wrapText(text: string, font: ReportFont, size: number, maxWidth: number): string[] {
  const fits = (t: string) => font.widthOfTextAtSize(t, size) <= maxWidth;
  const lines: string[] = [];
  let current = "";
  for (const word of text.split(/\s+/)) {
    if (word === "") continue;
    const candidate = current === "" ? word : `${current} ${word}`;
    if (fits(candidate)) {
      current = candidate;
      continue;
    }
    if (current !== "") {
      lines.push(current);
      current = "";
    }
    if (fits(word)) {
      current = word;
      continue;
    }
    for (const ch of word) {
      if (current !== "" && !fits(current + ch)) {
        lines.push(current);
        current = "";
      }
      current += ch;
    }
  }
  if (current !== "" || lines.length === 0) lines.push(current);
  return lines;
}

/** The hexadecimal dump of `data`, 8 bytes a line, with offsets when it needs more than one line. */
export function dumpLines(data: readonly number[]): string[] {
  const lines: string[] = [];
  const withOffset = data.length > BYTES_PER_LINE;
  for (let start = 0; start < data.length; start += BYTES_PER_LINE) {
    const chunk = data.slice(start, start + BYTES_PER_LINE);
    const hexPart = chunk
      .map((b) => b.toString(16).toUpperCase().padStart(2, "0"))
      .join(" ")
      .padEnd(23, " ");
    const ascii = chunk.map((b) => (b >= 32 && b <= 126 ? String.fromCharCode(b) : ".")).join("");
    const offset = withOffset ? `${start.toString(16).toUpperCase().padStart(4, "0")}  ` : "";
    lines.push(`${offset}${hexPart}  ${ascii}`);
  }
  return lines;
}

/** The line counts of one row: the largest of the first five cells, the payload column and its hint lines. */
export interface RowShape {
  fixedLines: number;
  payloadLines: number;
  hintLines: number;
  /** Hint-payload gap of the row: 4 when it has hint lines and data, else 0. */
  gap: number;
}

export interface RowPiece {
  /** A new page (with the table header, and the continuation label for later pieces) comes first. */
  newPage: boolean;
  /** The cursor at which the piece's background starts. */
  top: number;
  /** First payload line of the piece, and how many it draws. */
  start: number;
  take: number;
  /** Rows of height the piece occupies. */
  rows: number;
  /** Lines of the piece before the gap is drawn (Infinity: no gap in this piece). */
  hintsLeft: number;
  gapHere: number;
  height: number;
}

const TABLE_TOP = PAGE_TOP + HEADER_HEIGHT;
const CONTINUATION_HEIGHT = 20;

/**
 * Splits one row into pieces that fit between `cursor` and the bottom of the
 * page. Rows no higher than 717 points start on a new page unless they fit
 * whole; taller ones only need room for their first cells.
 */
export function planRow(shape: RowShape, cursor: number): { pieces: RowPiece[]; end: number } {
  const { fixedLines, hintLines: h, gap } = shape;
  const L = Math.max(fixedLines, shape.payloadLines);
  const full = L * LINE + 8 + gap;
  const m = Math.max(3, fixedLines);
  const minimum = m * LINE + 8 + (m > h ? gap : 0);
  const needed = full <= FULL_ROW_LIMIT ? full : minimum;
  const pieces: RowPiece[] = [];
  let newPage = false;
  if (cursor + needed > BOTTOM) {
    newPage = true;
    cursor = TABLE_TOP;
  }
  let k = 0;
  while (k < L) {
    const later = pieces.length > 0;
    if (later) {
      newPage = true;
      cursor = TABLE_TOP + CONTINUATION_HEIGHT;
    }
    const hintsLeft = gap > 0 && k < h ? h - k : Infinity;
    const available = BOTTOM - cursor - 8;
    let fit = Math.floor(available / LINE);
    if (fit > hintsLeft) fit = Math.max(hintsLeft, Math.floor((available - gap) / LINE));
    const take = Math.min(L - k, Math.max(1, fit));
    const rows = Math.max(take, later ? fixedLines : 0);
    const gapHere = take > hintsLeft ? gap : 0;
    const height = rows * LINE + 8 + gapHere;
    pieces.push({ newPage, top: cursor, start: k, take, rows, hintsLeft, gapHere, height });
    newPage = false;
    cursor += height;
    k += take;
  }
  return { pieces, end: cursor };
}

interface CellLine {
  text: string;
  font: ReportFont;
  size: number;
  color: Rgb;
  icon?: PdfStatusIcon;
}

function seconds(us: number, originUs: number): string {
  return ((us - originUs) / 1e6).toFixed(6);
}

/** The report's copyright line and web address; they name no real company or site. */
export const FOOTER_COPYRIGHT = "© 2024–2026 The Quorvane developers";
export const FOOTER_ADDRESS = "quorvane.example";
const FOOTER_URL = `https://${FOOTER_ADDRESS}/`;

function binaryString(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    s += String.fromCharCode.apply(null, Array.from(bytes.subarray(i, i + 0x8000)));
  }
  return s;
}

interface TtfMetrics {
  cmap: { unicode: { codeMap: Record<number, number> } };
  widthOfString: (text: string, size: number, charSpace: number) => number;
}

function registerFont(doc: jsPDF, name: string, bytes: Uint8Array): ReportFont {
  const file = `${name}.ttf`;
  doc.addFileToVFS(file, binaryString(bytes));
  doc.addFont(file, name, "normal", "normal", "Identity-H");
  const internal = doc.internal as unknown as { getFont: (n: string, s: string) => { metadata: TtfMetrics } };
  const metrics = internal.getFont(name, "normal").metadata;
  const codeMap = metrics.cmap.unicode.codeMap;
  return {
    name,
    supports: (cp) => cp <= 0xffff && (codeMap[cp] ?? 0) !== 0,
    widthOfTextAtSize: (text, size) => metrics.widthOfString(text, size, 0),
  };
}

function numberFormat(locale: string, options?: Intl.NumberFormatOptions): Intl.NumberFormat {
  try {
    return new Intl.NumberFormat(locale, options);
  } catch {
    return new Intl.NumberFormat("en", options);
  }
}

function formatDate(iso: string, locale: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return iso;
  const options: Intl.DateTimeFormatOptions = { dateStyle: "medium", timeStyle: "long" };
  try {
    return new Intl.DateTimeFormat(locale, options).format(date);
  } catch {
    return new Intl.DateTimeFormat("en", options).format(date);
  }
}

/** Lays out `set` and returns the PDF file's bytes. */
export function buildPdfReport(
  set: PdfRecordSet,
  assets: ReportAssets,
  progress: (percent: number) => void = () => {},
): Uint8Array {
  const doc = new jsPDF({
    orientation: "portrait",
    unit: "pt",
    format: [PAGE_WIDTH, PAGE_HEIGHT],
    compress: true,
    putOnlyUsedFonts: true,
  });
  const fonts: ReportFonts = {
    title: registerFont(doc, REPORT_FONT_NAMES.title, assets.title),
    body: registerFont(doc, REPORT_FONT_NAMES.body, assets.body),
    label: registerFont(doc, REPORT_FONT_NAMES.label, assets.label),
    mono: registerFont(doc, REPORT_FONT_NAMES.mono, assets.mono),
  };
  const copy: PdfReportCopy = set.copy;
  const count = numberFormat(set.locale);
  const millis = numberFormat(set.locale, { minimumFractionDigits: 3, maximumFractionDigits: 3 });
  const ms = (us: number) => millis.format(us / 1000);

  let cursor = 0;
  let started = false;
  let replaced = false;
  const onReplace = () => {
    replaced = true;
  };
  const prepare = (text: string, font: ReportFont) => prepareText(text, font, onReplace);
  const wrap = (text: string, font: ReportFont, size: number, width: number) =>
    wrapText(prepare(text, font), font, size, width);

  let currentFont = "";
  let currentSize = -1;
  const fill = (c: Rgb) => setColour(doc, "setFillColor", c);
  const drawPrepared = (text: string, x: number, y: number, font: ReportFont, size: number, color: Rgb) => {
    if (text === "") return;
    if (font.name !== currentFont) {
      doc.setFont(font.name, "normal");
      currentFont = font.name;
    }
    if (size !== currentSize) {
      doc.setFontSize(size);
      currentSize = size;
    }
    setColour(doc, "setTextColor", color);
    doc.text(text, x, y + size, { baseline: "alphabetic" });
  };
  const draw = (
    text: string,
    x: number,
    y: number,
    font: ReportFont = fonts.body,
    size = 10,
    color: Rgb = COLORS.ink,
  ) => drawPrepared(prepare(text, font), x, y, font, size, color);
  const rule = (y: number) => {
    setColour(doc, "setDrawColor", COLORS.rule);
    doc.setLineWidth(0.5);
    doc.line(MARGIN, y, MARGIN + CONTENT_WIDTH, y);
  };
  const box = (x: number, y: number, w: number, h: number, c: Rgb) => {
    fill(c);
    doc.rect(x, y, w, h, "F");
  };
  const icon = (x: number, y: number, kind: PdfStatusIcon) => {
    fill(TONE_COLORS[kind]);
    doc.circle(x + ICON_SIZE / 2, y + ICON_SIZE / 2, ICON_SIZE / 2, "F");
    setColour(doc, "setDrawColor", COLORS.white);
    doc.setLineWidth(0.95);
    doc.setLineCap("round");
    doc.setLineJoin("round");
    for (const [x1, y1, x2, y2] of ICON_STROKES[kind]) {
      doc.line(x + x1 * ICON_SIZE, y + y1 * ICON_SIZE, x + x2 * ICON_SIZE, y + y2 * ICON_SIZE);
    }
    doc.setLineCap("butt");
    doc.setLineJoin("miter");
  };
  const newPage = () => {
    if (started) doc.addPage([PAGE_WIDTH, PAGE_HEIGHT], "portrait");
    started = true;
    draw("Quorvane", MARGIN, 17, fonts.title, 11, TONE_COLORS.request);
    const scopeLine = prepare(`${copy[set.view]} · ${copy[set.scope]}`, fonts.label);
    drawPrepared(
      scopeLine,
      MARGIN + CONTENT_WIDTH - fonts.label.widthOfTextAtSize(scopeLine, 9),
      20,
      fonts.label,
      9,
      COLORS.muted,
    );
    rule(36);
    cursor = PAGE_TOP;
  };
  const block = (
    text: string,
    font = fonts.body,
    size = 11,
    color: Rgb = COLORS.ink,
    after = 4,
    width = CONTENT_WIDTH,
  ) => {
    for (const line of wrap(text, font, size, width)) {
      if (cursor + size + 5 > BOTTOM) newPage();
      drawPrepared(line, MARGIN, cursor, font, size, color);
      cursor += size + 4;
    }
    cursor += after;
  };

  // --- first page --------------------------------------------------------
  newPage();
  doc.addImage(assets.logo, "PNG", PAGE_WIDTH - MARGIN - 48, cursor, 48, 48, "quorvane-logo");
  block(copy.title, fonts.title, 27, COLORS.ink, 2, CONTENT_WIDTH - 64);
  block(`${copy.source}: ${set.sourceName}`, fonts.body, 13, COLORS.muted, 5, CONTENT_WIDTH - 64);
  block(`${copy.created}: ${formatDate(set.capturedAt, set.locale)}`, fonts.body, 10, COLORS.muted, 10);

  const records = set.records;
  let period = "—";
  if (records.length > 0 && !set.syntheticTimestamps) {
    let lo = Infinity;
    let hi = -Infinity;
    for (const r of records) {
      if (r.timestampUs < lo) lo = r.timestampUs;
      if (r.timestampUs > hi) hi = r.timestampUs;
    }
    period = `${seconds(lo, set.timeOriginUs)} – ${seconds(hi, set.timeOriginUs)} s`;
  }
  const summary: [string, string][] = [
    [copy.selection, copy[set.scope]],
    [copy.records, `${count.format(records.length)} ${copy.of} ${count.format(set.totalCount)}`],
    [copy.period, period],
  ];
  const boxWidth = CONTENT_WIDTH / 3 - 6;
  const values = summary.map(([, v]) => wrap(v, fonts.body, 13, boxWidth - 20));
  const boxHeight = 31 + 17 * Math.max(...values.map((v) => v.length));
  if (cursor + boxHeight + 6 > BOTTOM) newPage();
  summary.forEach(([label], i) => {
    const x = MARGIN + (i * CONTENT_WIDTH) / 3;
    box(x, cursor, boxWidth, boxHeight, COLORS.box);
    draw(label, x + 10, cursor + 6, fonts.label, 9, COLORS.muted);
    values[i].forEach((line, j) => drawPrepared(line, x + 10, cursor + 22 + 17 * j, fonts.body, 13, COLORS.ink));
  });
  cursor += boxHeight + 13;

  block(`${copy.time_origin}: ${set.timeOriginUs}`, fonts.mono, 8.5, COLORS.muted, 1);
  block(set.syntheticTimestamps ? copy.synthetic_timestamps : copy.time_note, fonts.body, 10, COLORS.muted, 7);

  // Response times.
  const timing = set.timing;
  block(copy.response_timing, fonts.label, 11, COLORS.ink, 1);
  if (timing.overall) {
    const o = timing.overall;
    if (cursor + 45 > BOTTOM) newPage();
    const columns: [string, number][] = [
      [copy.best, o.bestUs],
      [copy.average, o.averageUs],
      [copy.worst, o.worstUs],
      [copy.jitter, o.jitterUs],
      [copy.p95, o.p95Us],
    ];
    columns.forEach(([label, us], i) => {
      const x = MARGIN + (i * CONTENT_WIDTH) / 5;
      draw(label, x, cursor, fonts.label, 9, COLORS.muted);
      draw(`${ms(us)} ms`, x, cursor + 14, fonts.mono, 11, TONE_COLORS.request);
    });
    cursor += 34;
    block(`${count.format(o.count)} ${copy.matched_responses} · ${copy[timing.basis]}`, fonts.body, 9, COLORS.muted, 1);
    block(copy.timing_note, fonts.body, 9, COLORS.muted, 4);
    if (timing.ecus.length > 1) {
      for (const e of timing.ecus) {
        const id = e.id
          .toString(16)
          .toUpperCase()
          .padStart(e.id > 0x7ff ? 8 : 3, "0");
        const times = `${ms(e.bestUs)} / ${ms(e.averageUs)} / ${ms(e.worstUs)}`;
        block(
          `${id} · n=${e.count} · ${copy.best_avg_worst}: ${times} ms · ${copy.jitter}: ${ms(e.jitterUs)} ms`,
          fonts.body,
          9,
          COLORS.muted,
          0,
        );
      }
      cursor += 4;
    }
  } else {
    block(copy.timing_unavailable, fonts.body, 9, COLORS.muted, 4);
  }
  if (timing.skippedResponses !== 0 || timing.pendingResponses !== 0) {
    const excluded = `${copy.timing_excluded}: ${count.format(timing.skippedResponses)}`;
    block(
      `${excluded} · ${copy.timing_pending}: ${count.format(timing.pendingResponses)}`,
      fonts.body,
      9,
      COLORS.muted,
      5,
    );
  }

  if (set.filters.length > 0) {
    block(copy.filters, fonts.label, 11, COLORS.ink, 1);
    for (const line of set.filters) block(line, fonts.body, 10, COLORS.muted, 0);
    cursor += 8;
  }

  // Legend: one entry per (icon, tone) pair, in order of first appearance.
  const legend = new Map<string, { icon?: PdfStatusIcon; tone: PdfTone; caption: string }>();
  for (const r of records) {
    const key = `${r.statusIcon ?? "swatch"}|${r.tone}`;
    if (legend.has(key)) continue;
    const caption = set.view === "transport" && !r.statusIcon ? copy.control : copy[r.tone];
    legend.set(key, { icon: r.statusIcon, tone: r.tone, caption });
  }
  if (legend.size > 0) {
    if (cursor + 42 > BOTTOM) newPage();
    block(copy.legend, fonts.label, 9, COLORS.muted, 1);
    let x = MARGIN;
    for (const entry of legend.values()) {
      const caption = prepare(entry.caption, fonts.body);
      const width = fonts.body.widthOfTextAtSize(caption, 10) + 31;
      if (x + width > MARGIN + CONTENT_WIDTH && x > MARGIN) {
        cursor += 17;
        x = MARGIN;
        if (cursor + 14 > BOTTOM) newPage();
      }
      if (entry.icon) icon(x, cursor + 2, entry.icon);
      else box(x, cursor + 4, 6, 6, TONE_COLORS[entry.tone]);
      drawPrepared(caption, x + 14, cursor, fonts.body, 10, TONE_COLORS[entry.tone]);
      x += width;
    }
    cursor += 25;
  }

  // --- table ---------------------------------------------------------------
  const tableHeader = () => {
    box(MARGIN, cursor, CONTENT_WIDTH, HEADER_HEIGHT, COLORS.ink);
    COLUMNS.forEach((c, i) => draw(copy[c.key], COLUMN_X[i] + PAD, cursor + 6, fonts.label, 10, COLORS.white));
    cursor += HEADER_HEIGHT;
  };
  newPage();
  tableHeader();
  if (records.length === 0) {
    cursor += 12;
    block(copy.empty);
  }

  const cell = (
    texts: string[],
    font: ReportFont,
    size: number,
    color: Rgb,
    column: number,
    withIcon?: PdfStatusIcon,
  ): CellLine[] => {
    const width = COLUMNS[column].width - 2 * PAD;
    const lines: CellLine[] = [];
    texts.forEach((text, t) => {
      const narrower = t === 0 && withIcon !== undefined;
      for (const line of wrap(text, font, size, narrower ? width - 12 : width))
        lines.push({ text: line, font, size, color });
    });
    if (withIcon !== undefined && lines.length > 0) lines[0].icon = withIcon;
    return lines;
  };
  const drawLine = (line: CellLine, x: number, y: number) => {
    drawPrepared(line.text, x, y, line.font, line.size, line.color);
    if (line.icon) icon(x + line.font.widthOfTextAtSize(line.text, line.size) + ICON_GAP, y + 1, line.icon);
  };

  records.forEach((r: PdfRecord, i) => {
    const c = TONE_COLORS[r.tone];
    const fixed: CellLine[][] = [
      cell([String(r.number)], fonts.mono, 8.5, COLORS.muted, 0),
      cell([seconds(r.timestampUs, set.timeOriginUs)], fonts.mono, 8.5, COLORS.ink, 1),
      cell(r.address, fonts.mono, 8.5, c, 2),
      cell(r.kind, fonts.body, 10, c, 3, r.statusIcon),
      cell([String(r.data.length)], fonts.mono, 8.5, COLORS.ink, 4),
    ];
    const hints = cell(r.interpretation, fonts.body, 10.5, COLORS.ink, 5);
    let payload = hints.concat(cell(dumpLines(r.data), fonts.mono, 8.5, COLORS.payload, 5));
    if (payload.length === 0) payload = cell(["—"], fonts.body, 10, COLORS.muted, 5);
    const h = hints.length;
    const gap = h > 0 && r.data.length > 0 ? HINT_GAP : 0;
    const shape: RowShape = {
      fixedLines: Math.max(...fixed.map((f) => f.length)),
      payloadLines: payload.length,
      hintLines: h,
      gap,
    };
    planRow(shape, cursor).pieces.forEach((piece, p) => {
      if (piece.newPage) {
        newPage();
        tableHeader();
        if (p > 0) {
          draw(`${copy.number} ${r.number} · ${copy.continued}`, MARGIN + PAD, cursor + 4, fonts.label, 9, c);
          cursor += CONTINUATION_HEIGHT;
        }
      }
      box(MARGIN, cursor, CONTENT_WIDTH, piece.height, i % 2 === 1 ? COLORS.oddRow : COLORS.white);
      box(MARGIN, cursor, 2, piece.height, c);
      fixed.forEach((lines, column) => {
        const shown = p > 0 ? lines : lines.slice(piece.start, piece.start + piece.take);
        shown.forEach((line, j) => drawLine(line, COLUMN_X[column] + PAD, cursor + PAD + LINE * j));
      });
      payload.slice(piece.start, piece.start + piece.take).forEach((line, j) => {
        const shift = j >= piece.hintsLeft ? piece.gapHere : 0;
        drawLine(line, COLUMN_X[5] + PAD, cursor + PAD + LINE * j + shift);
      });
      cursor += piece.height;
      rule(cursor);
    });
    if (i % 100 === 0) progress(Math.round((i / records.length) * 95));
  });

  if (replaced) {
    cursor += 12;
    block(copy.unknown_glyph, fonts.body, 9, COLORS.muted);
  }

  // --- footers ---------------------------------------------------------------
  const pages = doc.getNumberOfPages();
  const brand = prepare(`Quorvane ${set.appVersion}`, fonts.label);
  const brandWidth = fonts.label.widthOfTextAtSize(brand, 8.5);
  const brandSize = brandWidth > 0 ? Math.min(8.5, (8.5 * (CONTENT_WIDTH - 100)) / brandWidth) : 8.5;
  const copyright = prepare(`${FOOTER_COPYRIGHT} – `, fonts.body);
  const address = prepare(FOOTER_ADDRESS, fonts.body);
  const copyrightWidth = fonts.body.widthOfTextAtSize(copyright, 8);
  const addressWidth = fonts.body.widthOfTextAtSize(address, 8);
  for (let p = 1; p <= pages; p++) {
    doc.setPage(p);
    const y0 = PAGE_HEIGHT - 40;
    rule(y0);
    drawPrepared(brand, MARGIN, y0 + 7, fonts.label, brandSize, COLORS.muted);
    drawPrepared(copyright, MARGIN, y0 + 19, fonts.body, 8, COLORS.muted);
    drawPrepared(address, MARGIN + copyrightWidth, y0 + 19, fonts.body, 8, COLORS.muted);
    doc.link(MARGIN + copyrightWidth, y0 + 19, addressWidth, 10, { url: FOOTER_URL });
    const pageText = prepare(`${copy.page} ${p} ${copy.of} ${pages}`, fonts.body);
    drawPrepared(
      pageText,
      MARGIN + CONTENT_WIDTH - fonts.body.widthOfTextAtSize(pageText, 9),
      y0 + 18,
      fonts.body,
      9,
      COLORS.muted,
    );
  }
  progress(96);

  doc.setProperties({
    title: `${copy.title} · ${set.sourceName}`,
    subject: `${copy[set.view]} · ${copy[set.scope]}`,
    creator: `Quorvane ${set.appVersion}`,
  });
  const created = new Date(set.capturedAt);
  if (!Number.isNaN(created.getTime())) doc.setCreationDate(created);
  doc.setLanguage(set.locale.startsWith("de") ? "de" : "en");
  const bytes = new Uint8Array(doc.output("arraybuffer"));
  progress(100);
  return bytes;
}
