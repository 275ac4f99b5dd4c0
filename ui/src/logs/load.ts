// Reading a log file: the one entry point that picks the reader by the file's
// name and content and returns its frames in typed columns, or its transport
// messages, with the metadata shown beside them.
//
// A name ending in ".pcapng" (in any case) is a network capture for the
// native analysis and is not read here. Any other file is decided from its
// first LOG_HEAD_BYTES (`detectLogHead`: Vorlix, columnar CSV, CAN CSV,
// candump -L, or CL1000 when its column line is there); a start no reader
// claims is refused without reading further. A UTF-8 candump log is read
// piece by piece as its bytes arrive, with no copy of the whole file; every
// other file is gathered whole and turned into text by `decodeLogText`.
//
// Refused, with a `LogRefusedError` naming the file: a file larger than
// MAX_LOG_BYTES, a file no reader claims, and a frame log from which no
// frame could be read. The loading flow refuses a network capture without a
// diagnostic message the same way, naming what the capture holds.

import type { TransportMessage } from "../engine";
import { LOG_HEAD_BYTES, decodeLogText, detectLogBytes, detectLogFormat, detectLogHead, isUtf16 } from "./detect";
import type { TextLogFormat } from "./detect";
import { CandumpReader, readCandumpLog } from "./candump";
import { readCl1000Log, readCl1000Metadata } from "./cl1000";
import { readColumnarCanCsv } from "./columnar";
import { readCanCsv } from "./csv";
import { formatDuration } from "./format";
import { FrameColumns } from "./frameColumns";
import { computeFrameStats } from "./stats";
import {
  FrameOutput,
  countLines,
  yieldToEventLoop,
  type LogMetadata,
  type ParseResult,
  type ProgressCallback,
} from "./textLog";
import { detectVin } from "./vin";
import { readVorlixLogInSlices } from "./vorlix";

/** A file read piece by piece, in order (what the host's file streams give). */
export interface FileStream {
  /** The file's size in bytes when the read began. */
  readonly size: number;
  /** The next piece, or null once the whole file was given. */
  next(): Promise<Uint8Array | null>;
  /** Ends the read early; nothing more comes. */
  close(): void;
  /**
   * The reader keeps nothing of a piece once it asks for the next one: from
   * now on the stream may read every piece into the same memory.
   */
  reusePieces?(): void;
}

/** Bytes already at hand as a stream of pieces of at most `pieceBytes` (no copy). */
export function bytesStream(bytes: Uint8Array, pieceBytes = 1 << 20): FileStream {
  let at = 0;
  return {
    size: bytes.length,
    next: () => {
      if (at >= bytes.length) return Promise.resolve(null);
      const piece = bytes.subarray(at, Math.min(at + pieceBytes, bytes.length));
      at += piece.length;
      return Promise.resolve(piece);
    },
    close: () => {
      at = bytes.length;
    },
  };
}

/** A file whose frames were read into columns. */
export interface FrameLog {
  kind: "frames";
  format: Exclude<TextLogFormat, "vorlix">;
  columns: FrameColumns;
  metadata: LogMetadata;
  /** Malformed lines, and the numbers of the first of them. */
  warnings: number;
  warningLines: number[];
}

/** A file that holds transport messages only. */
export interface MessageLog {
  kind: "messages";
  format: "vorlix";
  messages: TransportMessage[];
  metadata: LogMetadata;
  warnings: number;
  warningLines: number[];
}

/** A message as the native capture analysis sends it (JSON text): its payload a list of bytes. */
export type AnalysisMessage = Omit<TransportMessage, "data"> & { data: TransportMessage["data"] | readonly number[] };

/**
 * The native analysis' messages with their payloads in byte arrays. The
 * records are the ones just parsed from its text, changed in place (their
 * keys keep their order).
 */
export function analysisMessages(list: AnalysisMessage[]): TransportMessage[] {
  for (const m of list) m.data = Uint8Array.from(m.data);
  return list as TransportMessage[];
}

/** A network capture, for the native analysis; nothing was read. */
export interface PcapngCapture {
  kind: "pcapng";
}

export type LoadedLog = FrameLog | MessageLog | PcapngCapture;

/**
 * The largest log file opened. The text formats need the whole file as one
 * text, and the script engine's texts end a little above 512 MiB.
 */
export const MAX_LOG_BYTES = 500 * 1_048_576;

