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

/** A file read piece by piece, in order (the shape the log loading reads). */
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

/** Bytes already at hand as a stream of one piece. */
function wholeFile(bytes: Uint8Array): FileStream {
  let given = false;
  return {
    size: bytes.length,
    next: () => {
      const piece = given ? null : bytes;
      given = true;
      return Promise.resolve(piece);
    },
    close: () => {
      given = true;
    },
  };
}

/** Bytes read into one piece of a streamed file. */
const STREAM_PIECE_BYTES = 4 << 20;

interface PageFileFunctions {
  __quorvaneFileRead?: (stream: number, into: Uint8Array) => number;
  __quorvaneFileClose?: (stream: number) => void;
}

/**
 * A file read piece by piece. The desktop shell hands the open file to its
 * web-process extension, which reads each piece straight into the page's
 * memory (nothing of the file is held anywhere else); without the extension
 * the shell parks the bytes for one fetch, read as its body arrives; other
 * hosts send the whole file, given as one stream.
 */
export async function readFileStream(path: string): Promise<FileStream> {
  const raw = await invokeCommand<unknown>("plugin:fs|read_file", { path, as: "stream" });
  const answer =
    typeof raw === "object" && raw !== null ? (raw as { stream?: unknown; url?: unknown; size?: unknown }) : {};
  const size = typeof answer.size === "number" ? answer.size : 0;
  const files = globalThis as PageFileFunctions;
  if (typeof answer.stream === "number") {
    const stream = answer.stream;
    const read = files.__quorvaneFileRead;
    if (typeof read !== "function") throw `Unexpected answer reading ${path}`;
    let open = true;
    const close = () => {
      if (open) files.__quorvaneFileClose?.(stream);
      open = false;
    };
    let left = size;
    // Fresh memory costs a page fault for every 4 KiB written into it, which
    // on a virtual machine is a good part of reading a large log; once the
    // reader has said it keeps nothing, one piece is read into again and again.
    let reused: Uint8Array | undefined;
    let reuse = false;
    return {
      size,
      next: async () => {
        if (!open) return null;
        // The size the file had; a file that grew is read on to its end.
        const piece = reuse
          ? (reused ??= new Uint8Array(Math.min(STREAM_PIECE_BYTES, Math.max(left, 65_536))))
          : new Uint8Array(Math.min(STREAM_PIECE_BYTES, Math.max(left, 65_536)));
        let n: number;
        try {
          n = read(stream, piece);
        } catch (err) {
          close();
          throw err instanceof Error ? err.message : String(err);
        }
        if (n <= 0) {
          close();
          return null;
        }
        left -= n;
        return n === piece.length ? piece : piece.subarray(0, n);
      },
      close,
      reusePieces: () => {
        reuse = true;
      },
    };
  }
  if (typeof answer.url === "string") {
    const response = await fetch(answer.url);
    if (!response.ok) throw `Unexpected answer reading ${path}`;
    const body = response.body?.getReader();
    if (!body) return wholeFile(new Uint8Array(await response.arrayBuffer()));
    let open = true;
    return {
      size,
      next: async () => {
        if (!open) return null;
        const { done, value } = await body.read();
        if (done || !value) {
          open = false;
          return null;
        }
        return value;
      },
      close: () => {
        if (open) void body.cancel();
        open = false;
      },
    };
  }
  if (typeof raw === "string") return wholeFile(base64Bytes(raw));
  if (Array.isArray(raw)) return wholeFile(Uint8Array.from(raw as number[]));
  if (raw instanceof Uint8Array) return wholeFile(raw);
  throw `Unexpected answer reading ${path}`;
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
