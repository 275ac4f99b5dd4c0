// Live frame batches in the packed form through the capture core, as the page
// takes them from the shell: each batch decoded on arrival, the queue drained
// into the store on the next animation frame. Reports the time per frame of
// the arrival (decode and queue) and of the drain (everything it does:
// counting, the recording filter, the copy into the store, the ECU tally, the
// transport decoders, the views), how much of the drain the transport
// decoders take (the same drain with a decoder that does nothing, subtracted),
// and the share of one core that four saturated classic buses would take.
// Each figure is the least of several rounds, each with a fresh capture, so
// that a busy machine's interruptions drop out (what every round pays, such
// as collections and page faults, stays in). The page maps the store's next
// chunk in a worker; neither shell has workers, so the last column has the
// benchmark map them between batches, outside the timed work, as the worker
// would. Run from ui/:
//
//   bench/run-node.sh bench/live/main.ts [batches per round]
//   bench/run-jsc.sh bench/live/main.ts [batches per round]    (the window's engine)
//
// Further arguments: rounds per figure (default 7) and the cases to run,
// comma-separated (default 0,8,64,tp20), e.g. `bench/run-jsc.sh bench/live/main.ts 400 7 8`.
//
// The frames of the cases 0, 8 and 64 (data bytes) are those of the shell
// benchmark (bench/shell): 64 identifiers from 0x700, 250 us apart. The case
// tp20 takes KWP2000 sessions over TP2.0 (`transport/traffic.ts`) with the
// decoder in its TP2.0 mode; its share of a core is that of 36,000 frames/s.

import { CHUNK_ROW_BYTES, CaptureCore, type ChunkBuffers, type ChunkSource } from "../../src/capture";
import {
  TransportDecoderManager,
  defaultFilterState,
  type FrameRows,
  type AddressingMode,
  type CanFrame,
} from "../../src/engine";
import { inputsOf, packedPayload } from "../../src/testing";
import { tp20Sessions } from "../transport/traffic";
import { manualScheduler } from "./scheduler";

const BATCHES = Number(process.argv[2] ?? 400);
const ROUNDS = Number(process.argv[3] ?? 7);
const CASES = (process.argv[4] ?? "0,8,64,tp20").split(",");

function frames(count: number, bytes: number, first: number): CanFrame[] {
  const out: CanFrame[] = [];
  for (let i = 0; i < count; i++) {
    const data: number[] = [];
    for (let b = 0; b < bytes; b++) data.push((i * 7 + b * 13) & 0xff);
    out.push({
      timestamp_us: 1_734_000_000_000_000 + (first + i) * 250,
      id: 0x700 + (i % 64),
      extended: false,
      dlc: bytes,
      data,
    });
  }
  return out;
}

/** A transport decoder that decodes nothing: the drain without the decoders' work. */
class IdleDecoders extends TransportDecoderManager {
  override processFrame(): undefined {
    return undefined;
  }

  override processRow(): undefined {
    return undefined;
  }

  override processRows(rows: FrameRows): undefined {
    rows.from = rows.to;
    return undefined;
  }
}

/** The chunk worker's part, done when the benchmark says so (outside the timed work). */
class MappedChunks implements ChunkSource {
  private ready: ChunkBuffers | undefined;
  private wanted: number | null = 8 * 65_536;

  take(dataBytes: number): ChunkBuffers | undefined {
    const b = this.ready;
    this.ready = undefined;
    this.wanted = dataBytes;
    return b;
  }

  /** Makes the buffers asked for and writes to every page of them. */
  map(): void {
    if (this.wanted === null) return;
    const make = (bytes: number) => {
      const buffer = new ArrayBuffer(bytes);
      const view = new Uint8Array(buffer);
      for (let i = 0; i < bytes; i += 4096) view[i] = 0;
      return buffer;
    };
    this.ready = { rows: make(CHUNK_ROW_BYTES), data: make(this.wanted) };
    this.wanted = null;
  }
}

const cpuUs = () => {
  const u = process.cpuUsage();
  return u.user + u.system;
};

