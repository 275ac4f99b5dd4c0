// An in-memory host for tests: answers the shell's file-system and path
// operations from a small POSIX-style tree kept in memory, and any other
// command from a table the test supplies. Install it with `setHost`.

import type { IpcHost } from "./ipc";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface MemoryFsHostOptions {
  /** Home folder ("/home/tester" by default). */
  home?: string;
  /** Application configuration folder ("<home>/.config/app.quorvane.desktop" by default). */
  appConfig?: string;
  /** Answers for commands other than the file-system and path operations. */
  commands?: Record<string, CommandHandler>;
}

/** Error text of a missing path, as the native side words it. */
export const NOT_FOUND = "No such file or directory (os error 2)";

function normalize(path: string): string {
  const parts: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") parts.pop();
    else parts.push(part);
  }
  return "/" + parts.join("/");
}

function parentOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

function argString(args: Record<string, unknown>, key: string): string {
  const v = args[key];
  if (typeof v !== "string") throw `invalid args: ${key} must be a string`;
  return v;
}

/**
 * The in-memory host. Files hold text; folders are listed in the order their
 * entries were created. `fail` makes one operation on one path (or every path)
 * reject with a given text, to test failure handling.
 */
export class MemoryFsHost implements IpcHost {
  readonly home: string;
  readonly appConfig: string;
  readonly calls: Array<[string, Record<string, unknown>]> = [];
  private readonly files = new Map<string, string>();
  // Folder → its entry names in creation order.
  private readonly dirs = new Map<string, string[]>();
  private readonly failures: Array<{ op: string; path: string | null; error: string }> = [];
  private readonly commands: Record<string, CommandHandler>;
  // Per file: modification time (a counter that every write advances) and inode.
  private readonly stamps = new Map<string, { mtime: number; ino: number }>();
  private writes = 0;

  constructor(options: MemoryFsHostOptions = {}) {
    this.home = normalize(options.home ?? "/home/tester");
    this.appConfig = normalize(options.appConfig ?? `${this.home}/.config/app.quorvane.desktop`);
    this.commands = options.commands ?? {};
    this.dirs.set("/", []);
    this.mkdirAll(this.home);
  }

  /** Makes `op` ("read_text_file", "exists", "join", …) reject with `error` for `path` (null: any path). */
  fail(op: string, path: string | null, error: string): this {
    this.failures.push({ op, path: path === null ? null : normalize(path), error });
    return this;
  }

  /** Creates a file (and its missing folders) with the given text. */
  writeFile(path: string, text: string): this {
    const p = normalize(path);
    this.mkdirAll(parentOf(p));
    this.addEntry(p);
    this.setText(p, text);
    return this;
  }

  /** Removes a file (its status then reads as missing). */
  removeFile(path: string): this {
    const p = normalize(path);
    this.files.delete(p);
    this.stamps.delete(p);
    const entries = this.dirs.get(parentOf(p));
    const name = p.slice(p.lastIndexOf("/") + 1);
    if (entries && entries.includes(name)) entries.splice(entries.indexOf(name), 1);
    return this;
  }

  /** Creates a folder and its missing parents. */
  makeDir(path: string): this {
    this.mkdirAll(normalize(path));
    return this;
  }

  /** The text of a file, or undefined. */
  readFile(path: string): string | undefined {
    return this.files.get(normalize(path));
  }

  /** Whether a folder exists. */
  hasDir(path: string): boolean {
    return this.dirs.has(normalize(path));
  }

  /** Names of the entries of a folder, in listing order. */
  list(path: string): string[] {
    return [...(this.dirs.get(normalize(path)) ?? [])];
  }

  /** Number of calls of an operation ("plugin:fs|read_text_file", …). */
  count(name: string): number {
    return this.calls.filter((c) => c[0] === name).length;
  }

