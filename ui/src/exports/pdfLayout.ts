// Page layout of the PDF report: a summary page (title, source, time range,
// response times, export settings, legend) and a table with one row per
// record, page headers and footers. Coordinates are PDF points from the
// top-left corner, y growing downwards, as the PDF writer takes them; a text
// drawn at y has its baseline at y + size. The row-splitting rule and the word
// wrap are pure functions, so their geometry is testable without a writer.

import { IMPRINT_ADDRESS, IMPRINT_COPYRIGHT, IMPRINT_URL } from "./imprint";
import { PdfDocumentWriter, decodePng, type EmbeddedFont, type PdfImage } from "./pdfWriter";
import {
  summarizeRows,
  type PdfRecord,
  type PdfRecordSet,
  type PdfReportHeader,
  type PdfStatusIcon,
  type PdfTone,
} from "./pdfModel";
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
  font: EmbeddedFont;
  size: number;
  color: Rgb;
  icon?: PdfStatusIcon;
}

function seconds(us: number, originUs: number): string {
  return ((us - originUs) / 1e6).toFixed(6);
}

/** The rule above each page's footer. */
const FOOTER_TOP = PAGE_HEIGHT - 40;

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

export interface TypesetOptions {
  /** Hears whole percents: 0-95 while rows are laid out, 96 after the footers, 100 at the end. */
  progress?: (percent: number) => void;
  /** Bytes gathered before they go to the sink as one part. */
  partBytes?: number;
}

/**
 * Typesets one report as its rows arrive: the summary page(s) and the table
 * header at once, then `add` lays out rows in order, and `finish` draws the
 * footers and closes the file. The file's bytes go to `sink` in parts as
 * pages are done, so memory holds only the page being drawn.
 */
export class PdfReportTypesetter {
  private readonly doc: PdfDocumentWriter;
  private readonly fonts: Record<keyof ReportFonts, EmbeddedFont>;
  private readonly copy: PdfReportCopy;
  private readonly progress: (percent: number) => void;
  private cursor = 0;
  private replaced = false;
  private index = 0;
  private finished = false;
  private readonly onReplace = () => {
    this.replaced = true;
  };

  constructor(
    private readonly header: PdfReportHeader,
    assets: ReportAssets,
    sink: (part: Uint8Array) => void,
    options: TypesetOptions = {},
  ) {
    this.doc = new PdfDocumentWriter(sink, { width: PAGE_WIDTH, height: PAGE_HEIGHT }, options.partBytes);
    this.fonts = {
      title: this.doc.addFont(REPORT_FONT_NAMES.title, assets.title),
      body: this.doc.addFont(REPORT_FONT_NAMES.body, assets.body),
      label: this.doc.addFont(REPORT_FONT_NAMES.label, assets.label),
      mono: this.doc.addFont(REPORT_FONT_NAMES.mono, assets.mono),
    };
    this.copy = header.copy;
    this.progress = options.progress ?? (() => {});
    // Every page's footer carries a link over the web address.
    const copyrightWidth = this.fonts.body.widthOfTextAtSize(
      this.prepare(`${IMPRINT_COPYRIGHT} – `, this.fonts.body),
      8,
    );
    const addressWidth = this.fonts.body.widthOfTextAtSize(this.prepare(IMPRINT_ADDRESS, this.fonts.body), 8);
    this.doc.setPageLinks([
      { x: MARGIN + copyrightWidth, y: FOOTER_TOP + 19, width: addressWidth, height: 10, url: IMPRINT_URL },
    ]);
    this.summaryPage(decodePng(assets.logo));
    this.newPage();
    this.tableHeader();
    if (header.rows.count === 0) {
      this.cursor += 12;
      this.block(this.copy.empty);
    }
  }

  private prepare(text: string, font: ReportFont): string {
    return prepareText(text, font, this.onReplace);
  }

  private wrap(text: string, font: ReportFont, size: number, width: number): string[] {
    return wrapText(this.prepare(text, font), font, size, width);
  }

