// Cost per frame of the transport decoders as the live intake and a re-decode
// call them: every stored row goes to `TransportDecoderManager` with the
// frame's time first given to `flushExpired`, and the messages are kept by
// reference. Uses nothing but the language and `performance.now()`, so the
// same bundle runs under Node and under the window's engine (jsc). From ui/:
//
//   bench/run-node.sh bench/transport/perFrame.ts [frames] [passes]
//   bench/run-jsc.sh bench/transport/perFrame.ts [frames] [passes]
//
// Inputs ("input" column):
//   view     one reused frame view filled from the columns per row
//            (`FrameColumns.decoderFrameAt`, the store's accessor) and handed
//            to `processFrame`;
//   columns  `processRow`, which reads the row straight from the columns.
// Each row gives the median and the best of the timed passes (after two
// warm-up passes, each pass after a full collection where the engine offers
// one: jsc always, Node with --expose-gc), in nanoseconds per frame of
// wall-clock time. ONLY=<text> in the environment keeps the rows whose title
// ("<frames> <mode> <input>") contains it.

import { FrameRows, TransportDecoderManager, type AddressingMode, type TransportMessage } from "../../src/engine";
import { FRAME_KLINE, type FrameColumns } from "../../src/logs";
import { diagnosticTrace, klineSessions, shellFrames, tp20Sessions } from "./traffic";

declare const process: { argv?: string[] } | undefined;
const args = typeof process !== "undefined" && process.argv ? process.argv.slice(2) : [];
const FRAMES = Number(args[0] ?? (globalThis as { BENCH_FRAMES?: number }).BENCH_FRAMES ?? 400_000);
const PASSES = Number(args[1] ?? 7);
const gc = (globalThis as { gc?: () => void }).gc;

type Input = "view" | "columns";

function viaView(manager: TransportDecoderManager, cols: FrameColumns, out: TransportMessage[]): void {
  for (let i = 0; i < cols.length; i++) {
    const f = cols.decoderFrameAt(i);
    const expired = manager.flushExpired(f.timestamp_us);
    for (let e = 0; e < expired.length; e++) out.push(expired[e]);
    const m = manager.processFrame(f, i);
    if (m !== undefined) out.push(m);
  }
  const rest = manager.flushPending();
  for (let e = 0; e < rest.length; e++) out.push(rest[e]);
}

function viaColumns(manager: TransportDecoderManager, cols: FrameColumns, out: TransportMessage[]): void {
  const rows = new FrameRows().setColumns(cols);
  rows.klineFlags = FRAME_KLINE;
  const timestamps = cols.timestamps;
  for (let i = 0; i < cols.length; i++) {
    const expired = manager.flushExpired(timestamps[i]);
    for (let e = 0; e < expired.length; e++) out.push(expired[e]);
    const m = manager.processRow(rows, i);
    if (m !== undefined) out.push(m);
  }
  const rest = manager.flushPending();
  for (let e = 0; e < rest.length; e++) out.push(rest[e]);
}

interface Row {
  name: string;
  mode: AddressingMode;
  frames: () => FrameColumns;
}

function measure(row: Row, frames: FrameColumns, input: Input): { nsPerFrame: number; best: number; messages: number } {
  const manager = new TransportDecoderManager();
  const times: number[] = [];
  let messages = 0;
  for (let p = 0; p < PASSES + 2; p++) {
    manager.reset();
    manager.setAddressingMode(row.mode);
    const out: TransportMessage[] = [];
    gc?.();
    const t0 = performance.now();
    if (input === "view") viaView(manager, frames, out);
    else viaColumns(manager, frames, out);
    const ms = performance.now() - t0;
    if (p >= 2) times.push((ms * 1e6) / frames.length);
    messages = out.length;
  }
  times.sort((a, b) => a - b);
  return { nsPerFrame: times[Math.floor(times.length / 2)], best: times[0], messages };
}

const rows: Row[] = [
  {
    name: "shell frames, 8 bytes, 4096 per batch",
    mode: "normal",
    frames: () => shellFrames(FRAMES, 8, 4096, 1_000_000),
  },
  { name: "shell frames, 8 bytes, 360 per 10 ms", mode: "normal", frames: () => shellFrames(FRAMES, 8, 360, 10_000) },
  {
    name: "shell frames, 8 bytes, 16 batches of 4096 again and again",
    mode: "normal",
    frames: () => shellFrames(FRAMES, 8, 4096, 4096 * 250, 16),
  },
  {
    name: "shell frames, 8 bytes, 16 batches of 360 again and again",
    mode: "normal",
    frames: () => shellFrames(FRAMES, 8, 360, 360 * 250, 16),
  },
  {
    name: "shell frames, 64 bytes (FD), 4096 per batch",
    mode: "normal",
    frames: () => shellFrames(FRAMES, 64, 4096, 1_000_000),
  },
  { name: "diagnostic trace", mode: "normal", frames: () => diagnosticTrace(FRAMES) },
  { name: "diagnostic trace", mode: "extended", frames: () => diagnosticTrace(FRAMES) },
  { name: "diagnostic trace", mode: "j1939", frames: () => diagnosticTrace(FRAMES) },
  { name: "TP2.0 sessions", mode: "tp20", frames: () => tp20Sessions(FRAMES) },
  { name: "K-Line sessions", mode: "kline", frames: () => klineSessions(FRAMES) },
];

// ONLY=<text> (or a global BENCH_ONLY where there is no environment) keeps the rows whose title contains it.
const only =
  (typeof process !== "undefined" ? (process as { env?: Record<string, string> }).env?.ONLY : undefined) ??
  (globalThis as { BENCH_ONLY?: string }).BENCH_ONLY;
console.log(`transport decoders per frame: ${FRAMES} frames per set, median of ${PASSES} passes`);
console.log("| frames | mode | input | ns/frame (median) | ns/frame (best) | messages |");
console.log("|---|---|---|---:|---:|---:|");
for (const row of rows) {
  let frames: FrameColumns | undefined;
  for (const input of ["view", "columns"] as Input[]) {
    if (only && !`${row.name} ${row.mode} ${input}`.includes(only)) continue;
    frames ??= row.frames();
    const r = measure(row, frames, input);
    console.log(
      `| ${row.name} | ${row.mode} | ${input} | ${r.nsPerFrame.toFixed(1)} | ${r.best.toFixed(1)} | ${r.messages} |`,
    );
  }
}
