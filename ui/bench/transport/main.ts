// Throughput and retained memory of the transport decoders on a one-million
// frame diagnostic trace. See ../README.md for how to run it.
//
// Every configuration runs in a child process of its own, so the heap of one
// (a million frame objects, the stored messages) does not slow the next one's
// garbage collector.

import { spawnSync } from "node:child_process";
import { loadavg } from "node:os";
import { fileURLToPath } from "node:url";
import {
  TransportDecoderManager,
  type AddressingMode,
  type CanFrame,
  type DecoderFrame,
  type TransportMessage,
} from "../../src/engine";
import { buildTrace, type TraceColumns } from "./trace";

const FRAMES = Number(process.env.FRAMES ?? 1_000_000);
const RUNS = Number(process.env.RUNS ?? 5);
const gc = (globalThis as { gc?: () => void }).gc;

type Input = "columns" | "objects";

/** The live intake's loop: flushExpired with the frame's time, then processFrame; keep references. */
function decodeObjects(manager: TransportDecoderManager, frames: CanFrame[], store: TransportMessage[]): void {
  for (let i = 0; i < frames.length; i++) {
    const f = frames[i];
    const expired = manager.flushExpired(f.timestamp_us);
    for (let k = 0; k < expired.length; k++) store.push(expired[k]);
    const m = manager.processFrame(f, i);
    if (m !== undefined) store.push(m);
  }
  for (const m of manager.flushPending()) store.push(m);
}

/** A re-decode of the frame store: typed columns read through one reused frame view. */
function decodeColumns(manager: TransportDecoderManager, trace: TraceColumns, store: TransportMessage[]): void {
  const views = Array.from({ length: 9 }, (_, n) => new Uint8Array(n));
  const frame: DecoderFrame = { timestamp_us: 0, id: 0, is_kline: false, dlc: 0, data: views[0] };
  const { timestamps, ids, lengths, bytes } = trace;
  for (let i = 0; i < trace.count; i++) {
    const n = lengths[i];
    const view = views[n];
    for (let k = 0; k < n; k++) view[k] = bytes[i * 8 + k];
    frame.timestamp_us = timestamps[i];
    frame.id = ids[i];
    frame.dlc = n;
    frame.data = view;
    const expired = manager.flushExpired(frame.timestamp_us);
    for (let k = 0; k < expired.length; k++) store.push(expired[k]);
    const m = manager.processFrame(frame, i);
    if (m !== undefined) store.push(m);
  }
  for (const m of manager.flushPending()) store.push(m);
}

function toObjects(trace: TraceColumns): CanFrame[] {
  const frames: CanFrame[] = new Array(trace.count);
  for (let i = 0; i < trace.count; i++) {
    const n = trace.lengths[i];
    const data: number[] = new Array(n);
    for (let k = 0; k < n; k++) data[k] = trace.bytes[i * 8 + k];
    const id = trace.ids[i];
    frames[i] = { timestamp_us: trace.timestamps[i], id, extended: id > 0x7ff, is_fd: false, dlc: n, data };
  }
  return frames;
}

function heapUsed(): number {
  gc?.();
  gc?.();
  return process.memoryUsage().heapUsed;
}

interface Result {
  mode: AddressingMode;
  input: Input;
  rates: number[];
  /** Frames per second of process CPU time (all threads, the collector's included). */
  cpuRates: number[];
  messages: number;
  bytesPerMessage: number | null;
}

/** One configuration: a warm-up run, RUNS timed runs, then one run to weigh the stored messages. */
function child(mode: AddressingMode, input: Input): Result {
  const trace = buildTrace(FRAMES);
  const objects = input === "objects" ? toObjects(trace) : [];
  const run = (m: TransportDecoderManager, s: TransportMessage[]) =>
    input === "objects" ? decodeObjects(m, objects, s) : decodeColumns(m, trace, s);
  const manager = new TransportDecoderManager();
  const rates: number[] = [];
  const cpuRates: number[] = [];
  let messages = 0;
  for (let r = 0; r <= RUNS; r++) {
    manager.reset();
    manager.setAddressingMode(mode);
    const store: TransportMessage[] = [];
    heapUsed(); // start every run from a collected heap
    const cpu0 = process.cpuUsage();
    const t0 = performance.now();
    run(manager, store);
    const ms = performance.now() - t0;
    const cpu = process.cpuUsage(cpu0);
    if (r > 0) {
      rates.push((trace.count / ms) * 1000);
      cpuRates.push((trace.count / (cpu.user + cpu.system)) * 1e6);
    }
    messages = store.length;
  }
  let bytesPerMessage: number | null = null;
  if (gc) {
    manager.reset();
    manager.setAddressingMode(mode);
    const before = heapUsed();
    const store: TransportMessage[] = [];
    run(manager, store);
    manager.reset();
    bytesPerMessage = (heapUsed() - before) / store.length;
  }
  return { mode, input, rates, cpuRates, messages, bytesPerMessage };
}

const fmt = (n: number) => Math.round(n).toLocaleString("en-US");
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

if (process.env.BENCH_CHILD) {
  const [mode, input] = process.env.BENCH_CHILD.split(":") as [AddressingMode, Input];
  process.stdout.write(JSON.stringify(child(mode, input)));
} else {
  const self = fileURLToPath(import.meta.url);
  const configs: [AddressingMode, Input][] = [];
  for (const mode of ["normal", "extended", "j1939"] as AddressingMode[]) {
    configs.push([mode, "columns"], [mode, "objects"]);
  }
  console.log(
    `transport decoders: ${fmt(FRAMES)} frames, ${RUNS} timed runs per row after a warm-up, node ${process.version}`,
  );
  if (!gc) console.log("(run node with --expose-gc to measure retained heap)");
  console.log(
    `load average ${loadavg()
      .map((l) => l.toFixed(1))
      .join(" ")}`,
  );
  console.log(
    "mode      input     median frames/s    best frames/s  frames/CPU-s    messages   retained bytes/message",
  );
  for (const [mode, input] of configs) {
    const out = spawnSync(process.execPath, [...process.execArgv, self], {
      env: { ...process.env, BENCH_CHILD: `${mode}:${input}` },
      encoding: "utf8",
      maxBuffer: 1 << 20,
    });
    if (out.status !== 0) {
      console.log(`${mode} ${input}: failed\n${out.stderr}`);
      continue;
    }
    const r = JSON.parse(out.stdout) as Result;
    console.log(
      [
        r.mode.padEnd(9),
        r.input.padEnd(8),
        fmt(median(r.rates)).padStart(16),
        fmt(Math.max(...r.rates)).padStart(16),
        fmt(median(r.cpuRates)).padStart(13),
        fmt(r.messages).padStart(11),
        (r.bytesPerMessage === null ? "-" : fmt(r.bytesPerMessage)).padStart(24),
      ].join(" "),
    );
  }
}