/** Why a file was not opened. */
export type LogRefusal =
  /** Larger than MAX_LOG_BYTES. */
  | "too-large"
  /** No reader claims its start, or the reader that did found no frame. */
  | "no-frames"
  /** A network capture in which the analysis found no DoIP or HSFZ diagnostic message. */
  | "no-messages";

/** The packets of a capture's interfaces of one link type, as the native analysis counts them. */
export interface LinkTypeCount {
  linkType: number;
  packets: number;
}

/** What a capture holds, one part per link type; `linkType` is absent for packets of an undescribed interface. */
export interface CapturePart {
  linkType?: string;
  packets: number;
}

/**
 * Names of the link types a capture of vehicle traffic is likely to hold
 * (the numbers are those of pcap and pcapng).
 */
const LINK_TYPE_NAMES: Readonly<Record<number, string>> = {
  0: "BSD loopback",
  1: "Ethernet",
  101: "raw IP",
  105: "IEEE 802.11",
  113: "Linux cooked capture",
  127: "IEEE 802.11 radiotap",
  220: "Linux USB",
  227: "SocketCAN",
  228: "raw IPv4",
  229: "raw IPv6",
  249: "USBPcap",
  276: "Linux cooked capture v2",
};

/** A link type as the refusal names it: "227 (SocketCAN)", or the number alone. */
export function linkTypeLabel(linkType: number): string {
  const name = LINK_TYPE_NAMES[linkType];
  return name === undefined ? String(linkType) : `${linkType} (${name})`;
}

/**
 * What a capture of `packets` packets holds, by link type; packets the link
 * types do not account for (their interface was not described) come last.
 */
export function captureParts(packets: number, linkTypes: readonly LinkTypeCount[]): CapturePart[] {
  const parts: CapturePart[] = linkTypes
    .filter((l) => l.packets > 0)
    .map((l) => ({ linkType: linkTypeLabel(l.linkType), packets: l.packets }));
  const rest = packets - parts.reduce((n, p) => n + p.packets, 0);
  if (rest > 0) parts.push({ packets: rest });
  return parts;
}

function englishCaptureContents(parts: readonly CapturePart[]): string {
  if (parts.length === 0) return "no packets";
  const packets = (n: number) => `${n} packet${n === 1 ? "" : "s"}`;
  return parts
    .map((p) =>
      p.linkType === undefined
        ? `${packets(p.packets)} of ${p.packets === 1 ? "an undescribed interface" : "undescribed interfaces"}`
        : `${packets(p.packets)} of link type ${p.linkType}`,
    )
    .join(", ");
}

/** A file the loading refused; `message` says why in English, the fields say it for a translation. */
export class LogRefusedError extends Error {
  /** "too-large": the file's size in bytes. */
  readonly size: number;
  /** "no-frames": the lines that could not be read. */
  readonly skipped: number;
  /** "no-messages": what the capture holds instead. */
  readonly parts: readonly CapturePart[];

  /**
   * `count` is the size ("too-large"), the lines that could not be read
   * ("no-frames") or the capture's packets ("no-messages", with the packets
   * of each link type in `linkTypes`).
   */
  constructor(
    readonly reason: LogRefusal,
    readonly fileName: string,
    count: number,
    linkTypes: readonly LinkTypeCount[] = [],
  ) {
    const parts = reason === "no-messages" ? captureParts(count, linkTypes) : [];
    super(
      reason === "too-large"
        ? `${fileName} is too large to open (${megabytes(count)} MB; the limit is ${megabytes(MAX_LOG_BYTES)} MB).`
        : reason === "no-messages"
          ? `${fileName}: no DoIP or HSFZ diagnostic messages found; the capture holds ${englishCaptureContents(parts)}. ${FORMATS_READ}`
          : `${fileName}: no CAN frames found${count > 0 ? ` (${count} lines could not be read)` : ""}. ${FORMATS_READ}`,
    );
    this.name = "LogRefusedError";
    this.size = reason === "too-large" ? count : 0;
    this.skipped = reason === "no-frames" ? count : 0;
    this.parts = parts;
  }
}

/** What the refusal names as the formats that open. */
export const FORMATS_READ =
  "Logs read: CL1000, candump -L, CAN CSV (minimal, semicolon, columnar), Vorlix and PCAPNG (DoIP, HSFZ).";