const least = (xs: number[]) => Math.min(...xs);

/** One round: microseconds per frame on arrival and in the drain. */
function round(
  payloads: readonly unknown[],
  perBatch: number,
  batchesPerDrain: number,
  idle: boolean,
  mapped: boolean,
  mode: AddressingMode,
) {
  const scheduler = manualScheduler();
  const inputs = inputsOf({}, { ...defaultFilterState, isotpAddressing: mode });
  const core = new CaptureCore({
    inputs: () => inputs,
    createWorker: () => null,
    scheduler,
    manager: idle ? new IdleDecoders() : undefined,
  });
  const chunks = mapped ? new MappedChunks() : null;
  core.store.frames.chunkSource = chunks;
  let arrivalUs = 0;
  let drainUs = 0;
  for (let b = 0; b < BATCHES; b++) {
    chunks?.map();
    const t0 = cpuUs();
    core.queue.onFrameBatch(payloads[b % payloads.length]);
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

function run(
  batch: (perBatch: number, k: number) => CanFrame[],
  perBatch: number,
  batchesPerDrain: number,
  mode: AddressingMode,
) {
  const payloads = Array.from({ length: 16 }, (_, k) => packedPayload(batch(perBatch, k)));
  round(payloads, perBatch, batchesPerDrain, false, false, mode); // compile first
  round(payloads, perBatch, batchesPerDrain, true, true, mode);
  const arrival: number[] = [];
  const drain: number[] = [];
  const idle: number[] = [];
  const mapped: number[] = [];
  for (let r = 0; r < ROUNDS; r++) {
    const full = round(payloads, perBatch, batchesPerDrain, false, false, mode);
    arrival.push(full.arrival);
    drain.push(full.drain);
    idle.push(round(payloads, perBatch, batchesPerDrain, true, false, mode).drain);
    mapped.push(round(payloads, perBatch, batchesPerDrain, false, true, mode).drain);
  }
  return { arrival: least(arrival), drain: least(drain), transport: least(drain) - least(idle), mapped: least(mapped) };
}

/** Batch k of TP2.0 sessions: consecutive runs of one trace. */
function tp20Batch(perBatch: number, k: number): CanFrame[] {
  const trace = tp20Sessions(16 * perBatch);
  const out: CanFrame[] = [];
  for (let i = k * perBatch; i < (k + 1) * perBatch; i++) out.push(trace.frameAt(i));
  return out;
}

console.log(
  "| frames | frames/batch | batches/drain | arrival us/frame | drain us/frame | of it transport decoders | 4 buses, share of a core | drain, chunks mapped by the worker | 4 buses, so |",
);
console.log("|---|---:|---:|---:|---:|---:|---:|---:|---:|");
const cases: [string, string, number, AddressingMode, (perBatch: number, k: number) => CanFrame[]][] = [
  ["0", "0 bytes", 85_000, "normal", (n, k) => frames(n, 0, k * n)],
  ["8", "8 bytes", 36_000, "normal", (n, k) => frames(n, 8, k * n)],
  ["64", "64 bytes", 10_139, "normal", (n, k) => frames(n, 64, k * n)],
  ["tp20", "TP2.0", 36_000, "tp20", tp20Batch],
];
for (const [name, title, rate, mode, batch] of cases) {
  if (!CASES.includes(name)) continue;
  for (const [perBatch, perDrain] of [
    [4096, 1],
    [Math.ceil(rate / 100), 6],
  ] as const) {
    const r = run(batch, perBatch, perDrain, mode);
    const share = ((r.arrival + r.drain) * rate) / 1e4;
    const mappedShare = ((r.arrival + r.mapped) * rate) / 1e4;
    console.log(
      `| ${title} | ${perBatch} | ${perDrain} | ${r.arrival.toFixed(3)} | ${r.drain.toFixed(3)} | ${r.transport.toFixed(3)} | ${share.toFixed(2)} % | ${r.mapped.toFixed(3)} | ${mappedShare.toFixed(2)} % |`,
    );
  }
}
