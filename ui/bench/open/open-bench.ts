// Opening a one-million-frame candump log in the built page (Debian's
// Chromium, the in-memory host answering file status and reading from the
// real file system): the same open flow a recent-file pick runs, the dialog
// skipped. Reports the time until the open has finished, the time until the
// frame table has drawn the last frame, and the renderer's peak resident
// memory above that of the empty window.
//
//   cd ui && bench/open/run.sh [lines]     (needs build/ui-dist: build first)

import { readFileSync, rmSync, writeFileSync, mkdtempSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openPage, servePage, unavailable, views, waitForViews } from "../../browser/harness";

const lines = Number(process.argv[2] ?? 1_000_000);
const why = unavailable();
if (why !== null) {
  console.error(`cannot run: ${why}`);
  process.exit(1);
}

function candumpLog(n: number): string {
  const ids = ["7E0", "7E8", "110", "1A0", "18FEF100"];
  const out: string[] = [];
  for (let i = 0; i < n; i++) {
    const id = ids[i % ids.length];
    const data = ((i * 2654435761) >>> 0).toString(16).padStart(8, "0").toUpperCase() + "0102030A";
    out.push(`(${(1_700_000_000 + i / 4000).toFixed(6)}) can0 ${id}#${data}`);
  }
  return out.join("\n") + "\n";
}

/** Children of `pid` (one level), from /proc. */
function children(pid: number): number[] {
  const out: number[] = [];
  for (const e of readdirSync("/proc")) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = readFileSync(`/proc/${e}/stat`, "utf8");
      if (Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === pid) out.push(Number(e));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

/** The renderer processes below this process (their command line says --type=renderer). */
function renderers(top: number): number[] {
  const seen: number[] = [];
  const walk = (pid: number) => {
    for (const c of children(pid)) {
      try {
        if (readFileSync(`/proc/${c}/cmdline`, "utf8").includes("--type=renderer")) seen.push(c);
      } catch {
        continue;
      }
      walk(c);
    }
  };
  walk(top);
  return seen;
}

function kib(pid: number, field: "VmRSS" | "VmHWM"): number {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : 0;
}

const folder = mkdtempSync(join(tmpdir(), "qv-open-bench-"));
const path = join(folder, "million.log");
writeFileSync(path, candumpLog(lines));
const server = await servePage();
const s = await openPage({ url: server.url, realFiles: true });
try {
  await new Promise((r) => setTimeout(r, 1000));
  const pids = renderers(process.pid);
  const before = new Map(pids.map((p) => [p, kib(p, "VmRSS")]));

  const t0 = performance.now();
  const out = await s.page.evaluate(
    (p) =>
      (
        window as unknown as {
          __quorvaneTest: { open: (p: string) => Promise<{ loaded: boolean; error: string | null }> };
        }
      ).__quorvaneTest.open(p),
    path,
  );
  const opened = performance.now() - t0;
  if (!out.loaded) throw new Error(`the open failed: ${out.error}`);
  await waitForViews(s.page, (v, n) => v.counts.storedFrames === n && !v.overlays.loading, lines, 120_000);
  await s.page.evaluate(() => {
    const el = document.querySelector<HTMLElement>("[data-table=frames] [data-role=scroll]");
    if (el) el.scrollTop = el.scrollHeight;
  });
  await waitForViews(s.page, (v, n) => v.tables.frames.some((r) => Number(r[0]) === n), lines, 120_000);
  const shown = performance.now() - t0;
  const v = await views(s.page);

  const peak = pids.map((p) => ({ pid: p, above: kib(p, "VmHWM") - (before.get(p) ?? 0) }));
  const worst = peak.reduce((a, b) => (b.above > a.above ? b : a), { pid: 0, above: 0 });
  console.log(`| lines | open finished | last frame drawn | renderer peak RSS above the empty window |`);
  console.log(`|---|---|---|---|`);
  console.log(
    `| ${lines.toLocaleString("en")} | ${(opened / 1000).toFixed(2)} s | ${(shown / 1000).toFixed(2)} s | ${(worst.above / 1024).toFixed(0)} MB |`,
  );
  console.log(`stored ${v.counts.storedFrames} frames; renderers ${pids.join(", ") || "not found"}`);
} finally {
  await s.close();
  await server.close();
  rmSync(folder, { recursive: true, force: true });
}
