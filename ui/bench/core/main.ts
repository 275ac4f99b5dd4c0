// The capture core under load. See README.md for how to run it.
//
//  intake   one million frames of a logger-like trace through processFrameBatch
//           in batches of 4,096, with an ID filter and a hex search active and
//           Transport Decode on: time per batch, then the heap retained per
//           stored frame.
//  rebuild  a full filter rebuild and a full search over two million frames
//           (and their decoded messages): the longest slice.
//  objects  the same million frames as a plain list of frame objects, for
//           comparison.
//
// Every part runs in a child process of its own so that one part's heap does
// not weigh on the next one's collector.

import { spawnSync } from "node:child_process";
import { loadavg } from "node:os";
import { fileURLToPath } from "node:url";
import {
  CaptureCore,
  FilteredViews,
  FrameList,
  FrameStore,
  REDECODE_SLICE,
  SearchController,
  browserScheduler,
  type CaptureInputs,
  type Scheduler,
} from "../../src/capture";
import {
  TransportDecoderManager,
  defaultFilterState,
  editFilter,
  type CanFrame,
  type TransportMessage,
} from "../../src/engine";
import { FRAME_EXTENDED, FrameColumns } from "../../src/logs";
import { inputsOf } from "../../src/testing";
import { buildTrace, type TraceColumns } from "../transport/trace";

const FRAMES = Number(process.env.FRAMES ?? 1_000_000);
const REBUILD_FRAMES = Number(process.env.REBUILD_FRAMES ?? 2_000_000);
const BATCH = Number(process.env.BATCH ?? 4096);
const ID_FILTER = process.env.ID_FILTER ?? "7E0,7E8,18DA*";
const QUERY = process.env.QUERY ?? "22 F1 90";
const gc = (globalThis as { gc?: () => void }).gc;

const filter = editFilter(defaultFilterState, { idFilter: ID_FILTER, showIsoTp: true });

/** Heap and typed-array memory after a full collection. */
function retained(): number {
  gc?.();
  gc?.();
  const m = process.memoryUsage();
  return m.heapUsed + m.arrayBuffers;
}

/** Frames [start, end) of the trace as the event layer hands them over (parsed JSON records). */
function batchOf(trace: TraceColumns, start: number, end: number): CanFrame[] {
  const out: CanFrame[] = new Array(end - start);
  for (let i = start; i < end; i++) {
    const n = trace.lengths[i];
    const data: number[] = new Array(n);
    for (let k = 0; k < n; k++) data[k] = trace.bytes[i * 8 + k];
    const id = trace.ids[i];
    out[i - start] = {
      timestamp_us: trace.timestamps[i],
      id,
      extended: id > 0x7ff,
      is_fd: false,
      is_kline: false,
      bitrate_switch: false,
      error_state_indicator: false,
      dlc: n,
      data,
    };
  }
  return out;
}

const percentile = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

interface BatchTimes {
  p50: number;
  p95: number;
  max: number;
  total: number;
}

interface IntakeResult {
  batches: number;
  /** First pass in a fresh process: the code is still being compiled. */
  cold: BatchTimes;
  /** Second pass with a new capture core: compiled code. */
  warm: BatchTimes;
  stored: number;
  messages: number;
  filtered: number;
  matches: number;
  /** Everything the capture keeps (frames, views, matches, messages, decoder and ECU state). */
  allBytesPerFrame: number | null;
  /** Frames and the filtered view, measured after the message list is dropped. */
  frameBytesPerFrame: number | null;
  /** Frames and the filtered view by the capacity of their arrays. */
  frameCapacityPerFrame: number;
  averageDataBytes: number;
}

function summary(times: number[]): BatchTimes {
  return {
    p50: percentile(times, 50),
    p95: percentile(times, 95),
    max: Math.max(...times),
    total: times.reduce((a, b) => a + b, 0),
  };
}

/** A live capture core fed the whole trace batch by batch; returns the core and the time of every batch. */
async function feed(trace: TraceColumns): Promise<{ core: CaptureCore; times: number[] }> {
  const inputs: CaptureInputs = inputsOf({}, filter);
  const core = new CaptureCore({ inputs: () => inputs, createWorker: () => null });
  core.onConnectionStatus({
    active: true,
    connected: true,
    host: "10.0.0.2",
    port: 2518,
    frames_received: 0,
    bytes_received: 0,
    connection_type: "tcp",
  });
  core.live.frameRate = 20_000; // live traffic: no re-decoding, ECU list on the live throttle
  core.search.state.appliedQuery = QUERY;
  core.refresh();
  const times: number[] = [];
  for (let start = 0; start < trace.count; start += BATCH) {
    const batch = batchOf(trace, start, Math.min(trace.count, start + BATCH));
    const t0 = performance.now();
    core.intake.processFrameBatch(batch);
    times.push(performance.now() - t0);
    await new Promise((r) => setImmediate(r)); // the page's event loop between animation frames
  }
  if (process.env.DUMP) console.error(times.map((t) => t.toFixed(1)).join(" "));
  return { core, times };
}

