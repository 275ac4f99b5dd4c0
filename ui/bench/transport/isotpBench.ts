// ISO-TP reassembly as the program runs it after a log is opened, timed in a
// fresh process each (bench/run puts tshark beside the file path):
//
//   bench/run-node.sh bench/transport/isotpBench.ts write <path> [frames=1000000]
//   bench/run-node.sh bench/transport/isotpBench.ts file <path>
//   bench/run-node.sh bench/transport/isotpBench.ts columns [frames=1000000]
//
// "write" writes a candump log of a diagnostic session: UDS over ISO-TP on four
// tester/ECU pairs (transport/trace.ts, mix "uds"), one frame a line.
// "file" times what a user waits for once the file is picked: the bytes read
// from disk, the candump reader into the store's columns (`loadLog`), the
// columns adopted by the frame store, and the re-decode of every stored frame
// by the capture's own `RedecodeController` (ISO-TP with UDS pairing, mode
// "normal"), until the message list is replaced. Its slices hand over to the
// next macrotask instead of waiting for animation frames (Node draws none).
// "columns" times only that re-decode, of the same session built in memory in
// the reader's columns, in a fresh process (the code compiled as it runs, as
// after a load), then ten times more in the same process (the median of those
// is warm_seconds). Both print one line, with the process's CPU time (all its
// threads) beside the wall-clock time of the first run:
//   frames=<n> messages=<n> seconds=<s> cpu_seconds=<s> [warm_seconds=<s>]

import { readFileSync, writeFileSync } from "node:fs";
import { performance } from "node:perf_hooks";
import { FrameList, FrameStore, RedecodeController, browserScheduler, type Scheduler } from "../../src/capture";
import { TransportDecoderManager, type TransportMessage } from "../../src/engine";
import { FrameColumns, loadLog } from "../../src/logs";
import { buildTrace, type TraceColumns } from "./trace";

const MIX = (process.env.MIX ?? "mixed") as "mixed" | "uds";

const hex = (b: number) => (b < 16 ? "0" : "") + b.toString(16).toUpperCase();

function candumpText(trace: TraceColumns): string {
  const out: string[] = new Array(trace.count);
  for (let i = 0; i < trace.count; i++) {
    const t = trace.timestamps[i];
    const id = trace.ids[i];
    const idText =
      id > 0x7ff ? id.toString(16).toUpperCase().padStart(8, "0") : id.toString(16).toUpperCase().padStart(3, "0");
    let data = "";
    for (let k = 0; k < trace.lengths[i]; k++) data += hex(trace.bytes[i * 8 + k]);
    out[i] = `(${Math.floor(t / 1e6)}.${String(t % 1e6).padStart(6, "0")}) can0 ${idText}#${data}`;
  }
  return out.join("\n") + "\n";
}

function toColumns(trace: TraceColumns): FrameColumns {
  const c = new FrameColumns(trace.count, trace.count * 8);
  for (let i = 0; i < trace.count; i++) {
    const n = trace.lengths[i];
    const bytes = c.reserveBytes(n);
    for (let k = 0; k < n; k++) bytes[c.byteLength + k] = trace.bytes[i * 8 + k];
    c.commit(trace.timestamps[i], trace.ids[i], trace.ids[i] > 0x7ff ? 1 : 0, n);
  }
  return c;
}

// The page's scheduler, but a slice's wait for an animation frame is the next macrotask.
const nodeScheduler: Scheduler = {
  ...browserScheduler,
  requestAnimationFrame: (cb) => {
    setImmediate(cb);
    return 0;
  },
  cancelAnimationFrame: () => {},
  setTimeout: (cb) => {
    setImmediate(cb);
    return 0;
  },
};

/** The re-decode of everything stored, as the capture starts it after a load. */
async function redecode(columns: FrameColumns): Promise<TransportMessage[]> {
  const store = new FrameStore();
  store.frames = FrameList.fromColumns(columns);
  let messages: TransportMessage[] = [];
  const controller = new RedecodeController({
    store,
    manager: new TransportDecoderManager(),
    scheduler: nodeScheduler,
    replaceMessages: (m) => {
      messages = m;
    },
  });
  await controller.redecodeStoredFrames("normal", true);
  return messages;
}

async function main(): Promise<void> {
  const [mode, arg] = process.argv.slice(2);
  if (mode === "write") {
    writeFileSync(arg, candumpText(buildTrace(Number(process.argv[4] ?? 1_000_000), 1, MIX)));
    return;
  }
  let frames: number;
  let messages: TransportMessage[];
  let t0: number;
  let cpu0 = process.cpuUsage();
  let firstSeconds: number | undefined;
  let warmSeconds: number | undefined;
  let firstCpu: NodeJS.CpuUsage | undefined;
  if (mode === "file") {
    t0 = performance.now();
    const log = await loadLog(arg, () => readFileSync(arg));
    if (log.kind !== "frames") throw new Error(`not a frame log: ${log.kind}`);
    frames = log.columns.length;
    messages = await redecode(log.columns);
  } else if (mode === "columns") {
    const columns = toColumns(buildTrace(Number(arg ?? 1_000_000), 1, MIX));
    frames = columns.length;
    cpu0 = process.cpuUsage();
    t0 = performance.now();
    messages = await redecode(columns);
    firstSeconds = (performance.now() - t0) / 1000;
    firstCpu = process.cpuUsage(cpu0);
    // The same re-decode again in this process, its code compiled by now: the median of ten.
    const warm: number[] = [];
    for (let k = 0; k < 10; k++) {
      const a = performance.now();
      messages = await redecode(columns);
      warm.push((performance.now() - a) / 1000);
    }
    warm.sort((a, b) => a - b);
    warmSeconds = (warm[4] + warm[5]) / 2;
  } else {
    throw new Error("usage: isotpBench.ts write <path> [frames] | file <path> | columns [frames]");
  }
  const seconds = firstSeconds ?? (performance.now() - t0) / 1000;
  const cpu = firstCpu ?? process.cpuUsage(cpu0);
  const cpuSeconds = (cpu.user + cpu.system) / 1e6;
  const warm = warmSeconds === undefined ? "" : ` warm_seconds=${warmSeconds.toFixed(6)}`;
  console.log(
    `frames=${frames} messages=${messages.length} seconds=${seconds.toFixed(6)} cpu_seconds=${cpuSeconds.toFixed(6)}${warm}`,
  );
}

void main();
