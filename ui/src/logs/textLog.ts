// The shape every text-log reader shares: the result records, the malformed-line
// bookkeeping, the chunked line walk with progress and yields, and the small
// number readers ("hex value", "decimal value") all formats use.
//
// Readers never throw for bad content. A line they cannot use is counted, the
// first few line numbers are kept, and the reader goes on with the next line.

import { type CanFrame } from "../engine";
import { FrameColumns } from "./frameColumns";

export type { CanFrame };

/** Lines handled between two progress reports and yields. */
export const LINES_PER_CHUNK = 10_000;

/** How many malformed line numbers a reader keeps. */
export const MAX_WARNING_LINES = 5;

/** Progress report: percent done (0-100) and the number of records so far. */
export type ProgressCallback = (percent: number, count: number) => void;

export type LogType = "cl1000" | "candump" | "vorlix" | "pcapng";

/** Frame statistics shown with a loaded frame log. */
export interface TopId {
  id: number;
  extended: boolean;
  count: number;
}

export interface FrameStats {
  uniqueIds: number;
  standardFrames: number;
  extendedFrames: number;
  topIds: TopId[];
  avgFramesPerSec?: number;
}

/**
 * Description of a loaded source. `type` selects the variant; every other key
 * is present only when known.
 */
export interface LogMetadata {
  type: LogType;
  frameCount?: number;
  // CL1000 header
  loggerType?: string;
  hwRevision?: string;
  fwRevision?: string;
  loggerId?: string;
  sessionNumber?: string;
  splitNumber?: string;
  captureTime?: string;
  bitRate?: string;
  silentMode?: string;
  cyclicMode?: string;
  // candump and the CSV layouts
  interface?: string;
  captureStart?: string | null;
  captureEnd?: string | null;
  syntheticTimestamps?: boolean;
  sourceFormat?: "csv";
  // added by the loading flow
  duration?: string | null;
  vin?: string | null;
  stats?: FrameStats;
  // Vorlix logs
  messageCount?: number;
  errorCount?: number;
  ecuAddresses?: string[];
  timestamp?: string;
  appInfo?: string;
  adapterInfo?: string;
  vendor?: string;
  ecu?: string;
  task?: string;
  testerAddress?: string;
  isotpAddressing?: "normal" | "extended";
  oobCount?: number;
  unsolCount?: number;
  malformedLineCount?: number;
  malformedLineNumbers?: number[];
  // pcapng captures (filled from the native analysis result)
  protocol?: string;
  packetCount?: number;
  sourceIps?: string[];
  destIps?: string[];
  interfaces?: unknown[];
  [key: string]: unknown;
}

/** What a frame-log reader returns. */
export interface ParseResult {
  /** In file order; empty when the frames went into `ReadOptions.into`. */
  frames: CanFrame[];
  /** The table the frames were appended to, when the caller gave one. */
  columns?: FrameColumns;
  /** The reader's part of the metadata; the CL1000 reader leaves it out. */
  metadata?: Partial<LogMetadata>;
  /** Number of malformed lines. */
  warnings: number;
  /** 1-based numbers of the first malformed lines, in file order. */
  warningLines: number[];
}

/** Counts malformed lines and keeps the numbers of the first few. */
export class MalformedLines {
  count = 0;
  readonly lines: number[] = [];

  /** Records a malformed line given by its 1-based number. */
  add(lineNumber: number): void {
    this.count++;
    if (this.lines.length < MAX_WARNING_LINES) this.lines.push(lineNumber);
  }
}

// ---------------------------------------------------------------------------
// Yielding to the event loop

type YieldFn = () => Promise<void>;

/** Longest stretch of yields without one that lets the web view draw a frame. */
const FRAME_YIELD_MS = 200;
/** How long such a yield waits for the frame at most (a hidden window draws none). */
const FRAME_WAIT_MS = 20;
/**
 * After a wait that got no frame, how long yields do not wait for one: a web
 * view that is busy or hidden gives none, and waiting for it would only slow
 * the read down.
 */
const NO_FRAME_PAUSE_MS = 1000;

