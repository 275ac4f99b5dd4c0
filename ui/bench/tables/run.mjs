// Builds the benchmark page, serves it on loopback and runs it in Debian's
// Chromium (never a downloaded browser) through playwright-core; prints the
// figures as a table.
//
//   cd ui && node bench/tables/run.mjs   (FRAMES, MESSAGES, SECONDS override the sizes)

import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
const out = mkdtempSync(join(tmpdir(), "table-bench-"));
const params = {
  frames: Number(process.env.FRAMES ?? 10_000_000),
  messages: Number(process.env.MESSAGES ?? 1_000_000),
  batchFrames: Number(process.env.BATCH_FRAMES ?? 1_000),
  batchMessages: Number(process.env.BATCH_MESSAGES ?? 100),
  seconds: Number(process.env.SECONDS ?? 5),
  showHints: process.env.HINTS !== "0",
};

await build({
  root: here,
  configFile: join(here, "../../vite.config.ts"),
  base: "./",
  logLevel: "warn",
  build: { outDir: out, emptyOutDir: true },
});

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
  try {
    const body = readFileSync(join(out, path === "/" ? "index.html" : path));
    res.writeHead(200, { "content-type": types[extname(path)] ?? "application/octet-stream" });
    res.end(body);
  } catch {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const port = server.address().port;

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--js-flags=--max-old-space-size=8192",
  ],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on("console", (m) => m.type() === "error" && console.error("page:", m.text()));
  await page.goto(`http://127.0.0.1:${port}/index.html`);
  const result = await page.evaluate((p) => window.tableBench(p), params);
  if (process.env.SCREENSHOT) {
    // The theme switch goes through the root class, as the settings change it.
    if (process.env.THEME === "light")
      await page.evaluate(() => document.documentElement.classList.replace("dark", "light"));
    await page.waitForTimeout(200);
    await page.screenshot({ path: process.env.SCREENSHOT });
  }
  const f = (x) => x.toFixed(2);
  console.log(
    `${result.frames.toLocaleString("en")} frames, ${result.messages.toLocaleString("en")} messages (built in ${(result.buildMs / 1000).toFixed(1)} s), ${params.batchFrames} frames + ${params.batchMessages} messages per batch, 30 batches/s, hints ${params.showHints ? "on" : "off"}, ${params.seconds} s per phase`,
  );
  console.log(
    "| phase | frame table paint p50 / p95 / max (n) | message table paint p50 / p95 / max (n) | update p50 / p95 / max (n) |",
  );
  console.log("|---|---|---|---|");
  for (const r of result.results) {
    const cell = (s) => `${f(s.p50)} / ${f(s.p95)} / ${f(s.max)} ms (${s.n})`;
    console.log(`| ${r.phase} | ${cell(r.framePaint)} | ${cell(r.messagePaint)} | ${cell(r.update)} |`);
  }
} finally {
  await browser.close();
  server.close();
  rmSync(out, { recursive: true, force: true });
}
