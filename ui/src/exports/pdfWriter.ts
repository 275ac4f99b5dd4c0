// A PDF file written front to back in parts: each page's content stream and
// page object go out as soon as the page is done, so a report of tens of
// thousands of pages never exists whole in memory. What must wait for the end
// (the page tree, the shared resources, the fonts subset to the glyphs used,
// the footer streams that carry the page count, the cross-reference table) is
// small per page and written last.
//
// Layout of a file:
//
//   %PDF-1.3, binary comment
//   image XObject (and its soft mask)            when the page draws it
//   per page: content stream, page object        as each page ends
//   per page: footer content stream              at the end
//   fonts: file, ToUnicode map, descriptor, CID font, Type0 font (used ones only)
//   resources, page tree, document information, catalogue
//   cross-reference table, trailer
//
// Every page's /Contents is [body footer]; all pages share one resource
// dictionary. Coordinates given to this writer are PDF points from the top-left
// corner (y downwards), as the layout thinks of them.

import { unzlibSync, zlibSync } from "fflate";
import { jsPDF } from "jspdf";

// ---------------------------------------------------------------------------
// TrueType fonts

/** What this writer uses of the TrueType parser that comes with the PDF library. */
interface TrueTypeFont {
  cmap: { unicode: { codeMap: Record<number, number> } };
  characterToGlyph(code: number): number;
  widthOfGlyph(glyph: number): number;
  subset: { encode(glyphs: number[], indexToLocFormat: number): Uint8Array | number[] };
  bbox: number[];
  flags: number;
  stemV: number;
  italicAngle: number;
  ascender: number;
  decender: number;
  capHeight: number;
}

const TTFFont = (jsPDF as unknown as { API: { TTFFont: { open(data: Uint8Array): TrueTypeFont } } }).API.TTFFont;

/**
 * One TrueType font embedded with Identity-H encoding: text is written as
 * glyph numbers, and the font file keeps the glyphs used (its subset).
 */
export class EmbeddedFont {
  /** Name in the page resources (`/F1` …). */
  readonly resource: string;
  private readonly ttf: TrueTypeFont;
  private readonly codeMap: Record<number, number>;
  /** Advance width of each BMP character in thousandths of the size; NaN until asked. */
  private readonly advance = new Float64Array(0x10000).fill(NaN);
  /** Glyphs used, and the character each stands for (ToUnicode). */
  private readonly used = new Map<number, number>();
  private hexCache = new Map<number, string>();

  constructor(
    readonly name: string,
    bytes: Uint8Array,
    index: number,
  ) {
    this.resource = `F${index}`;
    this.ttf = TTFFont.open(bytes);
    this.codeMap = this.ttf.cmap.unicode.codeMap;
  }

  /** True when the code point is in the Basic Multilingual Plane and the font has a glyph for it. */
  supports(codePoint: number): boolean {
    return codePoint <= 0xffff && (this.codeMap[codePoint] ?? 0) !== 0;
  }

  private advanceOf(code: number): number {
    let w = this.advance[code];
    if (Number.isNaN(w)) {
      w = this.ttf.widthOfGlyph(this.ttf.characterToGlyph(code)) || 0;
      this.advance[code] = w;
    }
    return w;
  }

  /** Width of `text` at `size` points (characters summed one by one, as the glyph advances give them). */
  widthOfTextAtSize(text: string, size: number): number {
    let width = 0;
    for (let i = 0; i < text.length; i++) width += this.advanceOf(text.charCodeAt(i));
    return (width * size) / 1000;
  }

  /** `text` as a hexadecimal string of glyph numbers; marks the glyphs used. */
  encode(text: string): string {
    let out = "<";
    for (let i = 0; i < text.length; i++) {
      const code = text.charCodeAt(i);
      const glyph = this.ttf.characterToGlyph(code);
      let hex = this.hexCache.get(glyph);
      if (hex === undefined) {
        hex = glyph.toString(16).padStart(4, "0");
        this.hexCache.set(glyph, hex);
      }
      this.used.set(glyph, code);
      out += hex;
    }
    return `${out}>`;
  }

