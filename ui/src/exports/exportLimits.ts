// How large an export may grow and in what pieces it is written. Tests of the
// real window lower them through the automation hook to reach the large-export
// paths with a small capture.

import { writeFile, writeTextFile } from "../host";

export interface ExportLimits {
  /** The most rows a PDF report takes; larger selections are refused before typesetting. */
  pdfRows: number;
  /** Bytes of an export written in one call; larger files go out in parts. */
  partBytes: number;
}

/**
 * A report's file is held until it is written, at about 150 bytes a row: two
 * million rows (some 90,000 pages) stay well below a gigabyte.
 */
export const PDF_ROW_LIMIT = 2_000_000;
/** Each part crosses to the shell as base64 text in one call. */
export const PART_BYTES = 4 << 20;

export const exportLimits: ExportLimits = { pdfRows: PDF_ROW_LIMIT, partBytes: PART_BYTES };

/** Sets limits (automation); a value that is not a positive whole number restores its default. */
export function setExportLimits(next: Partial<ExportLimits>): void {
  const ok = (v: number | undefined) => typeof v === "number" && Number.isInteger(v) && v > 0;
  if ("pdfRows" in next) exportLimits.pdfRows = ok(next.pdfRows) ? next.pdfRows! : PDF_ROW_LIMIT;
  if ("partBytes" in next) exportLimits.partBytes = ok(next.partBytes) ? next.partBytes! : PART_BYTES;
}

/**
 * Writes a file in parts: the first replaces whatever was there, the rest are
 * appended. `onWritten` hears each part's index once it is written, so its
 * memory can go.
 */
export async function writeFileParts(
  path: string,
  parts: readonly Uint8Array[],
  write: typeof writeFile = writeFile,
  onWritten?: (index: number) => void,
): Promise<void> {
  if (parts.length === 0) await write(path, new Uint8Array(0));
  for (let i = 0; i < parts.length; i++) {
    await write(path, parts[i], i === 0 ? undefined : { append: true });
    onWritten?.(i);
  }
}

/**
 * Writes text made piece by piece: pieces are gathered up to about
 * `exportLimits.partBytes` characters, the first part replaces the file and
 * the rest are appended. A text of hundreds of megabytes is never built whole.
 */
export async function writeTextParts(
  path: string,
  pieces: Iterable<string>,
  write: typeof writeTextFile = writeTextFile,
): Promise<void> {
  let buffer: string[] = [];
  let size = 0;
  let first = true;
  const flush = async () => {
    const text = buffer.join("");
    buffer = [];
    size = 0;
    await write(path, text, first ? undefined : { append: true });
    first = false;
  };
  for (const piece of pieces) {
    buffer.push(piece);
    size += piece.length;
    if (size >= exportLimits.partBytes) await flush();
  }
  if (first || size > 0) await flush();
}