  private drawPrepared(text: string, x: number, y: number, font: EmbeddedFont, size: number, color: Rgb): void {
    if (text === "") return;
    this.doc.text(text, x, y + size, font, size, color);
  }

  private draw(text: string, x: number, y: number, font = this.fonts.body, size = 10, color: Rgb = COLORS.ink): void {
    this.drawPrepared(this.prepare(text, font), x, y, font, size, color);
  }

  private rule(y: number): void {
    this.doc.line(MARGIN, y, MARGIN + CONTENT_WIDTH, y, COLORS.rule, 0.5);
  }

  private box(x: number, y: number, w: number, h: number, c: Rgb): void {
    this.doc.fillRect(x, y, w, h, c);
  }

  private icon(x: number, y: number, kind: PdfStatusIcon): void {
    this.doc.fillCircle(x + ICON_SIZE / 2, y + ICON_SIZE / 2, ICON_SIZE / 2, TONE_COLORS[kind]);
    for (const [x1, y1, x2, y2] of ICON_STROKES[kind]) {
      this.doc.line(
        x + x1 * ICON_SIZE,
        y + y1 * ICON_SIZE,
        x + x2 * ICON_SIZE,
        y + y2 * ICON_SIZE,
        COLORS.white,
        0.95,
        true,
      );
    }
  }

  private newPage(): void {
    const { fonts, copy, header } = this;
    this.doc.addPage();
    this.draw("Quorvane", MARGIN, 17, fonts.title, 11, TONE_COLORS.request);
    const scopeLine = this.prepare(`${copy[header.view]} · ${copy[header.scope]}`, fonts.label);
    this.drawPrepared(
      scopeLine,
      MARGIN + CONTENT_WIDTH - fonts.label.widthOfTextAtSize(scopeLine, 9),
      20,
      fonts.label,
      9,
      COLORS.muted,
    );
    this.rule(36);
    this.cursor = PAGE_TOP;
  }

  private block(
    text: string,
    font = this.fonts.body,
    size = 11,
    color: Rgb = COLORS.ink,
    after = 4,
    width = CONTENT_WIDTH,
  ) {
    for (const line of this.wrap(text, font, size, width)) {
      if (this.cursor + size + 5 > BOTTOM) this.newPage();
      this.drawPrepared(line, MARGIN, this.cursor, font, size, color);
      this.cursor += size + 4;
    }
    this.cursor += after;
  }