async function intake(): Promise<IntakeResult> {
  const trace = buildTrace(FRAMES);
  const first = await feed(trace);
  const cold = summary(first.times);
  first.core.unmount();
  const { core, times } = await feed(trace);
  const store = core.store;
  const result: IntakeResult = {
    batches: times.length,
    cold,
    warm: summary(times),
    stored: store.frames.length,
    messages: store.messages.length,
    filtered: store.filteredFrames?.length ?? store.frames.length,
    matches: store.searchMatches.length,
    allBytesPerFrame: null,
    frameBytesPerFrame: null,
    frameCapacityPerFrame:
      (store.frames.capacityBytes + (store.filteredFrames?.indices.capacityBytes ?? 0)) / store.frames.length,
    averageDataBytes: store.frames.dataBytes / store.frames.length,
  };
  core.unmount();
  return result;
}

/** Retained memory of one capture in a fresh process. */
async function memory(): Promise<{ all: number | null; frames: number | null }> {
  const trace = buildTrace(FRAMES);
  const before = retained();
  const { core } = await feed(trace);
  const n = core.store.frames.length;
  if (!gc) return { all: null, frames: null };
  const all = (retained() - before) / n;
  core.manager.reset();
  core.replaceMessages([], true);
  core.ecu.resetCounts();
  const frames = (retained() - before) / n;
  core.unmount();
  return { all, frames };
}

/** Animation frames run by hand, each one timed. */
function manualFrames(): { scheduler: Scheduler; run(): number[] } {
  const queue: Array<() => void> = [];
  return {
    scheduler: {
      ...browserScheduler,
      requestAnimationFrame: (cb) => queue.push(cb),
      cancelAnimationFrame: () => {},
    },
    run() {
      const slices: number[] = [];
      while (queue.length > 0) {
        const cb = queue.shift()!;
        const t0 = performance.now();
        cb();
        slices.push(performance.now() - t0);
      }
      return slices;
    },
  };
}

interface RebuildResult {
  frames: number;
  messages: number;
  filterSlices: number;
  filterMax: number;
  messageFilterSlices: number;
  messageFilterMax: number;
  searchSlices: number;
  searchMax: number;
  matches: number;
  redecodeSliceMs: number;
}

function rebuild(): RebuildResult {
  const trace = buildTrace(REBUILD_FRAMES, 2);
  const columns = new FrameColumns(trace.count, trace.count * 8);
  for (let i = 0; i < trace.count; i++) {
    const n = trace.lengths[i];
    const bytes = columns.reserveBytes(n);
    bytes.set(trace.bytes.subarray(i * 8, i * 8 + n), columns.byteLength);
    columns.commit(trace.timestamps[i], trace.ids[i], trace.ids[i] > 0x7ff ? FRAME_EXTENDED : 0, n);
  }
  const store = new FrameStore();
  store.frames = FrameList.fromColumns(columns);
  store.storedFrameCount = columns.length;
  // The messages a re-decode yields, and the time of one re-decode slice.
  const manager = new TransportDecoderManager();
  const messages: TransportMessage[] = [];
  let redecodeSliceMs = 0;
  for (let i = 0; i < store.frames.length; i++) {
    if (i === 0) redecodeSliceMs = performance.now();
    const f = store.frames.decoderFrameAt(i);
    const m = manager.processFrame(f, i);
    if (m !== undefined) messages.push(m);
    if (i === REDECODE_SLICE - 1) redecodeSliceMs = performance.now() - redecodeSliceMs;
  }
  store.messages = messages;
  store.storedMessageCount = messages.length;

  const frames = manualFrames();
  const views = new FilteredViews(store, frames.scheduler, () => {});
  views.evaluateFrames(filter);
  const filterSlices = frames.run();
  views.evaluateMessages(filter, false);
  const messageSlices = frames.run();

  const search = new SearchController(
    store,
    frames.scheduler,
    () => ({ filter, messageOnlySource: false, paletteActive: false, smartCaptureActive: false }),
    () => {},
  );
  search.state.appliedQuery = QUERY;
  search.evaluate();
  const searchSlices = frames.run();
  return {
    frames: store.frames.length,
    messages: messages.length,
    filterSlices: filterSlices.length,
    filterMax: Math.max(...filterSlices),
    messageFilterSlices: messageSlices.length,
    messageFilterMax: Math.max(0, ...messageSlices),
    searchSlices: searchSlices.length,
    searchMax: Math.max(...searchSlices),
    matches: store.searchMatches.length,
    redecodeSliceMs,
  };
}

/** The same frames as a plain list of frame objects with byte lists. */
function objects(): { bytesPerFrame: number | null } {
  const trace = buildTrace(FRAMES);
  const before = retained();
  const list: CanFrame[] = [];
  for (let start = 0; start < trace.count; start += BATCH) {
    for (const f of batchOf(trace, start, Math.min(trace.count, start + BATCH))) list.push(f);
  }
  const bytes = gc ? (retained() - before) / list.length : null;
  return { bytesPerFrame: list.length > 0 ? bytes : null };
}