  async call(name: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push([name, args]);
    const op = name.includes("|") ? name.slice(name.indexOf("|") + 1) : name;
    const path = typeof args.path === "string" ? normalize(args.path) : null;
    for (const f of this.failures) {
      if (f.op === op && (f.path === null || f.path === path)) throw f.error;
    }
    switch (name) {
      case "plugin:path|resolve_directory": {
        const dir = args.directory;
        if (dir === "home") return this.home;
        if (dir === "appConfig") return this.appConfig;
        throw `unknown directory ${String(dir)}`;
      }
      case "plugin:path|join": {
        const paths = args.paths;
        if (!Array.isArray(paths) || paths.some((p) => typeof p !== "string")) throw "invalid args: paths";
        return normalize(paths.join("/"));
      }
      case "plugin:fs|exists": {
        const p = normalize(argString(args, "path"));
        return this.files.has(p) || this.dirs.has(p);
      }
      case "plugin:fs|mkdir": {
        const p = normalize(argString(args, "path"));
        if (this.files.has(p)) throw "File exists (os error 17)";
        if (args.recursive === true) {
          this.mkdirAll(p);
          return null;
        }
        if (this.dirs.has(p)) throw "File exists (os error 17)";
        if (!this.dirs.has(parentOf(p))) throw NOT_FOUND;
        this.mkdirAll(p);
        return null;
      }
      case "plugin:fs|read_dir": {
        const p = normalize(argString(args, "path"));
        const names = this.dirs.get(p);
        if (!names) throw NOT_FOUND;
        return names.map((n) => {
          const child = p === "/" ? `/${n}` : `${p}/${n}`;
          const isDirectory = this.dirs.has(child);
          return { name: n, isFile: !isDirectory, isDirectory };
        });
      }
      case "plugin:fs|read_text_file": {
        const p = normalize(argString(args, "path"));
        const text = this.files.get(p);
        if (text === undefined) throw this.dirs.has(p) ? "Is a directory (os error 21)" : NOT_FOUND;
        return text;
      }
      case "plugin:fs|read_file": {
        const p = normalize(argString(args, "path"));
        const text = this.files.get(p);
        if (text === undefined) throw this.dirs.has(p) ? "Is a directory (os error 21)" : NOT_FOUND;
        let binary = "";
        for (const b of new TextEncoder().encode(text)) binary += String.fromCharCode(b);
        return btoa(binary);
      }
      case "plugin:fs|stat": {
        const p = normalize(argString(args, "path"));
        const text = this.files.get(p);
        const stamp = this.stamps.get(p);
        if (text === undefined || !stamp) throw NOT_FOUND;
        return {
          size: new TextEncoder().encode(text).length,
          mtime: stamp.mtime,
          birthtime: null,
          dev: 1,
          ino: stamp.ino,
        };
      }
      case "plugin:fs|write_text_file": {
        const p = normalize(argString(args, "path"));
        const contents = argString(args, "contents");
        if (!this.dirs.has(parentOf(p))) throw NOT_FOUND;
        if (this.dirs.has(p)) throw "Is a directory (os error 21)";
        const append = (args.options as { append?: boolean } | undefined)?.append === true;
        this.addEntry(p);
        this.setText(p, append ? (this.files.get(p) ?? "") + contents : contents);
        return null;
      }
      default: {
        const handler = this.commands[name];
        if (!handler) throw `Command ${name} not found`;
        return handler(args);
      }
    }
  }

  private setText(path: string, text: string): void {
    this.files.set(path, text);
    const ino = this.stamps.get(path)?.ino ?? this.stamps.size + 100;
    this.stamps.set(path, { mtime: 1_700_000_000_000 + ++this.writes, ino });
  }

  private addEntry(path: string): void {
    if (path === "/") return;
    const parent = parentOf(path);
    const name = path.slice(path.lastIndexOf("/") + 1);
    const entries = this.dirs.get(parent);
    if (entries && !entries.includes(name)) entries.push(name);
  }

  private mkdirAll(path: string): void {
    if (this.dirs.has(path)) return;
    if (this.files.has(path)) throw "File exists (os error 17)";
    this.mkdirAll(parentOf(path));
    this.addEntry(path);
    this.dirs.set(path, []);
  }
}

/** An in-memory host that accepts event subscriptions, answers `get_status` (not connected) and the given commands. */
export function eventHost(commands: Record<string, CommandHandler> = {}): MemoryFsHost {
  return new MemoryFsHost({
    commands: {
      "plugin:event|listen": () => null,
      "plugin:event|unlisten": () => null,
      get_status: () => ({
        active: false,
        connected: false,
        host: "192.168.4.1",
        port: 2518,
        frames_received: 0,
        bytes_received: 0,
        connection_type: "tcp",
      }),
      ...commands,
    },
  });
}