  private summaryPage(logo: PdfImage): void {
    const { fonts, copy, header: set } = this;
    const count = numberFormat(set.locale);
    const millis = numberFormat(set.locale, { minimumFractionDigits: 3, maximumFractionDigits: 3 });
    const ms = (us: number) => millis.format(us / 1000);

    this.newPage();
    this.doc.image("quorvane-logo", logo, PAGE_WIDTH - MARGIN - 48, this.cursor, 48, 48);
    this.block(copy.title, fonts.title, 27, COLORS.ink, 2, CONTENT_WIDTH - 64);
    this.block(`${copy.source}: ${set.sourceName}`, fonts.body, 13, COLORS.muted, 5, CONTENT_WIDTH - 64);
    this.block(`${copy.created}: ${formatDate(set.capturedAt, set.locale)}`, fonts.body, 10, COLORS.muted, 10);

    const rows = set.rows;
    const period =
      rows.count > 0 && !set.syntheticTimestamps
        ? `${seconds(rows.lowestUs, set.timeOriginUs)} – ${seconds(rows.highestUs, set.timeOriginUs)} s`
        : "—";
    const summary: [string, string][] = [
      [copy.selection, copy[set.scope]],
      [copy.records, `${count.format(rows.count)} ${copy.of} ${count.format(set.totalCount)}`],
      [copy.period, period],
    ];
    const boxWidth = CONTENT_WIDTH / 3 - 6;
    const values = summary.map(([, v]) => this.wrap(v, fonts.body, 13, boxWidth - 20));
    const boxHeight = 31 + 17 * Math.max(...values.map((v) => v.length));
    if (this.cursor + boxHeight + 6 > BOTTOM) this.newPage();
    summary.forEach(([label], i) => {
      const x = MARGIN + (i * CONTENT_WIDTH) / 3;
      this.box(x, this.cursor, boxWidth, boxHeight, COLORS.box);
      this.draw(label, x + 10, this.cursor + 6, fonts.label, 9, COLORS.muted);
      values[i].forEach((line, j) =>
        this.drawPrepared(line, x + 10, this.cursor + 22 + 17 * j, fonts.body, 13, COLORS.ink),
      );
    });
    this.cursor += boxHeight + 13;

    this.block(`${copy.time_origin}: ${set.timeOriginUs}`, fonts.mono, 8.5, COLORS.muted, 1);
    this.block(set.syntheticTimestamps ? copy.synthetic_timestamps : copy.time_note, fonts.body, 10, COLORS.muted, 7);

    // Response times.
    const timing = set.timing;
    this.block(copy.response_timing, fonts.label, 11, COLORS.ink, 1);
    if (timing.overall) {
      const o = timing.overall;
      if (this.cursor + 45 > BOTTOM) this.newPage();
      const columns: [string, number][] = [
        [copy.best, o.bestUs],
        [copy.average, o.averageUs],
        [copy.worst, o.worstUs],
        [copy.jitter, o.jitterUs],
        [copy.p95, o.p95Us],
      ];
      columns.forEach(([label, us], i) => {
        const x = MARGIN + (i * CONTENT_WIDTH) / 5;
        this.draw(label, x, this.cursor, fonts.label, 9, COLORS.muted);
        this.draw(`${ms(us)} ms`, x, this.cursor + 14, fonts.mono, 11, TONE_COLORS.request);
      });
      this.cursor += 34;
      this.block(
        `${count.format(o.count)} ${copy.matched_responses} · ${copy[timing.basis]}`,
        fonts.body,
        9,
        COLORS.muted,
        1,
      );
      this.block(copy.timing_note, fonts.body, 9, COLORS.muted, 4);
      if (timing.ecus.length > 1) {
        for (const e of timing.ecus) {
          const id = e.id
            .toString(16)
            .toUpperCase()
            .padStart(e.id > 0x7ff ? 8 : 3, "0");
          const times = `${ms(e.bestUs)} / ${ms(e.averageUs)} / ${ms(e.worstUs)}`;
          this.block(
            `${id} · n=${e.count} · ${copy.best_avg_worst}: ${times} ms · ${copy.jitter}: ${ms(e.jitterUs)} ms`,
            fonts.body,
            9,
            COLORS.muted,
            0,
          );
        }
        this.cursor += 4;
      }
    } else {
      this.block(copy.timing_unavailable, fonts.body, 9, COLORS.muted, 4);
    }
    if (timing.skippedResponses !== 0 || timing.pendingResponses !== 0) {
      const excluded = `${copy.timing_excluded}: ${count.format(timing.skippedResponses)}`;
      this.block(
        `${excluded} · ${copy.timing_pending}: ${count.format(timing.pendingResponses)}`,
        fonts.body,
        9,
        COLORS.muted,
        5,
      );
    }

    if (set.filters.length > 0) {
      this.block(copy.filters, fonts.label, 11, COLORS.ink, 1);
      for (const line of set.filters) this.block(line, fonts.body, 10, COLORS.muted, 0);
      this.cursor += 8;
    }

    // Legend: one entry per (icon, tone) pair, in order of first appearance.
    if (rows.legend.length > 0) {
      if (this.cursor + 42 > BOTTOM) this.newPage();
      this.block(copy.legend, fonts.label, 9, COLORS.muted, 1);
      let x = MARGIN;
      for (const entry of rows.legend) {
        const caption = this.prepare(
          set.view === "transport" && !entry.icon ? copy.control : copy[entry.tone],
          fonts.body,
        );
        const width = fonts.body.widthOfTextAtSize(caption, 10) + 31;
        if (x + width > MARGIN + CONTENT_WIDTH && x > MARGIN) {
          this.cursor += 17;
          x = MARGIN;
          if (this.cursor + 14 > BOTTOM) this.newPage();
        }
        if (entry.icon) this.icon(x, this.cursor + 2, entry.icon);
        else this.box(x, this.cursor + 4, 6, 6, TONE_COLORS[entry.tone]);
        this.drawPrepared(caption, x + 14, this.cursor, fonts.body, 10, TONE_COLORS[entry.tone]);
        x += width;
      }
      this.cursor += 25;
    }
  }