  get isUsed(): boolean {
    return this.used.size > 0;
  }

  /** Writes the font's objects; returns the number of its Type0 font object. */
  write(file: PdfFileWriter): number {
    const glyphs = [...this.used.keys()].sort((a, b) => a - b);
    const subset = this.ttf.subset.encode([0, ...glyphs], 1);
    const fontFile = file.addStream(`/Length1 ${subset.length}`, Uint8Array.from(subset));
    const toUnicode = file.addStream("", asciiBytes(toUnicodeCmap(this.used)));
    const m = this.ttf;
    const descriptor = file.addObject(
      `<< /Type /FontDescriptor /FontName /${this.name} /FontFile2 ${fontFile} 0 R /FontBBox [${m.bbox.join(" ")}]` +
        ` /Flags ${m.flags} /StemV ${m.stemV} /ItalicAngle ${m.italicAngle} /Ascent ${m.ascender}` +
        ` /Descent ${m.decender} /CapHeight ${m.capHeight} >>`,
    );
    // Whole-unit widths, as viewers advance the glyphs by them.
    const widths = glyphs.map((g) => `${g} [${Math.trunc(m.widthOfGlyph(g))}]`).join(" ");
    const cidFont = file.addObject(
      `<< /Type /Font /Subtype /CIDFontType2 /BaseFont /${this.name} /FontDescriptor ${descriptor} 0 R` +
        ` /W [${widths}] /CIDToGIDMap /Identity /DW 1000` +
        ` /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity-H) /Supplement 0 >> >>`,
    );
    return file.addObject(
      `<< /Type /Font /Subtype /Type0 /BaseFont /${this.name} /Encoding /Identity-H` +
        ` /DescendantFonts [${cidFont} 0 R] /ToUnicode ${toUnicode} 0 R >>`,
    );
  }
}

function toUnicodeCmap(used: Map<number, number>): string {
  const hex4 = (v: number) => v.toString(16).padStart(4, "0");
  const entries = [...used.entries()].sort((a, b) => a[0] - b[0]);
  let text =
    "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n" +
    "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n" +
    "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000><ffff>\nendcodespacerange\n";
  for (let i = 0; i < entries.length; i += 100) {
    const part = entries.slice(i, i + 100);
    text += `${part.length} beginbfchar\n`;
    for (const [glyph, code] of part) text += `<${hex4(glyph)}><${hex4(code)}>\n`;
    text += "endbfchar\n";
  }
  return `${text}endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend`;
}

// ---------------------------------------------------------------------------
// PNG images

/** An 8-bit RGB or RGBA PNG as a PDF image: colour samples and, for RGBA, an alpha mask. */
export interface PdfImage {
  width: number;
  height: number;
  rgb: Uint8Array;
  alpha: Uint8Array | null;
}

