import { afterEach, describe, expect, it } from "vitest";
import { appConfigDir, exists, homeDir, joinPath, mkdir, readDir, readTextFile, writeTextFile } from "./fs";
import { setHost } from "./ipc";
import { MemoryFsHost, NOT_FOUND } from "./memoryHost";

afterEach(() => setHost(null));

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