  private tableHeader(): void {
    this.box(MARGIN, this.cursor, CONTENT_WIDTH, HEADER_HEIGHT, COLORS.ink);
    COLUMNS.forEach((c, i) =>
      this.draw(this.copy[c.key], COLUMN_X[i] + PAD, this.cursor + 6, this.fonts.label, 10, COLORS.white),
    );
    this.cursor += HEADER_HEIGHT;
  }

  private cell(
    texts: readonly string[],
    font: EmbeddedFont,
    size: number,
    color: Rgb,
    column: number,
    withIcon?: PdfStatusIcon,
  ): CellLine[] {
    const width = COLUMNS[column].width - 2 * PAD;
    const lines: CellLine[] = [];
    texts.forEach((text, t) => {
      const narrower = t === 0 && withIcon !== undefined;
      for (const line of this.wrap(text, font, size, narrower ? width - 12 : width))
        lines.push({ text: line, font, size, color });
    });
    if (withIcon !== undefined && lines.length > 0) lines[0].icon = withIcon;
    return lines;
  }

  private drawLine(line: CellLine, x: number, y: number): void {
    this.drawPrepared(line.text, x, y, line.font, line.size, line.color);
    if (line.icon) this.icon(x + line.font.widthOfTextAtSize(line.text, line.size) + ICON_GAP, y + 1, line.icon);
  }

  /** Lays out the next rows, in order. */
  add(records: readonly PdfRecord[]): void {
    if (this.finished) throw new Error("The report is already finished");
    const { fonts, copy, header: set } = this;
    const total = set.rows.count;
    for (const r of records) {
      const i = this.index++;
      const c = TONE_COLORS[r.tone];
      const fixed: CellLine[][] = [
        this.cell([String(r.number)], fonts.mono, 8.5, COLORS.muted, 0),
        this.cell([seconds(r.timestampUs, set.timeOriginUs)], fonts.mono, 8.5, COLORS.ink, 1),
        this.cell(r.address, fonts.mono, 8.5, c, 2),
        this.cell(r.kind, fonts.body, 10, c, 3, r.statusIcon),
        this.cell([String(r.data.length)], fonts.mono, 8.5, COLORS.ink, 4),
      ];
      const hints = this.cell(r.interpretation, fonts.body, 10.5, COLORS.ink, 5);
      let payload = hints.concat(this.cell(dumpLines(r.data), fonts.mono, 8.5, COLORS.payload, 5));
      if (payload.length === 0) payload = this.cell(["—"], fonts.body, 10, COLORS.muted, 5);
      const h = hints.length;
      const gap = h > 0 && r.data.length > 0 ? HINT_GAP : 0;
      const shape: RowShape = {
        fixedLines: Math.max(...fixed.map((f) => f.length)),
        payloadLines: payload.length,
        hintLines: h,
        gap,
      };
      planRow(shape, this.cursor).pieces.forEach((piece, p) => {
        if (piece.newPage) {
          this.newPage();
          this.tableHeader();
          if (p > 0) {
            this.draw(
              `${copy.number} ${r.number} · ${copy.continued}`,
              MARGIN + PAD,
              this.cursor + 4,
              fonts.label,
              9,
              c,
            );
            this.cursor += CONTINUATION_HEIGHT;
          }
        }
        const cursor = this.cursor;
        this.box(MARGIN, cursor, CONTENT_WIDTH, piece.height, i % 2 === 1 ? COLORS.oddRow : COLORS.white);
        this.box(MARGIN, cursor, 2, piece.height, c);
        fixed.forEach((lines, column) => {
          const shown = p > 0 ? lines : lines.slice(piece.start, piece.start + piece.take);
          shown.forEach((line, j) => this.drawLine(line, COLUMN_X[column] + PAD, cursor + PAD + LINE * j));
        });
        payload.slice(piece.start, piece.start + piece.take).forEach((line, j) => {
          const shift = j >= piece.hintsLeft ? piece.gapHere : 0;
          this.drawLine(line, COLUMN_X[5] + PAD, cursor + PAD + LINE * j + shift);
        });
        this.cursor += piece.height;
        this.rule(this.cursor);
      });
      if (i % 100 === 0) this.progress(Math.round((i / total) * 95));
    }
  }

