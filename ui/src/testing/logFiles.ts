// Test helpers shared by the log reader tests: the fixtures, the encodings a
// file may come in, and the external tools some tests run.

import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

export const FIXTURES = fileURLToPath(new URL("../logs/fixtures", import.meta.url));

export function fixtureText(name: string): string {
  return readFileSync(join(FIXTURES, name), "utf8");
}

export function fixtureBytes(name: string): Uint8Array {
  return new Uint8Array(readFileSync(join(FIXTURES, name)));
}

/** Path of an installed program, or undefined. */
export function tool(name: string): string | undefined {
  for (const dir of ["/usr/bin", "/bin", "/usr/local/bin"]) {
    const p = join(dir, name);
    if (existsSync(p)) return p;
  }
  return undefined;
}

export const ICONV = tool("iconv");
export const ASC2LOG = tool("asc2log");
export const LOG2ASC = tool("log2asc");
export const SED = tool("sed");

/** Debian's Python when it has python-can (the first python3 on PATH may be another). */
export const PYTHON_CAN = (() => {
  const python = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : undefined;
  if (!python) return undefined;
  try {
    execFileSync(python, ["-c", "import can"], { stdio: "ignore" });
    return python;
  } catch {
    return undefined;
  }
})();

/** Runs a program with `input` on standard input and returns standard output. */
export function run(path: string, args: string[], input: string | Uint8Array): Buffer {
  return execFileSync(path, args, { input, maxBuffer: 1 << 28, stdio: ["pipe", "pipe", "pipe"] });
}

export type Encoding = "utf-8" | "utf-8-bom" | "utf-16le-bom" | "utf-16be-bom";

/**
 * The text as a file in the given encoding. The UTF-16 forms are made by iconv
 * (which writes no byte-order mark for an explicit byte order), with the mark
 * put in front as an editor saving "UTF-16" would.
 */
export function encodeWithIconv(text: string, encoding: Encoding): Uint8Array {
  const utf8 = Buffer.from(text, "utf8");
  switch (encoding) {
    case "utf-8":
      return new Uint8Array(utf8);
    case "utf-8-bom":
      return new Uint8Array(Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), utf8]));
    case "utf-16le-bom":
      return new Uint8Array(
        Buffer.concat([Buffer.from([0xff, 0xfe]), run(ICONV!, ["-f", "UTF-8", "-t", "UTF-16LE"], utf8)]),
      );
    case "utf-16be-bom":
      return new Uint8Array(
        Buffer.concat([Buffer.from([0xfe, 0xff]), run(ICONV!, ["-f", "UTF-8", "-t", "UTF-16BE"], utf8)]),
      );
  }
}

export const ENCODINGS: readonly Encoding[] = ["utf-8", "utf-8-bom", "utf-16le-bom", "utf-16be-bom"];

/** LF text with CR LF line ends. */
export function crlf(text: string): string {
  return text.replace(/\r?\n/g, "\r\n");
}