function paeth(a: number, b: number, c: number): number {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

/** Decodes a non-interlaced 8-bit RGB or RGBA PNG; anything else is refused with an error. */
export function decodePng(png: Uint8Array): PdfImage {
  const view = new DataView(png.buffer, png.byteOffset, png.byteLength);
  const signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (png.length < 33 || signature.some((b, i) => png[i] !== b)) throw new Error("Report logo is not a PNG file");
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat: Uint8Array[] = [];
  for (let at = 8; at + 8 <= png.length;) {
    const length = view.getUint32(at);
    const type = String.fromCharCode(png[at + 4], png[at + 5], png[at + 6], png[at + 7]);
    const data = png.subarray(at + 8, Math.min(png.length, at + 8 + length));
    if (type === "IHDR") {
      width = view.getUint32(at + 8);
      height = view.getUint32(at + 12);
      const depth = png[at + 16];
      const colour = png[at + 17];
      const interlace = png[at + 20];
      channels = colour === 6 ? 4 : colour === 2 ? 3 : 0;
      if (depth !== 8 || channels === 0 || interlace !== 0)
        throw new Error("Report logo is not an 8-bit RGB or RGBA PNG");
    } else if (type === "IDAT") idat.push(data);
    else if (type === "IEND") break;
    at += 12 + length;
  }
  if (width === 0 || idat.length === 0) throw new Error("Report logo is not a PNG file");
  const joined = new Uint8Array(idat.reduce((n, d) => n + d.length, 0));
  let o = 0;
  for (const d of idat) {
    joined.set(d, o);
    o += d.length;
  }
  const raw = unzlibSync(joined);
  const stride = width * channels;
  if (raw.length < height * (stride + 1)) throw new Error("Report logo is not a PNG file");
  const pixels = new Uint8Array(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = y * stride;
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[out + x - channels] : 0;
      const b = y > 0 ? pixels[out - stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[out - stride + x - channels] : 0;
      const v = line[x];
      pixels[out + x] =
        filter === 0
          ? v
          : filter === 1
            ? v + a
            : filter === 2
              ? v + b
              : filter === 3
                ? v + ((a + b) >>> 1)
                : v + paeth(a, b, c);
    }
  }
  if (channels === 3) return { width, height, rgb: pixels, alpha: null };
  const rgb = new Uint8Array(width * height * 3);
  const alpha = new Uint8Array(width * height);
  for (let p = 0; p < width * height; p++) {
    rgb[p * 3] = pixels[p * 4];
    rgb[p * 3 + 1] = pixels[p * 4 + 1];
    rgb[p * 3 + 2] = pixels[p * 4 + 2];
    alpha[p] = pixels[p * 4 + 3];
  }
  return { width, height, rgb, alpha };
}

// ---------------------------------------------------------------------------
// Numbers, colours and strings of the content streams

/** A coordinate or size: at most four decimals, no trailing zeros. */
export function num(v: number): string {
  if (Number.isInteger(v)) return String(v);
  const s = v.toFixed(4);
  let end = s.length;
  while (s.charCodeAt(end - 1) === 48) end--;
  return s.slice(0, end);
}

export type Rgb = readonly [number, number, number];

const colorOps = [new Map<Rgb, string>(), new Map<Rgb, string>()];

/**
 * The colour operator for `c`, its fractions written exactly as given (0.965
 * stays 0.965): grey (`g`/`G`) when its three components are equal, else RGB.
 */
export function colorOp(c: Rgb, stroke: boolean): string {
  const cache = colorOps[stroke ? 1 : 0];
  let op = cache.get(c);
  if (op === undefined) {
    op =
      c[0] === c[1] && c[1] === c[2]
        ? `${c[0]} ${stroke ? "G" : "g"}`
        : `${c[0]} ${c[1]} ${c[2]} ${stroke ? "RG" : "rg"}`;
    cache.set(c, op);
  }
  return op;
}

function asciiBytes(text: string): Uint8Array {
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i) & 0xff;
  return out;
}

/** A text string of the document information: literal when printable ASCII, else UTF-16BE with a byte-order mark. */
export function pdfTextString(text: string): string {
  if (/^[\x20-\x7e]*$/.test(text)) return `(${text.replace(/[\\()]/g, (c) => `\\${c}`)})`;
  let hex = "<FEFF";
  for (let i = 0; i < text.length; i++) hex += text.charCodeAt(i).toString(16).toUpperCase().padStart(4, "0");
  return `${hex}>`;
}

/** A PDF date: D:YYYYMMDDHHmmSS+00'00' in UTC. */
export function pdfDate(date: Date): string {
  const p = (v: number) => String(v).padStart(2, "0");
  return (
    `D:${date.getUTCFullYear()}${p(date.getUTCMonth() + 1)}${p(date.getUTCDate())}` +
    `${p(date.getUTCHours())}${p(date.getUTCMinutes())}${p(date.getUTCSeconds())}+00'00'`
  );
}

// ---------------------------------------------------------------------------
// The file

/** Bytes of output gathered before they go to the sink as one part. */
export const DEFAULT_PART_BYTES = 4 << 20;