  /** Number of pages begun so far. */
  get pages(): number {
    return this.doc.pages;
  }

  /** Draws the note on replaced characters and the footers, and writes the end of the file. */
  finish(): void {
    if (this.finished) return;
    this.finished = true;
    const { fonts, copy, header: set } = this;
    if (this.replaced) {
      this.cursor += 12;
      this.block(copy.unknown_glyph, fonts.body, 9, COLORS.muted);
    }
    const brand = this.prepare(`Quorvane ${set.appVersion}`, fonts.label);
    const brandWidth = fonts.label.widthOfTextAtSize(brand, 8.5);
    const brandSize = brandWidth > 0 ? Math.min(8.5, (8.5 * (CONTENT_WIDTH - 100)) / brandWidth) : 8.5;
    const copyright = this.prepare(`${IMPRINT_COPYRIGHT} – `, fonts.body);
    const address = this.prepare(IMPRINT_ADDRESS, fonts.body);
    const copyrightWidth = fonts.body.widthOfTextAtSize(copyright, 8);
    const y0 = FOOTER_TOP;
    const created = new Date(set.capturedAt);
    this.doc.finish(
      {
        title: `${copy.title} · ${set.sourceName}`,
        subject: `${copy[set.view]} · ${copy[set.scope]}`,
        creator: `Quorvane ${set.appVersion}`,
        creationDate: Number.isNaN(created.getTime()) ? null : created,
        language: set.locale.startsWith("de") ? "de" : "en",
      },
      (p, pages) => {
        this.rule(y0);
        this.drawPrepared(brand, MARGIN, y0 + 7, fonts.label, brandSize, COLORS.muted);
        this.drawPrepared(copyright, MARGIN, y0 + 19, fonts.body, 8, COLORS.muted);
        this.drawPrepared(address, MARGIN + copyrightWidth, y0 + 19, fonts.body, 8, COLORS.muted);
        const pageText = this.prepare(`${copy.page} ${p} ${copy.of} ${pages}`, fonts.body);
        this.drawPrepared(
          pageText,
          MARGIN + CONTENT_WIDTH - fonts.body.widthOfTextAtSize(pageText, 9),
          y0 + 18,
          fonts.body,
          9,
          COLORS.muted,
        );
        if (p === pages) this.progress(96);
      },
    );
    this.progress(100);
  }
}

/** Lays out a whole record set and returns the PDF file's bytes. */
export function buildPdfReport(
  set: PdfRecordSet,
  assets: ReportAssets,
  progress: (percent: number) => void = () => {},
): Uint8Array {
  const parts: Uint8Array[] = [];
  const { records, ...rest } = set;
  const typesetter = new PdfReportTypesetter({ ...rest, rows: summarizeRows(records) }, assets, (p) => parts.push(p), {
    progress,
  });
  typesetter.add(records);
  typesetter.finish();
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