function pickYield(): YieldFn {
  const g = globalThis as unknown as {
    setImmediate?: (cb: () => void) => unknown;
    MessageChannel?: typeof MessageChannel;
    requestAnimationFrame?: (cb: () => void) => unknown;
  };
  // setImmediate (Node, tests) and a message port (web view) run the callback
  // after pending input and timers without the 4 ms clamp nested timeouts get;
  // a hundred chunks of a million-line log would otherwise spend 0.4 s asleep.
  if (typeof g.setImmediate === "function") {
    const setImmediate = g.setImmediate;
    return () =>
      new Promise<void>((resolve) => {
        setImmediate(resolve);
      });
  }
  if (typeof g.MessageChannel === "function") {
    const channel = new g.MessageChannel();
    const waiting: Array<() => void> = [];
    channel.port1.onmessage = () => {
      waiting.shift()?.();
    };
    const viaPort = (resolve: () => void) => {
      waiting.push(resolve);
      channel.port2.postMessage(null);
    };
    // A web view may run message tasks back to back and not draw in between
    // (WebKitGTK dispatches them before its rendering update, so the loading
    // overlay's progress would stand still for the whole read): every
    // FRAME_YIELD_MS one yield waits for the next frame, or for a timeout
    // where no frames come (a hidden window).
    const raf = g.requestAnimationFrame;
    if (typeof raf !== "function") return () => new Promise<void>(viaPort);
    let lastFrame = performance.now();
    let noFrameUntil = 0;
    return () =>
      new Promise<void>((resolve) => {
        const now = performance.now();
        if (now - lastFrame < FRAME_YIELD_MS || now < noFrameUntil) {
          viaPort(resolve);
          return;
        }
        let done = false;
        const drawn = (got: boolean) => {
          if (done) return;
          done = true;
          lastFrame = performance.now();
          if (!got) noFrameUntil = lastFrame + NO_FRAME_PAUSE_MS;
          // On after the frame is painted, not inside its callbacks.
          setTimeout(resolve, 0);
        };
        raf(() => drawn(true));
        setTimeout(() => drawn(false), FRAME_WAIT_MS);
      });
  }
  return () =>
    new Promise<void>((resolve) => {
      setTimeout(resolve, 0);
    });
}

let yieldImpl: YieldFn | undefined;

/** Lets the event loop run (input, paints, timers) before the caller goes on. */
export function yieldToEventLoop(): Promise<void> {
  yieldImpl ??= pickYield();
  return yieldImpl();
}

// ---------------------------------------------------------------------------
// Line walking

/** Index of the first line feed at or after `from` in a text or its bytes, or -1. */
function lineFeedAt(text: string | Uint8Array, from: number): number {
  return typeof text === "string" ? text.indexOf("\n", from) : text.indexOf(0x0a, from);
}

/** Number of lines a text (or its bytes) splits into at line feeds (a final empty line counts). */
export function countLines(text: string | Uint8Array): number {
  let n = 1;
  let i = lineFeedAt(text, 0);
  while (i !== -1) {
    n++;
    i = lineFeedAt(text, i + 1);
  }
  return n;
}

/**
 * The first `n` lines of the text split at CR LF or LF (fewer when the text
 * has fewer), without reading the rest of a long text.
 */
export function firstLines(text: string, n: number): string[] {
  const out: string[] = [];
  let start = 0;
  while (out.length < n && start <= text.length) {
    let end = text.indexOf("\n", start);
    if (end === -1) end = text.length;
    const stop = end > start && text.charCodeAt(end - 1) === 0x0d ? end - 1 : end;
    out.push(text.slice(start, stop));
    start = end + 1;
  }
  return out;
}

/**
 * Called once per line: [start, end) is the line without its line feed (a
 * carriage return before it stays in the range), `index` counts from 0.
 */
export type LineVisitor = (start: number, end: number, index: number) => void;

/** Options every frame-log reader takes. */
export interface ReadOptions {
  /**
   * Append the frames to this table instead of returning frame records. For
   * logs of millions of frames: no object per frame, and about a tenth of the
   * memory.
   */
  into?: FrameColumns;
}

/**
 * Where a reader puts its frames: frame records (the default) or the caller's
 * table. Readers that build records call `push`; the candump reader writes the
 * table directly and, without a caller's table, its rows become records at the
 * end of every chunk (`flush`), so memory and pauses stay bounded.
 */
export class FrameOutput {
  readonly columns: FrameColumns;
  readonly list: CanFrame[] | undefined;
  private readonly base: number;

  constructor(options?: ReadOptions) {
    if (options?.into) {
      this.columns = options.into;
      this.list = undefined;
    } else {
      this.columns = new FrameColumns(LINES_PER_CHUNK);
      this.list = [];
    }
    this.base = this.columns.length;
  }

  /** Frames so far. */
  count(): number {
    return this.list ? this.list.length + this.columns.length : this.columns.length - this.base;
  }

  push(frame: CanFrame): void {
    if (this.list) this.list.push(frame);
    else this.columns.push(frame);
  }

  /** Turns rows written to the scratch table into records. */
  flush(): void {
    if (!this.list || this.columns.length === 0) return;
    this.columns.appendFramesTo(this.list);
    this.columns.clear();
  }