/** Writes numbered objects front to back and hands the bytes on in parts. */
export class PdfFileWriter {
  private buffer: Uint8Array;
  private used = 0;
  /** Bytes handed to the sink before `buffer`. */
  private flushed = 0;
  private offsets = new Float64Array(1024);
  private nextNumber = 1;

  constructor(
    private readonly sink: (part: Uint8Array) => void,
    private readonly partBytes = DEFAULT_PART_BYTES,
  ) {
    this.buffer = new Uint8Array(Math.max(1024, Math.min(partBytes, 1 << 20)));
    this.ascii("%PDF-1.3\n%\xba\xdf\xac\xe0\n");
  }

  /** Bytes written so far. */
  get position(): number {
    return this.flushed + this.used;
  }

  /** A number for an object written later. */
  reserve(): number {
    const n = this.nextNumber++;
    if (n >= this.offsets.length) {
      const grown = new Float64Array(this.offsets.length * 2);
      grown.set(this.offsets);
      this.offsets = grown;
    }
    return n;
  }

  private room(n: number): void {
    if (this.used + n <= this.buffer.length) return;
    const grown = new Uint8Array(Math.max(this.buffer.length * 2, this.used + n));
    grown.set(this.buffer.subarray(0, this.used));
    this.buffer = grown;
  }

  private ascii(text: string): void {
    this.room(text.length);
    const b = this.buffer;
    let at = this.used;
    for (let i = 0; i < text.length; i++) b[at++] = text.charCodeAt(i);
    this.used = at;
  }

  private bytes(data: Uint8Array): void {
    this.room(data.length);
    this.buffer.set(data, this.used);
    this.used += data.length;
  }

  /** Hands the gathered bytes to the sink once they reach the part size. */
  private maybeFlush(): void {
    if (this.used >= this.partBytes) this.flush();
  }

  private flush(): void {
    if (this.used === 0) return;
    const part = this.buffer.slice(0, this.used);
    this.flushed += this.used;
    this.used = 0;
    this.sink(part);
  }

  private begin(n: number): void {
    this.offsets[n] = this.position;
    this.ascii(`${n} 0 obj\n`);
  }

  /** Writes object `n` (reserved earlier, or a new one) with `body`; returns its number. */
  addObject(body: string, n = this.reserve()): number {
    this.begin(n);
    this.ascii(body);
    this.ascii("\nendobj\n");
    this.maybeFlush();
    return n;
  }

  /** Writes a compressed stream object with the extra dictionary entries `dict`; returns its number. */
  addStream(dict: string, data: Uint8Array, n = this.reserve()): number {
    const packed = zlibSync(data);
    this.begin(n);
    this.ascii(`<< ${dict}${dict ? " " : ""}/Filter /FlateDecode /Length ${packed.length} >>\nstream\n`);
    this.bytes(packed);
    this.ascii("\nendstream\nendobj\n");
    this.maybeFlush();
    return n;
  }

  /** Writes the cross-reference table and trailer and hands on the last part. */
  finish(root: number, info: number): void {
    const count = this.nextNumber;
    const start = this.position;
    let table = `xref\n0 ${count}\n0000000000 65535 f \n`;
    for (let n = 1; n < count; n++) {
      table += `${String(this.offsets[n]).padStart(10, "0")} 00000 n \n`;
      if (table.length > 1 << 16) {
        this.ascii(table);
        table = "";
      }
    }
    this.ascii(
      `${table}trailer\n<< /Size ${count} /Root ${root} 0 R /Info ${info} 0 R >>\nstartxref\n${start}\n%%EOF\n`,
    );
    this.flush();
  }
}

/** What the document's information dictionary and catalogue carry. */
export interface PdfDocumentInfo {
  title: string;
  subject: string;
  creator: string;
  creationDate: Date | null;
  language: string;
}

/** A link area over a rectangle of every page, pointing to a web address. */
export interface PdfPageLink {
  x: number;
  y: number;
  width: number;
  height: number;
  url: string;
}

/**
 * The report's document: pages drawn one at a time with the operators below,
 * each written out when the next begins, and a footer per page drawn at the
 * end, when the number of pages is known.
 */
