// Logs of every text format, and a pcapng capture, opened from real files in
// a temporary folder through the page's own open flow (the one a recent-file
// pick runs), with the host's file operations answered from the real file
// system and the pcapng analysis by the native code run outside the window.
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { readVorlixLog } from "../src/logs";
import { nativeCommandPath, openPage, servePage, unavailable, views, waitForViews, type PageSession } from "./harness";

const why = unavailable();
const fixtures = fileURLToPath(new URL("../src/logs/fixtures/", import.meta.url));

const candump = Array.from(
  { length: 30 },
  (_, i) =>
    `(${(1700000000 + i / 100).toFixed(6)}) can0 7E0#0322F1${(i % 256).toString(16).padStart(2, "0").toUpperCase()}`,
);

/** One file per format: its name, its content (or a fixture to copy) and what the store holds after the open. */
const FILES: Array<{ format: string; name: string; text?: string; fixture?: string; frames: number }> = [
  { format: "candump -L", name: "bus.log", text: candump.join("\n") + "\n", frames: 30 },
  { format: "CL1000", name: "example.txt", fixture: "example.cl1000.log", frames: 22 },
  {
    format: "minimal CSV",
    name: "frames.csv",
    text: "id,data\n7DF,02 01 0C\n0x7E8, 0x06 0x41 0x0C\n7E0,02 10 03\n",
    frames: 3,
  },
  {
    format: "semicolon CSV",
    name: "semi.csv",
    text: "CAN ID;Ext;RTR;DLC;Msg;ASCII;Time\n7E8;0;0;3;06 41 0C;.A.;12:00:01\n7DF;0;0;3;02 01 0C;...;12:00:02\n",
    frames: 2,
  },
  {
    format: "columnar CSV",
    name: "columns.csv",
    text: "Time,ID,Ext,DLC,D0,D1,D2\n1700000000.25,7E8,0,3,06,41,0C\n1700000000.50,7DF,0,3,02,01,0C\n1700000000.75,18DAF110,1,2,50,03\n",
    frames: 3,
  },
];

/** Why a pcapng capture cannot be written and analysed here, or null. */
const pcapngWhy = !existsSync(nativeCommandPath)
  ? `${nativeCommandPath} is not built`
  : ["text2pcap", "mergecap"].some((t) => !existsSync(`/usr/bin/${t}`))
    ? "text2pcap or mergecap is not installed (Debian package wireshark-common)"
    : null;

/** A DoIP diagnostic message (payload type 0x8001) from `source` to `target`. */
function doip(source: number, target: number, uds: number[]): Buffer {
  const b = Buffer.alloc(12 + uds.length);
  b.writeUInt8(0x02, 0);
  b.writeUInt8(0xfd, 1);
  b.writeUInt16BE(0x8001, 2);
  b.writeUInt32BE(4 + uds.length, 4);
  b.writeUInt16BE(source, 8);
  b.writeUInt16BE(target, 10);
  Buffer.from(uds).copy(b, 12);
  return b;
}

/**
 * A pcapng capture written by Wireshark's own tools: `pairs` ReadDataByIdentifier
 * requests from the tester 0x0E80 to ECUs 0x1000 + i over TCP port 13400, and
 * their positive responses on the way back.
 */
function writeDoipCapture(folder: string, name: string, pairs: number): void {
  const dump = (messages: Buffer[]) =>
    messages.map((m) => `000000 ${[...m].map((x) => x.toString(16).padStart(2, "0")).join(" ")}\n`).join("");
  const ids = Array.from({ length: pairs }, (_, i) => i);
  writeFileSync(join(folder, "req.txt"), dump(ids.map((i) => doip(0x0e80, 0x1000 + i, [0x22, 0xf1, 0x80 + i]))));
  writeFileSync(join(folder, "rsp.txt"), dump(ids.map((i) => doip(0x1000 + i, 0x0e80, [0x62, 0xf1, 0x80 + i, 0x01]))));
  const run = (tool: string, args: string[]) => execFileSync(`/usr/bin/${tool}`, args, { cwd: folder, stdio: "pipe" });
  run("text2pcap", ["-q", "-4", "10.0.0.2,10.0.0.10", "-T", "50000,13400", "req.txt", "req.pcapng"]);
  run("text2pcap", ["-q", "-4", "10.0.0.10,10.0.0.2", "-T", "13400,50000", "rsp.txt", "rsp.pcapng"]);
  run("mergecap", ["-w", name, "req.pcapng", "rsp.pcapng"]);
}