/** Megabytes (MiB) as the refusal shows them: one decimal below 10. */
export function megabytes(bytes: number): string {
  return (bytes / 1_048_576).toFixed(bytes < 10 * 1_048_576 ? 1 : 0);
}

/** Whether a file goes to the native pcapng analysis: its name ends in ".pcapng", in any case. */
export function isPcapngFileName(fileName: string): boolean {
  return fileName.toLowerCase().endsWith(".pcapng");
}

/** What a caller of `loadLog` hears while the file is read. */
export interface LoadLogHooks {
  /**
   * The reader is chosen, before it reads: its format and the file's size in
   * bytes. The reader starts once what this returns has settled (a caller
   * may paint a progress text first).
   */
  onReader?: (format: TextLogFormat, size: number) => void | Promise<void>;
  /** A reader's progress: percent of the file, and the frames (or messages) so far. */
  onProgress?: ProgressCallback;
}

/**
 * Reads a log file. `read` is asked for the file only when it is not a
 * pcapng capture; it gives the whole file or a stream of its pieces (read
 * no further than needed: a refused file's stream is closed after its
 * start). Rejects with `LogRefusedError` for a file that does not open, and
 * with the stream's error when reading fails.
 */
export async function loadLog(
  fileName: string,
  read: () => Promise<Uint8Array | FileStream> | Uint8Array | FileStream,
  hooks: LoadLogHooks = {},
): Promise<LoadedLog> {
  const { onProgress } = hooks;
  if (isPcapngFileName(fileName)) return { kind: "pcapng" };
  const given = await read();
  const stream = given instanceof Uint8Array ? bytesStream(given) : given;
  try {
    if (stream.size > MAX_LOG_BYTES) throw new LogRefusedError("too-large", fileName, stream.size);
    const head = await readHead(stream);
    const format = detectLogHead(head.bytes);
    if (format === undefined) throw new LogRefusedError("no-frames", fileName, 0);
    await hooks.onReader?.(format, stream.size);
    let log: FrameLog | MessageLog;
    if (format === "candump" && !isUtf16(head.bytes)) {
      log = await readCandumpStream(head, stream, onProgress);
    } else {
      log = await loadLogText(decodeLogText(await readRest(head, stream, fileName)), onProgress, format);
    }
    if (log.kind === "frames" && log.columns.length === 0)
      throw new LogRefusedError("no-frames", fileName, log.warnings);
    return log;
  } finally {
    stream.close();
  }
}

/** The start of a file: its pieces until they hold LOG_HEAD_BYTES, or all of them. */
interface Head {
  pieces: Uint8Array[];
  bytes: Uint8Array;
  done: boolean;
  length: number;
}

async function readHead(stream: FileStream): Promise<Head> {
  const pieces: Uint8Array[] = [];
  let length = 0;
  let done = false;
  while (length < LOG_HEAD_BYTES) {
    const piece = await stream.next();
    if (piece === null) {
      done = true;
      break;
    }
    pieces.push(piece);
    length += piece.length;
  }
  const bytes = pieces.length === 1 ? pieces[0] : joinPieces(pieces, length);
  return { pieces, bytes, done, length };
}

function joinPieces(pieces: readonly Uint8Array[], length: number, into = new Uint8Array(length)): Uint8Array {
  let at = 0;
  for (const p of pieces) {
    into.set(p, at);
    at += p.length;
  }
  return into;
}

/** The whole file, from its start and the rest of the stream. */
async function readRest(head: Head, stream: FileStream, fileName: string): Promise<Uint8Array> {
  if (head.done) return head.bytes;
  const pieces = [head.bytes];
  let length = head.length;
  for (;;) {
    const piece = await stream.next();
    if (piece === null) break;
    length += piece.length;
    // A file that grew past the limit while it was read.
    if (length > MAX_LOG_BYTES) throw new LogRefusedError("too-large", fileName, length);
    pieces.push(piece);
  }
  return joinPieces(pieces, length);
}

/** Bytes read between two yields to the event loop when the pieces come faster than that. */
const BYTES_PER_SLICE = 1 << 20;

/**
 * A UTF-8 candump log from its pieces, each read as it arrives. The table is
 * sized from the lines of the first piece and the file's size, so it rarely
 * grows; progress is the share of the file's bytes read.
 */
