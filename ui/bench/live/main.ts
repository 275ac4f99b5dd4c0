// Live frame batches in the packed form through the capture core, as the page
// takes them from the shell: each batch decoded on arrival, the queue drained
// into the store on the next animation frame. Reports the time per frame of
// the arrival (decode and queue) and of the drain (everything it does:
// counting, the recording filter, the copy into the store, the ECU tally, the
// transport decoders, the views), how much of the drain the transport
// decoders take (the same drain with a decoder that does nothing, subtracted),
// and the share of one core that four saturated classic buses would take.
// Each figure is the median of several rounds, each with a fresh capture, so
// that a busy machine's outliers drop out. Run from ui/:
//
//   bench/run-node.sh bench/live/main.ts [batches per round]
//   bench/run-jsc.sh bench/live/main.ts [batches per round]    (the window's engine)
//
// The frames are those of the shell benchmark (bench/shell): 64 identifiers
// from 0x700, 250 us apart.

import { CaptureCore, type Scheduler } from "../../src/capture";
import { TransportDecoderManager, type CanFrame } from "../../src/engine";
import { inputsOf, packedPayload } from "../../src/testing";

const BATCHES = Number(process.argv[2] ?? 400);
const ROUNDS = Number(process.argv[3] ?? 5);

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

/** A transport decoder that decodes nothing: the drain without the decoders' work. */
class IdleDecoders extends TransportDecoderManager {
  override processFrame(): undefined {
    return undefined;
  }
}

const cpuUs = () => {
  const u = process.cpuUsage();
  return u.user + u.system;
};

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

/** One round: microseconds per frame on arrival and in the drain. */
function round(payloads: readonly unknown[], perBatch: number, batchesPerDrain: number, idle: boolean) {
  const scheduler = manualScheduler();
  const inputs = inputsOf();
  const core = new CaptureCore({
    inputs: () => inputs,
    createWorker: () => null,
    scheduler,
    manager: idle ? new IdleDecoders() : undefined,
  });
  let arrivalUs = 0;
  let drainUs = 0;
  for (let b = 0; b < BATCHES; b++) {
    const t0 = cpuUs();
    core.onFrameBatch(payloads[b % payloads.length]);
    const t1 = cpuUs();
    arrivalUs += t1 - t0;
    if ((b + 1) % batchesPerDrain === 0) {
      scheduler.flush();
      drainUs += cpuUs() - t1;
    }
  }
  scheduler.flush();
  const n = BATCHES * perBatch;
  if (core.store.frames.length !== n) throw new Error(`stored ${core.store.frames.length} of ${n}`);
  return { arrival: arrivalUs / n, drain: drainUs / n };
}

function run(bytes: number, perBatch: number, batchesPerDrain: number) {
  const payloads = Array.from({ length: 16 }, (_, k) => packedPayload(frames(perBatch, bytes, k * perBatch)));
  round(payloads, perBatch, batchesPerDrain, false); // compile first
  round(payloads, perBatch, batchesPerDrain, true);
  const arrival: number[] = [];
  const drain: number[] = [];
  const idle: number[] = [];
  for (let r = 0; r < ROUNDS; r++) {
    const full = round(payloads, perBatch, batchesPerDrain, false);
    arrival.push(full.arrival);
    drain.push(full.drain);
    idle.push(round(payloads, perBatch, batchesPerDrain, true).drain);
  }
  return { arrival: median(arrival), drain: median(drain), transport: median(drain) - median(idle) };
}

console.log("| frames | frames/batch | batches/drain | arrival us/frame | drain us/frame | of it transport decoders | 4 buses, share of a core |");
console.log("|---|---:|---:|---:|---:|---:|---:|");
for (const [bytes, rate] of [
  [0, 85_000],
  [8, 36_000],
  [64, 10_139],
] as const) {
  for (const [perBatch, perDrain] of [
    [4096, 1],
    [Math.ceil(rate / 100), 6],
  ] as const) {
    const r = run(bytes, perBatch, perDrain);
    const share = ((r.arrival + r.drain) * rate) / 1e4;
    console.log(
      `| ${bytes} bytes | ${perBatch} | ${perDrain} | ${r.arrival.toFixed(3)} | ${r.drain.toFixed(3)} | ${r.transport.toFixed(3)} | ${share.toFixed(2)} % |`,
    );
  }
}
