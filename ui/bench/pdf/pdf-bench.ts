// PDF report of a large capture (default 100,000 frames):
//
//   cd ui && bench/pdf/run.sh [records]
//
// The main thread builds the record set as the export dialog does (steps of
// 500 rows with a yield between them), then a worker thread typesets the
// report with the shipped fonts, as the page's `pdf-export.worker` does.
// Meanwhile a 10 ms timer on the main thread records how late it fires: the
// longest lateness is the longest stall the window would see. Figures:
// record building in seconds, typesetting in seconds and pages per second,
// the file's size and the longest main-thread stall in each phase.

import { performance } from "node:perf_hooks";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";
import { fileURLToPath } from "node:url";
import { reportAssetFiles } from "../../reportAssets";
import { defaultFilterState, type CanFrame } from "../../src/engine";
import { buildPdfReport } from "../../src/exports/pdfLayout";
import { buildPdfRecordSet, type PdfRecordSet } from "../../src/exports/pdfModel";
import { pdfTexts } from "../../src/exports/pdfTexts";

function frames(n: number): CanFrame[] {
  let seed = 0x2545f491;
  const rnd = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) / 0x100000000;
  };
  const out: CanFrame[] = [];
  for (let i = 0; i < n; i++) {
    const fd = rnd() < 0.1;
    const len = fd ? 8 + Math.floor(rnd() * 57) : Math.floor(rnd() * 9);
    const extended = rnd() < 0.2;
    out.push({
      timestamp_us: 1_700_000_000_000_000 + i * 250,
      id: extended ? Math.floor(rnd() * 0x1fffffff) : Math.floor(rnd() * 0x800),
      extended,
      is_fd: fd,
      bitrate_switch: fd && rnd() < 0.5,
      dlc: len,
      data: Array.from({ length: len }, () => Math.floor(rnd() * 256)),
    });
  }
  return out;
}

/** Watches the main thread's timer lateness until stopped. */
function stallMeter() {
  let longest = 0;
  let last = performance.now();
  const timer = setInterval(() => {
    const now = performance.now();
    longest = Math.max(longest, now - last - 10);
    last = now;
  }, 10);
  return () => {
    clearInterval(timer);
    return Math.max(0, longest);
  };
}

function assets() {
  // run.sh starts the bundle from ui/, where the font packages are.
  const f = reportAssetFiles(process.cwd());
  return {
    title: f["Barlow-SemiBold.ttf"],
    body: f["BarlowCondensed-Regular.ttf"],
    label: f["BarlowCondensed-SemiBold.ttf"],
    mono: f["Iosevka-Regular.ttf"],
    logo: f["quorvane-logo.png"],
  };
}

async function main() {
  const n = Number(process.argv[2] ?? 100_000);
  const source = {
    frames: frames(n),
    messages: [],
    filter: defaultFilterState,
    smartCaptureEnabled: false,
    classifyTraffic: () => true,
    sourceName: "bench.log",
    appVersion: "bench",
    syntheticTimestamps: false,
    capturedAt: new Date().toISOString(),
  };
  let stop = stallMeter();
  let t0 = performance.now();
  const set = await buildPdfRecordSet(source, "messages", "all", "en", pdfTexts.en.pdf_report);
  const buildSeconds = (performance.now() - t0) / 1000;
  const buildStall = stop();

  stop = stallMeter();
  t0 = performance.now();
  const result = await new Promise<{ bytes: Uint8Array; pages: number }>((resolve, reject) => {
    const worker = new Worker(fileURLToPath(import.meta.url), { workerData: set });
    worker.on("message", (m: { bytes: Uint8Array; pages: number }) => resolve(m));
    worker.on("error", reject);
  });
  const typesetSeconds = (performance.now() - t0) / 1000;
  const typesetStall = stop();
  console.log(`records: ${set.records.length}`);
  console.log(`record building (main thread): ${buildSeconds.toFixed(2)} s, longest stall ${buildStall.toFixed(1)} ms`);
  console.log(
    `typesetting (worker): ${typesetSeconds.toFixed(2)} s, ${result.pages} pages, ${(result.pages / typesetSeconds).toFixed(1)} pages/s`,
  );
  console.log(
    `file: ${(result.bytes.length / 1e6).toFixed(1)} MB; longest main-thread stall while typesetting ${typesetStall.toFixed(1)} ms`,
  );
  process.exit(0);
}

if (isMainThread) {
  void main();
} else {
  const set = workerData as PdfRecordSet;
  const bytes = buildPdfReport(set, assets());
  const text = new TextDecoder("latin1").decode(bytes);
  const pages = Number(/\/Type \/Pages[\s\S]*?\/Count (\d+)/.exec(text)?.[1] ?? 0);
  parentPort!.postMessage({ bytes, pages }, [bytes.buffer as ArrayBuffer]);
}
