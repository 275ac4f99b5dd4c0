// Logs of every text format opened from real files in a temporary folder
// through the page's own open flow (the one a recent-file pick runs), with
// the host's file operations answered from the real file system.
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { readVorlixLog } from "../src/logs";
import { openPage, servePage, unavailable, views, waitForViews, type PageSession } from "./harness";

const why = unavailable();
const fixtures = fileURLToPath(new URL("../src/logs/fixtures/", import.meta.url));

const candump = Array.from({ length: 30 }, (_, i) => `(${(1700000000 + i / 100).toFixed(6)}) can0 7E0#0322F1${(i % 256).toString(16).padStart(2, "0").toUpperCase()}`);

/** One file per format: its name, its content (or a fixture to copy) and what the store holds after the open. */
const FILES: Array<{ format: string; name: string; text?: string; fixture?: string; frames: number }> = [
  { format: "candump -L", name: "bus.log", text: candump.join("\n") + "\n", frames: 30 },
  { format: "CL1000", name: "example.txt", fixture: "example.cl1000.log", frames: 22 },
  { format: "minimal CSV", name: "frames.csv", text: "id,data\n7DF,02 01 0C\n0x7E8, 0x06 0x41 0x0C\n7E0,02 10 03\n", frames: 3 },
  { format: "semicolon CSV", name: "semi.csv", text: "CAN ID;Ext;RTR;DLC;Msg;ASCII;Time\n7E8;0;0;3;06 41 0C;.A.;12:00:01\n7DF;0;0;3;02 01 0C;...;12:00:02\n", frames: 2 },
  { format: "columnar CSV", name: "columns.csv", text: "Time,ID,Ext,DLC,D0,D1,D2\n1700000000.25,7E8,0,3,06,41,0C\n1700000000.50,7DF,0,3,02,01,0C\n1700000000.75,18DAF110,1,2,50,03\n", frames: 3 },
];

async function open(page: Page, path: string): Promise<{ loaded: boolean; error: string | null }> {
  return page.evaluate(
    (p) => (window as unknown as { __quorvaneTest: { open: (p: string) => Promise<{ loaded: boolean; error: string | null }> } }).__quorvaneTest.open(p),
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