export class PdfDocumentWriter {
  readonly file: PdfFileWriter;
  private readonly fonts: EmbeddedFont[] = [];
  private readonly pagesRef: number;
  private readonly resourcesRef: number;
  private pageRefs = new Int32Array(256);
  private footerRefs = new Int32Array(256);
  private pageCount = 0;
  private ops: string[] = [];
  private open = false;
  private images = new Map<string, number>();
  private annotations = "";
  private readonly width: number;
  private readonly height: number;

  constructor(
    sink: (part: Uint8Array) => void,
    size: { width: number; height: number },
    partBytes = DEFAULT_PART_BYTES,
  ) {
    this.file = new PdfFileWriter(sink, partBytes);
    this.pagesRef = this.file.reserve();
    this.resourcesRef = this.file.reserve();
    this.width = size.width;
    this.height = size.height;
  }

  /** Registers a TrueType font under `name`. */
  addFont(name: string, bytes: Uint8Array): EmbeddedFont {
    const font = new EmbeddedFont(name, bytes, this.fonts.length + 1);
    this.fonts.push(font);
    return font;
  }

  /** Link areas every page carries (its footer's address). */
  setPageLinks(links: PdfPageLink[]): void {
    this.annotations = links
      .map(
        (l) =>
          `<< /Type /Annot /Subtype /Link /Rect [${num(l.x)} ${num(this.height - l.y)} ${num(l.x + l.width)}` +
          ` ${num(this.height - l.y - l.height)}] /Border [0 0 0] /A << /S /URI /URI ${pdfTextString(l.url)} >> >>`,
      )
      .join(" ");
  }

  get pages(): number {
    return this.pageCount;
  }

  /** Ends the page being drawn (if any) and starts the next. */
  addPage(): void {
    this.endPage();
    this.open = true;
    this.ops = [];
  }

  private endPage(): void {
    if (!this.open) return;
    this.open = false;
    const file = this.file;
    const contents = file.addStream("", asciiBytes(this.ops.join("\n")));
    this.ops = [];
    const footer = file.reserve();
    const page = file.addObject(
      `<< /Type /Page /Parent ${this.pagesRef} 0 R /Resources ${this.resourcesRef} 0 R` +
        ` /MediaBox [0 0 ${num(this.width)} ${num(this.height)}] /Contents [${contents} 0 R ${footer} 0 R]` +
        (this.annotations ? ` /Annots [${this.annotations}]` : "") +
        " >>",
    );
    if (this.pageCount === this.pageRefs.length) {
      const pages = new Int32Array(this.pageRefs.length * 2);
      pages.set(this.pageRefs);
      this.pageRefs = pages;
      const footers = new Int32Array(this.footerRefs.length * 2);
      footers.set(this.footerRefs);
      this.footerRefs = footers;
    }
    this.pageRefs[this.pageCount] = page;
    this.footerRefs[this.pageCount] = footer;
    this.pageCount++;
  }

  /** Draws prepared `text` with its baseline at `baseline`. */
  text(text: string, x: number, baseline: number, font: EmbeddedFont, size: number, color: Rgb): void {
    this.ops.push(
      `BT /${font.resource} ${String(size)} Tf ${colorOp(color, false)} ${num(x)} ${num(this.height - baseline)} Td ` +
        `${font.encode(text)} Tj ET`,
    );
  }

  /** A filled rectangle with its top-left corner at (x, y). */
  fillRect(x: number, y: number, w: number, h: number, color: Rgb): void {
    this.ops.push(`${colorOp(color, false)} ${num(x)} ${num(this.height - y)} ${num(w)} ${num(-h)} re f`);
  }

  /** A stroked line; `round` gives it round caps and joins. */
  line(x1: number, y1: number, x2: number, y2: number, color: Rgb, width: number, round = false): void {
    const h = this.height;
    const path = `${num(x1)} ${num(h - y1)} m ${num(x2)} ${num(h - y2)} l S`;
    this.ops.push(`${colorOp(color, true)} ${num(width)} w ` + (round ? `1 J 1 j ${path} 0 J 0 j` : path));
  }

