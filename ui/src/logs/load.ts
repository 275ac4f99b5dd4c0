// Reading a log file: the one entry point that picks the reader by the file's
// name and content and returns its frames in typed columns, or its transport
// messages, with the metadata shown beside them.
//
// A name ending in ".pcapng" (in any case) is a network capture for the
// native analysis and is not read here. Any other file is read whole and
// given to the first reader that claims it (`detectLogFormat` on the decoded
// start of the file: Vorlix, columnar CSV, CAN CSV, candump -L, CL1000 for
// anything else). A UTF-8 candump log is read from its bytes; every other
// file is turned into text by `decodeLogText` first.

import type { TransportMessage } from "../engine";
import { decodeLogText, detectLogBytes, detectLogFormat, isUtf16, type TextLogFormat } from "./detect";
import { readCandumpLog } from "./candump";
import { readCl1000Log, readCl1000Metadata } from "./cl1000";
import { readColumnarCanCsv } from "./columnar";
import { readCanCsv } from "./csv";
import { formatDuration } from "./format";
import { FrameColumns } from "./frameColumns";
import { computeFrameStats } from "./stats";
import { countLines, type LogMetadata, type ParseResult, type ProgressCallback } from "./textLog";
import { detectVin } from "./vin";
import { readVorlixLogInSlices } from "./vorlix";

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

/** A network capture, for the native analysis; nothing was read. */
export interface PcapngCapture {
  kind: "pcapng";
}

export type LoadedLog = FrameLog | MessageLog | PcapngCapture;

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
  /** A reader's progress. */
  onProgress?: ProgressCallback;
}

/**
 * Reads a log file. `read` is asked for the file's bytes only when the file
 * is not a pcapng capture.
 */
export async function loadLog(
  fileName: string,
  read: () => Promise<Uint8Array> | Uint8Array,
  hooks: LoadLogHooks = {},
): Promise<LoadedLog> {
  if (isPcapngFileName(fileName)) return { kind: "pcapng" };
  const bytes = await read();
  const format = detectLogBytes(bytes);
  await hooks.onReader?.(format, bytes.length);
  return loadLogBytes(bytes, hooks.onProgress, format);
}

/** Reads a log file's bytes with the reader that claims them, or with the reader of `format`. */
export async function loadLogBytes(
  bytes: Uint8Array,
  onProgress?: ProgressCallback,
  format: TextLogFormat = detectLogBytes(bytes),
): Promise<FrameLog | MessageLog> {
  if (format !== "candump" || isUtf16(bytes)) return loadLogText(decodeLogText(bytes), onProgress, format);
  // At most one frame per line: the columns never have to grow.
  const rows = countLines(bytes) + 1;
  const columns = new FrameColumns(rows, rows * 8);
  const result = await readCandumpLog(bytes, onProgress, { into: columns });
  return frameLog(format, columns, result);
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
