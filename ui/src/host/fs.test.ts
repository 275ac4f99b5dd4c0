import { afterEach, describe, expect, it } from "vitest";
import {
  appConfigDir,
  base64Bytes,
  exists,
  homeDir,
  joinPath,
  mkdir,
  readDir,
  readFileBytes,
  readFileStream,
  readTextFile,
  statFile,
  writeFile,
  writeTextFile,
} from "./fs";
import { setHost } from "./ipc";
import { MemoryFsHost, NOT_FOUND } from "./memoryHost";

afterEach(() => setHost(null));

type PageFiles = {
  __quorvaneFileRead?: (stream: number, into: Uint8Array) => number;
  __quorvaneFileClose?: (stream: number) => void;
};

describe("fs wrappers over the shell operations", () => {
  it("name the operations and arguments the shell answers", async () => {
    const host = new MemoryFsHost({ home: "/home/u" });
    setHost(host);
    expect(await homeDir()).toBe("/home/u");
    expect(await appConfigDir()).toBe("/home/u/.config/app.quorvane.desktop");
    const dir = await joinPath("/home/u", ".config/quorvane/plugins");
    expect(dir).toBe("/home/u/.config/quorvane/plugins");
    expect(await exists(dir)).toBe(false);
    await mkdir(dir, true);
    await writeTextFile(`${dir}/a.json`, "{}\r\n");
    expect(await readTextFile(`${dir}/a.json`)).toBe("{}\r\n");
    expect(await readDir(dir)).toEqual([{ name: "a.json", isFile: true, isDirectory: false }]);
    expect(host.calls).toEqual([
      ["plugin:path|resolve_directory", { directory: "home" }],
      ["plugin:path|resolve_directory", { directory: "appConfig" }],
      ["plugin:path|join", { paths: ["/home/u", ".config/quorvane/plugins"] }],
      ["plugin:fs|exists", { path: dir }],
      ["plugin:fs|mkdir", { path: dir, recursive: true }],
      ["plugin:fs|write_text_file", { path: `${dir}/a.json`, contents: "{}\r\n" }],
      ["plugin:fs|read_text_file", { path: `${dir}/a.json` }],
      ["plugin:fs|read_dir", { path: dir }],
    ]);
  });

  it("reject with the host's error text", async () => {
    const host = new MemoryFsHost();
    setHost(host);
    await expect(readTextFile("/nope")).rejects.toBe(NOT_FOUND);
    await expect(writeTextFile("/no/such/dir/x", "")).rejects.toBe(NOT_FOUND);
    await expect(mkdir("/a/b", false)).rejects.toBe(NOT_FOUND);
    host.fail("exists", "/x", "forbidden path");
    await expect(exists("/x")).rejects.toBe("forbidden path");
  });
});

describe("file status and bytes", () => {
  it.each<[string, unknown, object]>([
    [
      "a full status",
      { size: 4, mtime: 12.5, birthtime: 3, dev: 2049, ino: 9, mode: 33188 },
      { size: 4, mtime: 12.5, birthtime: 3, dev: 2049, ino: 9 },
    ],
    [
      "no birth time",
      { size: 0, mtime: 1, birthtime: null, dev: 1, ino: 2 },
      { size: 0, mtime: 1, birthtime: null, dev: 1, ino: 2 },
    ],
    ["parts missing", { size: 7 }, { size: 7, mtime: null, birthtime: null, dev: null, ino: null }],
  ])("statFile reads %s", async (_, answer, status) => {
    setHost({ call: async () => answer });
    expect(await statFile("/f")).toEqual(status);
  });

  it.each<[string, unknown]>([
    ["base64 text", "AP+A"],
    ["a list of numbers", [0, 255, 128]],
    ["a URL to fetch the bytes from", { url: "data:application/octet-stream;base64,AP+A", size: 3 }],
  ])("readFileBytes takes %s", async (_, answer) => {
    setHost({ call: async () => answer });
    expect([...(await readFileBytes("/f"))]).toEqual([0, 255, 128]);
  });

  it.each([0, 1, 2, 3, 4, 5, 255, 256, 257, 70_001])(
    "writeFile sends %i bytes as base64 text that decodes to them",
    async (n) => {
      const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 131 + (i >> 8)) & 0xff);
      const calls: [string, Record<string, unknown>][] = [];
      setHost({ call: async (name, args) => void calls.push([name, args]) });
      await writeFile("/out.bin", bytes);
      expect(calls).toHaveLength(1);
      const [name, args] = calls[0];
      expect(name).toBe("plugin:fs|write_file");
      expect(args.path).toBe("/out.bin");
      expect(args.data).toBe(Buffer.from(bytes).toString("base64"));
      expect(base64Bytes(args.data as string)).toEqual(bytes);
    },
  );

  it("the in-memory host gives UTF-8 bytes and a status whose modification time follows writes", async () => {
    const host = new MemoryFsHost().writeFile("/logs/a.txt", "µ");
    setHost(host);
    expect([...(await readFileBytes("/logs/a.txt"))]).toEqual([0xc2, 0xb5]);
    const before = await statFile("/logs/a.txt");
    expect(before.size).toBe(2);
    await writeTextFile("/logs/a.txt", "µ");
    const after = await statFile("/logs/a.txt");
    expect(after.mtime).not.toBe(before.mtime);
    expect(after.ino).toBe(before.ino);
    host.removeFile("/logs/a.txt");
    await expect(statFile("/logs/a.txt")).rejects.toBe(NOT_FOUND);
  });
});

describe("a file read through the web-process extension", () => {
  afterEach(() => {
    delete (globalThis as PageFiles).__quorvaneFileRead;
    delete (globalThis as PageFiles).__quorvaneFileClose;
  });

  it("reads into fresh pieces until the reader allows one piece for all, and gives every byte in order", async () => {
    const file = new Uint8Array(9 << 20);
    for (let i = 0; i < file.length; i++) file[i] = (i * 7 + (i >> 12)) & 0xff;
    let at = 0;
    const closed: number[] = [];
    const files = globalThis as PageFiles;
    files.__quorvaneFileRead = (stream, into) => {
      expect(stream).toBe(5);
      const n = Math.min(into.length, file.length - at);
      into.set(file.subarray(at, at + n));
      at += n;
      return n;
    };
    files.__quorvaneFileClose = (stream) => void closed.push(stream);
    setHost({ call: async () => ({ stream: 5, size: file.length }) });

    const stream = await readFileStream("/big.log");
    const got: number[] = [];
    const memories = new Set<ArrayBufferLike>();
    const first = await stream.next();
    expect(first).not.toBeNull();
    const firstCopy = first!.slice();
    stream.reusePieces?.();
    for (let piece = await stream.next(); piece !== null; piece = await stream.next()) {
      memories.add(piece.buffer);
      got.push(...piece.subarray(0, 16), piece.length);
    }
    // The piece given before the reader allowed reuse still holds its bytes.
    expect(Buffer.compare(first!, firstCopy)).toBe(0);
    expect(memories.size).toBe(1);
    expect(memories.has(first!.buffer)).toBe(false);
    const expected: number[] = [];
    for (let p = first!.length; p < file.length; p += 4 << 20) {
      expected.push(...file.subarray(p, p + 16), Math.min(4 << 20, file.length - p));
    }
    expect(got).toEqual(expected);
    expect(closed).toEqual([5]);
  });
});
