// Save flows: the stored frames as a CL1000 log and a reassembled transfer
// payload as a raw file, each through the native save dialog. A cancelled
// dialog writes nothing and says nothing; a failed dialog or write is shown to
// the user as a translated alert carrying the error text.

import i18next from "i18next";
import type { TransferSession } from "../engine";
import { saveFileDialog, writeFile, writeTextFile, type FileFilter, type WriteOptions } from "../host";
import { cl1000LogPieces, type Cl1000Frames, type LogMetadata } from "../logs";
import { exportLimits, writeTextParts } from "./exportLimits";

/** The side effects of a save, replaceable in tests. */
export interface SaveDeps {
  now: () => Date;
  /** The save dialog, titled with the action that opened it. */
  chooseFile: (defaultName: string, filters: FileFilter[], title: string) => Promise<string | null>;
  /** Writes text, replacing the file, or with `append` adding to its end (large texts go in parts). */
  writeText: (path: string, text: string, options?: WriteOptions) => Promise<void>;
  writeBytes: (path: string, data: Uint8Array) => Promise<void>;
  alert: (message: string) => void;
}

export const defaultSaveDeps: SaveDeps = {
  now: () => new Date(),
  chooseFile: saveFileDialog,
  writeText: writeTextFile,
  writeBytes: writeFile,
  alert: (message) => window.alert(message),
};

/** The UTC time as ISO 8601 with ":" and "." replaced by "-". */
export function fileTimestamp(now: Date): string {
  return now.toISOString().replace(/[:.]/g, "-");
}

/** Runs of characters that do not belong in a file name become "-". */
export function cleanFileNamePart(text: string): string {
  return text.replace(/[^A-Za-z0-9._-]+/g, "-");
}

const VIN = /^[A-HJ-NPR-Z0-9]{17}$/;

export function cl1000LogFileName(now: Date): string {
  return `can_log_${fileTimestamp(now)}.txt`;
}

/** What of the loaded source a transfer's file name uses. */
export interface TransferNameSource {
  sourceName: string | null;
  metadata: Pick<LogMetadata, "type" | "vin"> | null;
}

function upperHex(v: bigint | number): string {
  return v.toString(16).toUpperCase();
}

export function transferFileName(
  session: Pick<TransferSession, "direction" | "targetAddress" | "targetSize">,
  source: TransferNameSource,
  now: Date,
): string {
  const parts: string[] = [];
  const base = source.sourceName ? source.sourceName.replace(/\.[^.]+$/, "") : "";
  parts.push(base ? cleanFileNamePart(base) : "transfer");
  const vin = source.metadata?.vin;
  const type = source.metadata?.type;
  // A VIN read from the file's content is only trusted when it is one.
  if ((type === "pcapng" || type === "vorlix" || type === "cl1000") && typeof vin === "string" && VIN.test(vin)) {
    parts.push(vin);
  }
  if (session.targetAddress !== undefined) parts.push(`addr-${upperHex(session.targetAddress)}`);
  if (session.targetSize !== undefined) parts.push(`size-${upperHex(session.targetSize)}`);
  parts.push(session.direction);
  parts.push(fileTimestamp(now).slice(0, 19));
  return `${parts.join("_")}.bin`;
}

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : String(e);
}

/** A menu label as a dialog title: without the trailing dots that announce a dialog. */
export function dialogTitle(label: string): string {
  return label.replace(/\s*(?:\.\.\.|…)$/, "");
}

async function saveWith(
  deps: SaveDeps,
  title: string,
  defaultName: string,
  filter: FileFilter,
  write: (path: string) => Promise<void>,
  logPrefix?: string,
): Promise<boolean> {
  try {
    const path = await deps.chooseFile(defaultName, [filter], title);
    if (path === null) return false;
    await write(path);
    return true;
  } catch (e) {
    if (logPrefix) console.error(logPrefix, e);
    deps.alert(i18next.t("app.alert.failed_save_file", { message: errorText(e) }));
    return false;
  }
}

/**
 * `text` in pieces of about `exportLimits.partBytes` characters, never
 * splitting a surrogate pair: one call per piece keeps every hand-over to the
 * shell bounded.
 */
export function* textPieces(text: string): Generator<string, void, undefined> {
  const size = exportLimits.partBytes;
  for (let at = 0; at < text.length;) {
    let end = Math.min(text.length, at + size);
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) end++;
    yield text.slice(at, end);
    at = end;
  }
}

/**
 * Asks for a path in a save dialog titled `title`, with the given default name
 * and filter, and writes `text` there as UTF-8; resolves with whether a file
 * was written.
 */
export function saveTextFile(
  text: string,
  title: string,
  defaultName: string,
  filter: FileFilter,
  deps: SaveDeps = defaultSaveDeps,
): Promise<boolean> {
  return saveWith(deps, title, defaultName, filter, (path) => writeTextParts(path, textPieces(text), deps.writeText));
}

/**
 * Saves every stored frame (filtered or not) as a CL1000 log; resolves with
 * whether a file was written. The text is made and written in parts.
 */
export async function saveCl1000Log(frames: Cl1000Frames, deps: SaveDeps = defaultSaveDeps): Promise<boolean> {
  if (frames.length === 0) return false;
  const now = deps.now();
  const filter = { name: i18next.t("app.file_filters.cl1000_log"), extensions: ["txt"] };
  return saveWith(deps, i18next.t("app.header.save_log"), cl1000LogFileName(now), filter, (path) =>
    writeTextParts(path, cl1000LogPieces(frames, now), deps.writeText),
  );
}

/** Saves a reassembled transfer payload unchanged; resolves with whether a file was written. */
export async function saveTransferData(
  payload: Uint8Array,
  session: TransferSession,
  source: TransferNameSource,
  deps: SaveDeps = defaultSaveDeps,
): Promise<boolean> {
  const filter = { name: i18next.t("app.file_filters.binary_data"), extensions: ["bin"] };
  return saveWith(
    deps,
    i18next.t("isotp_table.save_transfer_data"),
    transferFileName(session, source, deps.now()),
    filter,
    (path) => deps.writeBytes(path, payload),
  );
}

export type QualityTestFormat = "csv" | "json";

export function qualityTestFileName(format: QualityTestFormat, now: Date): string {
  return `quality-test-${fileTimestamp(now)}.${format}`;
}

/** Saves the quality-test panel's finished CSV or JSON text; resolves with whether a file was written. */
export async function saveQualityTestFile(
  text: string,
  format: QualityTestFormat,
  deps: SaveDeps = defaultSaveDeps,
): Promise<boolean> {
  const filter = format === "csv" ? { name: "CSV", extensions: ["csv"] } : { name: "JSON", extensions: ["json"] };
  const logPrefix = format === "csv" ? "Failed to export CSV:" : "Failed to export JSON:";
  // The quality-test panel's texts are English in both languages.
  return saveWith(
    deps,
    format === "csv" ? "Quality Test (CSV)" : "Quality Test (JSON)",
    qualityTestFileName(format, deps.now()),
    filter,
    (path) => writeTextParts(path, textPieces(text), deps.writeText),
    logPrefix,
  );
}

export function saveQualityTestCsv(text: string, deps: SaveDeps = defaultSaveDeps): Promise<boolean> {
  return saveQualityTestFile(text, "csv", deps);
}

export function saveQualityTestJson(text: string, deps: SaveDeps = defaultSaveDeps): Promise<boolean> {
  return saveQualityTestFile(text, "json", deps);
}
