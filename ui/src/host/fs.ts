// File-system and path operations of the shell, as typed functions.
//
// The shell answers these "plugin:fs|…" and "plugin:path|…" operations under the
// window's permission list and file-system scope; a refused or failed operation
// rejects with the shell's error text, like any other call. Callers use these
// wrappers instead of spelling operation names.

import { invokeCommand } from "./ipc";

/** One entry of a folder listing. */
export interface DirEntry {
  name: string;
  isFile: boolean;
  isDirectory: boolean;
}

/** Folders the path service can resolve. */
export type BaseDirectory = "home" | "appConfig";

/** Absolute path of a well-known folder ("home": the user's home folder). */
export function resolveDirectory(directory: BaseDirectory): Promise<string> {
  return invokeCommand<string>("plugin:path|resolve_directory", { directory });
}

/** The user's home folder. */
export function homeDir(): Promise<string> {
  return resolveDirectory("home");
}

/** The application's configuration folder (its location is the host's choice). */
export function appConfigDir(): Promise<string> {
  return resolveDirectory("appConfig");
}

/** Joins path pieces with the platform's separator. */
export function joinPath(...paths: string[]): Promise<string> {
  return invokeCommand<string>("plugin:path|join", { paths });
}

/** Whether a file or folder exists at an absolute path. */
export async function exists(path: string): Promise<boolean> {
  return (await invokeCommand<boolean>("plugin:fs|exists", { path })) === true;
}

/** Creates a folder, with its missing parents when `recursive` is set. */
export async function mkdir(path: string, recursive = true): Promise<void> {
  await invokeCommand("plugin:fs|mkdir", { path, recursive });
}

/** The entries of a folder, in the host's listing order. */
export async function readDir(path: string): Promise<DirEntry[]> {
  const entries = await invokeCommand<DirEntry[] | null>("plugin:fs|read_dir", { path });
  return Array.isArray(entries) ? entries : [];
}

/** A whole file as text. */
export async function readTextFile(path: string): Promise<string> {
  const text = await invokeCommand<unknown>("plugin:fs|read_text_file", { path });
  if (typeof text !== "string") throw `Unexpected answer reading ${path}`;
  return text;
}

/** How a write treats the file: replaced whole (the default), or `append` to its end. */
export interface WriteOptions {
  append?: boolean;
}

/** Writes a text file, replacing any previous content, or with `append` adding to its end. */
export async function writeTextFile(path: string, contents: string, options?: WriteOptions): Promise<void> {
  await invokeCommand("plugin:fs|write_text_file", options?.append ? { path, contents, options } : { path, contents });
}

/**
 * A file's status as the shell reports it. Times are milliseconds since the
 * Unix epoch; `birthtime`, `dev` and `ino` are null where the file system
 * does not supply them.
 */
export interface FileStatus {
  size: number;
  mtime: number | null;
  birthtime: number | null;
  dev: number | null;
  ino: number | null;
}

function numberOrNull(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

/** The status of a file (size, times, device and inode numbers). */
export async function statFile(path: string): Promise<FileStatus> {
  const raw = await invokeCommand<Record<string, unknown> | null>("plugin:fs|stat", { path });
  if (typeof raw !== "object" || raw === null) throw `Unexpected answer inspecting ${path}`;
  return {
    size: numberOrNull(raw.size) ?? 0,
    mtime: numberOrNull(raw.mtime),
    birthtime: numberOrNull(raw.birthtime),
    dev: numberOrNull(raw.dev),
    ino: numberOrNull(raw.ino),
  };
}

/** Base64 text to bytes. */
export function base64Bytes(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

/**
 * A whole file as bytes. The desktop shell parks them at a URL of its own
 * scheme for one fetch (no base64 text of a large log in the answer); other
 * hosts send them base64-encoded, or as a list of numbers.
 */
export async function readFileBytes(path: string): Promise<Uint8Array> {
  const raw = await invokeCommand<unknown>("plugin:fs|read_file", { path, as: "url" });
  if (typeof raw === "object" && raw !== null && typeof (raw as { url?: unknown }).url === "string") {
    const response = await fetch((raw as { url: string }).url);
    if (!response.ok) throw `Unexpected answer reading ${path}`;
    return new Uint8Array(await response.arrayBuffer());
  }
  if (typeof raw === "string") return base64Bytes(raw);
  if (Array.isArray(raw)) return Uint8Array.from(raw as number[]);
  if (raw instanceof Uint8Array) return raw;
  throw `Unexpected answer reading ${path}`;
}

/** A file read piece by piece, in order. */
export interface FileStream {
  /** The file's size in bytes when the read began. */
  readonly size: number;
  /** The next piece, or null once the whole file was given. */
  next(): Promise<Uint8Array | null>;
  /** Ends the read early; nothing more comes. */
  close(): void;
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

/**
 * The file operations above as one object, for code that takes its file
 * access as a parameter (the engine's catalogue and plug-in loaders).
 */
export const hostFiles = {
  homeDir,
  appConfigDir,
  joinPath,
  exists,
  mkdir,
  readDir,
  readTextFile,
  writeTextFile,
} as const;

const BASE64_DIGITS = new TextEncoder().encode("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");

/**
 * Bytes to base64 text. The digits are written into a byte array and decoded
 * once: several times faster in the web view than btoa over slices turned into
 * strings (0.07 s against 0.27 s for 15 MB).
 */
function bytesBase64(data: Uint8Array): string {
  const out = new Uint8Array(Math.ceil(data.length / 3) * 4);
  const d = BASE64_DIGITS;
  let i = 0;
  let j = 0;
  for (; i + 2 < data.length; i += 3) {
    const v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out[j++] = d[v >> 18];
    out[j++] = d[(v >> 12) & 63];
    out[j++] = d[(v >> 6) & 63];
    out[j++] = d[v & 63];
  }
  if (i < data.length) {
    const two = i + 1 < data.length;
    const v = (data[i] << 16) | (two ? data[i + 1] << 8 : 0);
    out[j++] = d[v >> 18];
    out[j++] = d[(v >> 12) & 63];
    out[j++] = two ? d[(v >> 6) & 63] : 0x3d;
    out[j] = 0x3d;
  }
  // Only ASCII digits: any single-byte decoding gives them unchanged.
  return new TextDecoder("latin1").decode(out);
}

/**
 * Writes a whole binary file, replacing any previous content. The bytes cross
 * as base64 text: a list of numbers would cost the page and the shell several
 * times the file's size to build and parse (seconds for a large PDF report).
 */
export async function writeFile(path: string, data: Uint8Array, options?: WriteOptions): Promise<void> {
  const args = { path, data: bytesBase64(data) };
  await invokeCommand("plugin:fs|write_file", options?.append ? { ...args, options } : args);
}