const fmt = (n: number, digits = 0) =>
  n.toLocaleString("en-US", { minimumFractionDigits: digits, maximumFractionDigits: digits });

function runChild(part: string): unknown {
  const self = fileURLToPath(import.meta.url);
  const out = spawnSync(process.execPath, [...process.execArgv, self], {
    env: { ...process.env, BENCH_CHILD: part },
    encoding: "utf8",
    maxBuffer: 1 << 20,
  });
  if (out.status !== 0) throw new Error(`${part} failed\n${out.stderr}`);
  return JSON.parse(out.stdout);
}

if (process.env.BENCH_CHILD) {
  const part = process.env.BENCH_CHILD;
  const result =
    part === "intake"
      ? await intake()
      : part === "memory"
        ? await memory()
        : part === "rebuild"
          ? rebuild()
          : objects();
  process.stdout.write(JSON.stringify(result));
} else {
  console.log(
    `capture core, node ${process.version}, load average ${loadavg()
      .map((l) => l.toFixed(1))
      .join(" ")}`,
  );
  if (!gc) console.log("(run node with --expose-gc to measure retained memory)");
  const runs = Number(process.env.RUNS ?? 3);
  const t = (x: BatchTimes) =>
    `p50 ${fmt(x.p50, 2)} ms, p95 ${fmt(x.p95, 2)} ms, max ${fmt(x.max, 2)} ms, total ${fmt(x.total)} ms`;
  let last: IntakeResult | undefined;
  for (let r = 1; r <= runs; r++) {
    const a = runChild("intake") as IntakeResult;
    last = a;
    console.log(
      `intake run ${r}: ${fmt(a.stored)} frames in ${a.batches} batches of ${BATCH} (ID filter ${ID_FILTER}, hex search ${QUERY}, Transport Decode on); ` +
        `${fmt(a.messages)} messages, ${fmt(a.filtered)} frames in the filtered view, ${fmt(a.matches)} matches`,
    );
    console.log(`  first pass (code still compiling): ${t(a.cold)}`);
    console.log(`  second pass (new core, compiled code): ${t(a.warm)}`);
  }
  const mem = runChild("memory") as { all: number | null; frames: number | null };
  console.log(
    `retained per stored frame after ${fmt(FRAMES)} frames: frames + filtered view ${mem.frames === null ? "-" : fmt(mem.frames, 1)} B` +
      (last
        ? ` (array capacity ${fmt(last.frameCapacityPerFrame, 1)} B, of which ${fmt(last.averageDataBytes, 1)} B data on average);` +
          ` everything incl. ${fmt(last.messages)} messages and the decoders`
        : "; everything") +
      ` ${mem.all === null ? "-" : fmt(mem.all, 1)} B`,
  );
  for (let r = 1; r <= runs; r++) {
    const b = runChild("rebuild") as RebuildResult;
    console.log(
      `rebuild run ${r} over ${fmt(b.frames)} frames and ${fmt(b.messages)} messages: ` +
        `frame filter ${b.filterSlices} slices, longest ${fmt(b.filterMax, 2)} ms; ` +
        `message filter ${b.messageFilterSlices} slices, longest ${fmt(b.messageFilterMax, 2)} ms; ` +
        `search ${b.searchSlices} slices, longest ${fmt(b.searchMax, 2)} ms (${fmt(b.matches)} matches); ` +
        `one re-decode slice of ${fmt(REDECODE_SLICE)} frames ${fmt(b.redecodeSliceMs, 1)} ms`,
    );
  }
  const o = runChild("objects") as { bytesPerFrame: number | null };
  console.log(`plain list of frame objects: ${o.bytesPerFrame === null ? "-" : fmt(o.bytesPerFrame, 1)} B per frame`);
  const peer = pythonCanBytesPerFrame();
  console.log(
    `peer, python-can Message objects in a list (7 data bytes): ${peer === null ? "- (python-can not found)" : `${fmt(peer, 1)} B per frame`}`,
  );
}

/** Memory of python-can's frame record, measured with Debian's python3-can where it is installed. */
function pythonCanBytesPerFrame(): number | null {
  const script = [
    "import tracemalloc, can",
    "tracemalloc.start()",
    "b = tracemalloc.get_traced_memory()[0]",
    "msgs = [can.Message(timestamp=1.7e9 + i * 1e-4, arbitration_id=0x100 + i % 1280, is_extended_id=False, data=bytes((i + k) & 0xff for k in range(7))) for i in range(200000)]",
    "print((tracemalloc.get_traced_memory()[0] - b) / len(msgs))",
  ].join("\n");
  const out = spawnSync("/usr/bin/python3", ["-c", script], { encoding: "utf8" });
  const n = Number(out.stdout.trim());
  return out.status === 0 && Number.isFinite(n) ? n : null;
}
