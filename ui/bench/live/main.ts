// Live frame batches in the packed form through the capture core, as the page
// takes them from the shell: decode on arrival, store on the next animation
// frame. Reports main-thread CPU microseconds per frame for the decode and for
// the drain, for empty, 8-byte and 64-byte frames, and the share of one core
// that four saturated classic buses would take. Run from ui/:
//
//   bench/run-node.sh bench/live/main.ts [batches]
//
// The frames are those of the shell benchmark (bench/shell): 64 identifiers
// from 0x700, 250 us apart.

import { CaptureCore, type Scheduler } from "../../src/capture";
import { decodePackedFrames } from "../../src/host";
import type { CanFrame } from "../../src/engine";
import { inputsOf, packedPayload } from "../../src/testing";

const BATCHES = Number(process.argv[2] ?? 400);

function frames(count: number, bytes: number, first: number): CanFrame[] {
  const out: CanFrame[] = [];
  for (let i = 0; i < count; i++) {
    const data: number[] = [];
    for (let b = 0; b < bytes; b++) data.push((i * 7 + b * 13) & 0xff);
    out.push({ timestamp_us: 1_734_000_000_000_000 + (first + i) * 250, id: 0x700 + (i % 64), extended: false, dlc: bytes, data });
  }
  return out;
}

/** A scheduler whose animation frames run only when the benchmark says so. */
function manualScheduler(): Scheduler & { flush(): void } {
  let pending: (() => void)[] = [];
  return {
    requestAnimationFrame(cb) {
      pending.push(cb);
      return pending.length;
    },
    cancelAnimationFrame() {},
    setTimeout: () => 0,
    clearTimeout() {},
    setInterval: () => 0,
    clearInterval() {},
    requestIdleCallback: () => 0,
    cancelIdleCallback() {},
    now: () => performance.now(),
    wallNow: () => Date.now(),
    flush() {
      const run = pending;
      pending = [];
      for (const cb of run) cb();
    },
  } as Scheduler & { flush(): void };
}

const cpuUs = () => {
  const u = process.cpuUsage();
  return u.user + u.system;
};

function run(bytes: number, perBatch: number, batchesPerDrain: number) {
  const scheduler = manualScheduler();
  const inputs = inputsOf();
  const core = new CaptureCore({ inputs: () => inputs, createWorker: () => null, scheduler });
  const payloads = Array.from({ length: 16 }, (_, k) => packedPayload(frames(perBatch, bytes, k * perBatch)));
  let decodeUs = 0;
  let storeUs = 0;
  for (let b = 0; b < BATCHES; b++) {
    const t0 = cpuUs();
    const p = payloads[b % payloads.length];
    const packed = decodePackedFrames(p);
    if (typeof packed === "string") throw new Error(packed);
    decodeUs += cpuUs() - t0;
    const t1 = cpuUs();
    core.onFrameBatch(p);
    if ((b + 1) % batchesPerDrain === 0) scheduler.flush();
    storeUs += cpuUs() - t1;
  }
  scheduler.flush();
  const n = BATCHES * perBatch;
  if (core.store.frames.length !== n) throw new Error(`stored ${core.store.frames.length} of ${n}`);
  // onFrameBatch decodes too: the store part is what it takes beyond the decode.
  const decode = decodeUs / n;
  const store = (storeUs - decodeUs) / n;
  return { decode, store };
}

console.log("| frames | frames/batch | batches/drain | decode us/frame | store us/frame | 4 buses, share of a core |");
console.log("|---|---:|---:|---:|---:|---:|");
for (const [bytes, rate] of [
  [0, 85_000],
  [8, 36_000],
  [64, 10_139],
] as const) {
  for (const [perBatch, perDrain] of [
    [4096, 1],
    [Math.ceil(rate / 100), 6],
  ] as const) {
    run(bytes, perBatch, perDrain); // compile first
    const r = run(bytes, perBatch, perDrain);
    const share = ((r.decode + r.store) * rate) / 1e4;
    console.log(`| ${bytes} bytes | ${perBatch} | ${perDrain} | ${r.decode.toFixed(3)} | ${r.store.toFixed(3)} | ${share.toFixed(2)} % |`);
  }
}