async function readCandumpStream(head: Head, stream: FileStream, onProgress?: ProgressCallback): Promise<FrameLog> {
  const perLine = head.length / Math.max(1, countLines(head.bytes) - (head.done ? 0 : 1));
  const rows = Math.ceil(Math.max(stream.size, head.length) / Math.max(perLine, 10) + 16);
  const columns = new FrameColumns(Math.ceil(rows * 1.02), Math.ceil(rows * 1.02) * 8);
  const out = new FrameOutput({ into: columns });
  const reader = new CandumpReader(columns);
  const total = Math.max(stream.size, 1);
  let done = 0;
  let sinceYield = 0;
  const take = async (piece: Uint8Array) => {
    for (let at = 0; at < piece.length; at += BYTES_PER_SLICE) {
      const slice = piece.subarray(at, Math.min(at + BYTES_PER_SLICE, piece.length));
      reader.push(slice);
      done += slice.length;
      sinceYield += slice.length;
      if (sinceYield >= BYTES_PER_SLICE) {
        onProgress?.(Math.min(100, Math.round((done / total) * 100)), columns.length);
        sinceYield = 0;
        await yieldToEventLoop();
      }
    }
  };
  for (const piece of head.pieces) await take(piece);
  if (!head.done) {
    // The reader copies the unfinished line at a piece's end; nothing else of a piece outlives it.
    stream.reusePieces?.();
    for (let piece = await stream.next(); piece !== null; piece = await stream.next()) await take(piece);
  }
  reader.end();
  onProgress?.(100, columns.length);
  const result = out.result(reader.metadata(out), reader.bad);
  return frameLog("candump", columns, result);
}

/** Reads a log file's bytes with the reader that claims them, or with the reader of `format`. */
export async function loadLogBytes(
  bytes: Uint8Array,
  onProgress?: ProgressCallback,
  format: TextLogFormat = detectLogBytes(bytes),
): Promise<FrameLog | MessageLog> {
  if (format !== "candump" || isUtf16(bytes)) return loadLogText(decodeLogText(bytes), onProgress, format);
  const stream = bytesStream(bytes);
  return readCandumpStream(await readHead(stream), stream, onProgress);
}

/** Reads a log's decoded text with the reader that claims it, or with the reader of `format`. */
export async function loadLogText(
  text: string,
  onProgress?: ProgressCallback,
  format: TextLogFormat = detectLogFormat(text),
): Promise<FrameLog | MessageLog> {
  if (format === "vorlix") {
    const r = await readVorlixLogInSlices(text, onProgress);
    return {
      kind: "messages",
      format,
      messages: r.isotpMessages,
      metadata: { ...r.metadata, type: "vorlix" },
      warnings: r.metadata.malformedLineCount ?? 0,
      warningLines: r.metadata.malformedLineNumbers ?? [],
    };
  }
  // At most one frame per line: the columns never have to grow.
  const rows = countLines(text) + 1;
  const columns = new FrameColumns(rows, rows * 8);
  const into = { into: columns };
  let result: ParseResult;
  switch (format) {
    case "columnar-csv":
      result = await readColumnarCanCsv(text, onProgress, into);
      break;
    case "can-csv":
      result = await readCanCsv(text, onProgress, into);
      break;
    case "candump":
      result = await readCandumpLog(text, onProgress, into);
      break;
    default:
      result = await readCl1000Log(text, onProgress, into);
  }
  return frameLog(format, columns, result, format === "cl1000" ? readCl1000Metadata(text, columns.length) : undefined);
}

/** The loaded frame log around a reader's columns: duration, VIN and statistics added to the metadata. */
function frameLog(
  format: FrameLog["format"],
  columns: FrameColumns,
  result: ParseResult,
  cl1000Metadata?: LogMetadata,
): FrameLog {
  const n = columns.length;
  const span = () => formatDuration(columns.timestamps[0], columns.timestamps[n - 1]);
  let metadata: LogMetadata;
  if (cl1000Metadata) {
    metadata = cl1000Metadata;
    if (n >= 2) metadata.duration = span();
  } else {
    // Both CSV layouts and candump -L show as candump logs.
    metadata = { ...result.metadata, type: "candump" };
    if (result.metadata?.duration === undefined && n >= 2 && metadata.syntheticTimestamps !== true)
      metadata.duration = span();
  }
  const vin = detectVin(columns);
  if (vin !== undefined) metadata.vin = vin;
  metadata.stats = computeFrameStats(columns);
  return { kind: "frames", format, columns, metadata, warnings: result.warnings, warningLines: result.warningLines };
}