  /** Time of the k-th frame of this read (call after the last flush). */
  timestampAt(k: number): number {
    return this.list ? this.list[k].timestamp_us : this.columns.timestamps[this.base + k];
  }

  /** The reader's result around its frames. */
  result(metadata: Partial<LogMetadata> | undefined, bad: MalformedLines): ParseResult {
    this.flush();
    const r: ParseResult = { frames: this.list ?? [], warnings: bad.count, warningLines: bad.lines };
    if (!this.list) r.columns = this.columns;
    if (metadata) r.metadata = metadata;
    return r;
  }
}

/**
 * Walks every line of `text` (split at line feeds), in chunks of 10,000 lines.
 * After each chunk it calls `out.flush()`, reports round(done / all × 100) and
 * the frame count, and yields to the event loop before the next chunk.
 */
export async function walkLinesChunked(
  text: string | Uint8Array,
  visit: LineVisitor,
  onProgress: ProgressCallback | undefined,
  out: FrameOutput,
): Promise<void> {
  const total = countLines(text);
  let start = 0;
  let index = 0;
  while (index < total) {
    const chunkEnd = Math.min(index + LINES_PER_CHUNK, total);
    for (; index < chunkEnd; index++) {
      let end = lineFeedAt(text, start);
      if (end === -1) end = text.length;
      visit(start, end, index);
      start = end + 1;
    }
    out.flush();
    onProgress?.(Math.round((index / total) * 100), out.count());
    if (index < total) await yieldToEventLoop();
  }
}

// ---------------------------------------------------------------------------
// Characters and numbers

/** True for the characters String.prototype.trim removes. */
export function isBlankCode(c: number): boolean {
  if (c <= 0x20) return c === 0x20 || (c >= 0x09 && c <= 0x0d);
  if (c < 0xa0) return false;
  return (
    c === 0xa0 ||
    c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 ||
    c === 0x2029 ||
    c === 0x202f ||
    c === 0x205f ||
    c === 0x3000 ||
    c === 0xfeff
  );
}

/** Value of a hexadecimal digit, or -1. */
export function hexDigitValue(c: number): number {
  if (c >= 0x30 && c <= 0x39) return c - 0x30;
  const l = c | 0x20;
  if (l >= 0x61 && l <= 0x66) return l - 0x61 + 10;
  return -1;
}

/** True when the whole text is one or more hexadecimal digits. */
export function isAllHex(text: string): boolean {
  if (text.length === 0) return false;
  for (let i = 0; i < text.length; i++) {
    if (hexDigitValue(text.charCodeAt(i)) < 0) return false;
  }
  return true;
}

/**
 * A hex value: leading blanks skipped, an optional "0x" prefix, then the longest
 * run of hexadecimal digits; whatever follows is ignored. NaN when there is no
 * digit.
 */
export function parseHexValue(text: string): number {
  let i = 0;
  const n = text.length;
  while (i < n && isBlankCode(text.charCodeAt(i))) i++;
  if (i + 1 < n && text.charCodeAt(i) === 0x30 && (text.charCodeAt(i + 1) | 0x20) === 0x78) i += 2;
  let value = 0;
  let digits = 0;
  for (; i < n; i++) {
    const d = hexDigitValue(text.charCodeAt(i));
    if (d < 0) break;
    value = value * 16 + d;
    digits++;
  }
  return digits === 0 ? Number.NaN : value;
}

const DECIMAL_PREFIX = /^\s*[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?/;

/**
 * A decimal value: leading blanks skipped, an optional sign, digits with an
 * optional point and exponent; whatever follows is ignored. NaN when there is no
 * number or it does not fit a double ("1e999" is not a time anyone logged).
 */
export function parseDecimalValue(text: string): number {
  const m = DECIMAL_PREFIX.exec(text);
  if (!m) return Number.NaN;
  const v = Number(m[0]);
  return Number.isFinite(v) ? v : Number.NaN;
}

/** Data bytes a classic CAN frame holds; a candump line says which kind it is. */
export const CLASSIC_MAX_DATA = 8;
/** Data bytes a CAN FD frame holds: the most any frame line of a text log may carry. */
export const FD_MAX_DATA = 64;
/**
 * A longer line is no frame line in any text log (a frame line is under 400
 * characters): it is malformed whatever it holds, and no reader keeps or
 * splits it. Candump counts bytes, the text readers characters.
 */
export const MAX_LINE_BYTES = 4096;

/** Largest identifier a frame record holds (unsigned 32 bits). */
export const MAX_FRAME_ID = 0xffffffff;

/** "0x" and upper-case hexadecimal, no padding. */
export function hexText(value: number): string {
  return "0x" + value.toString(16).toUpperCase();
}