  /** A filled circle around (x, y), drawn as four Bézier curves. */
  fillCircle(x: number, y: number, r: number, color: Rgb): void {
    const k = (4 / 3) * (Math.SQRT2 - 1) * r;
    const cy = this.height - y;
    const p = (a: number, b: number) => `${num(a)} ${num(b)}`;
    this.ops.push(
      `${colorOp(color, false)} ${p(x + r, cy)} m ` +
        `${p(x + r, cy + k)} ${p(x + k, cy + r)} ${p(x, cy + r)} c ` +
        `${p(x - k, cy + r)} ${p(x - r, cy + k)} ${p(x - r, cy)} c ` +
        `${p(x - r, cy - k)} ${p(x - k, cy - r)} ${p(x, cy - r)} c ` +
        `${p(x + k, cy - r)} ${p(x + r, cy - k)} ${p(x + r, cy)} c f`,
    );
  }

  /** Draws `image` (written once under `alias`) into the box with its top-left corner at (x, y). */
  image(alias: string, image: PdfImage, x: number, y: number, w: number, h: number): void {
    let ref = this.images.get(alias);
    if (ref === undefined) {
      const size = `/Type /XObject /Subtype /Image /Width ${image.width} /Height ${image.height} /BitsPerComponent 8`;
      const mask = image.alpha ? this.file.addStream(`${size} /ColorSpace /DeviceGray`, image.alpha) : 0;
      ref = this.file.addStream(`${size} /ColorSpace /DeviceRGB${mask ? ` /SMask ${mask} 0 R` : ""}`, image.rgb);
      this.images.set(alias, ref);
    }
    const name = `I${[...this.images.keys()].indexOf(alias)}`;
    this.ops.push(`q ${num(w)} 0 0 ${num(h)} ${num(x)} ${num(this.height - y - h)} cm /${name} Do Q`);
  }

  /**
   * Ends the last page, then writes every page's footer (`drawFooter` draws
   * page p of n through the same operators), the fonts used, the shared
   * resources, the page tree, the document information and the trailer.
   */
  finish(info: PdfDocumentInfo, drawFooter: (page: number, pages: number) => void): void {
    this.endPage();
    const file = this.file;
    const n = this.pageCount;
    for (let p = 0; p < n; p++) {
      this.ops = [];
      drawFooter(p + 1, n);
      file.addStream("", asciiBytes(this.ops.join("\n")), this.footerRefs[p]);
    }
    this.ops = [];
    const fonts = this.fonts
      .filter((f) => f.isUsed)
      .map((f) => `/${f.resource} ${f.write(file)} 0 R`)
      .join(" ");
    const images = [...this.images.values()].map((ref, i) => `/I${i} ${ref} 0 R`).join(" ");
    file.addObject(
      `<< /ProcSet [/PDF /Text /ImageB /ImageC /ImageI] /Font << ${fonts} >>` +
        (images ? ` /XObject << ${images} >>` : "") +
        " >>",
      this.resourcesRef,
    );
    let kids = "";
    for (let p = 0; p < n; p++) kids += `${this.pageRefs[p]} 0 R${p % 16 === 15 ? "\n" : " "}`;
    file.addObject(`<< /Type /Pages /Kids [${kids}] /Count ${n} >>`, this.pagesRef);
    const date = info.creationDate ? ` /CreationDate ${pdfTextString(pdfDate(info.creationDate))}` : "";
    const infoRef = file.addObject(
      `<< /Title ${pdfTextString(info.title)} /Subject ${pdfTextString(info.subject)}` +
        ` /Creator ${pdfTextString(info.creator)} /Producer (Quorvane)${date} >>`,
    );
    const open = n > 0 ? ` /OpenAction [${this.pageRefs[0]} 0 R /FitH null]` : "";
    const root = file.addObject(
      `<< /Type /Catalog /Pages ${this.pagesRef} 0 R${open} /PageLayout /OneColumn /Lang ${pdfTextString(info.language)} >>`,
    );
    file.finish(root, infoRef);
  }
}