async function open(page: Page, path: string): Promise<{ loaded: boolean; error: string | null }> {
  return page.evaluate(
    (p) =>
      (
        window as unknown as {
          __quorvaneTest: { open: (p: string) => Promise<{ loaded: boolean; error: string | null }> };
        }
      ).__quorvaneTest.open(p),
    path,
  );
}

describe.skipIf(why !== null)("opening logs from real files", () => {
  let server: Awaited<ReturnType<typeof servePage>>;
  let s: PageSession;
  let folder: string;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "qv-browser-logs-"));
    for (const f of FILES) {
      if (f.fixture) copyFileSync(join(fixtures, f.fixture), join(folder, f.name));
      else writeFileSync(join(folder, f.name), f.text!);
    }
    copyFileSync(join(fixtures, "session.vorlix.log"), join(folder, "session.log"));
    if (pcapngWhy === null) writeDoipCapture(folder, "trace.pcapng", 3);
    server = await servePage();
    s = await openPage({ url: server.url, realFiles: true });
  });
  afterAll(async () => {
    await s?.close();
    await server?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it.each(FILES)("$format ($name) fills the frame table", async ({ name, frames }) => {
    expect(await open(s.page, join(folder, name))).toEqual({ loaded: true, error: null });
    await waitForViews(s.page, (v, n) => v.counts.storedFrames === n && !v.overlays.loading, frames);
    const v = await views(s.page);
    expect(v.header.status).toContain(name);
    expect(v.counts.filteredFrames).toBe(frames);
  });

  it("a Vorlix log fills the message table and holds no frames", async () => {
    const path = join(folder, "session.log");
    const expected = readVorlixLog(readFileSync(path, "utf8")).isotpMessages.length;
    expect(expected).toBeGreaterThan(0);
    expect(await open(s.page, path)).toEqual({ loaded: true, error: null });
    await waitForViews(s.page, (v, n) => v.counts.storedMessages === n && !v.overlays.loading, expected);
    const v = await views(s.page);
    expect(v.counts.storedFrames).toBe(0);
    expect(v.header.status).toContain("session.log");
  });

  it.skipIf(pcapngWhy !== null)("a pcapng capture is analysed natively and fills the message table", async () => {
    expect(await open(s.page, join(folder, "trace.pcapng"))).toEqual({ loaded: true, error: null });
    await waitForViews(s.page, (v) => v.counts.storedMessages === 6 && !v.overlays.loading, null);
    const v = await views(s.page);
    expect(v.counts.storedFrames).toBe(0);
    expect(v.header.status).toContain("trace.pcapng");
    // Source, target, kind and bytes of every message as written; a request and
    // its response may carry the same time stamp, so their order is left open.
    const shown = v.tables.messages.map((r) => [r[2], r[3], r[5], r[7]].join(" | ")).sort();
    const written = [0, 1, 2].flatMap((i) => [
      `00000E80 | 0000100${i} | REQ | 22 F1 8${i}`,
      `0000100${i} | 00000E80 | RES | 62 F1 8${i} 01`,
    ]);
    expect(shown).toEqual(written.sort());
  });

  it("a file that is gone fails with its error and keeps the shown log", async () => {
    const before = await views(s.page);
    const out = await open(s.page, join(folder, "missing.log"));
    expect(out.loaded).toBe(false);
    expect(out.error).toMatch(/missing\.log|No such file/);
    const after = await views(s.page);
    expect(after.counts).toEqual(before.counts);
    expect(after.header.status).toBe(before.header.status);
  });
});

if (why !== null) console.warn(`browser tests skipped: ${why}`);
else if (pcapngWhy !== null) console.warn(`pcapng browser test skipped: ${pcapngWhy}`);
