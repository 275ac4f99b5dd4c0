// Where the live path allocates: packed batches of empty classic frames (as
// the logger simulator sends them to the soak, random 11-bit identifiers)
// handed to the page's event channel as the shell's web-process extension
// hands them (room from `receiveRoom`, then `emitBinaryList`), drained into
// a mounted capture core at a fixed cadence of batches. V8's sampling heap
// profiler, keeping objects that were collected since, counts what was
// allocated; the report lists bytes per frame by allocating function. Run
// from ui/:
//
//   bench/run-node.sh bench/live/alloc.ts [frames per batch] [batches per drain] [batches]
//
// The defaults are the soak's: 20,000 frames/s sent in batches every 33 ms
// (660 frames), drained every 100 ms when no animation frame comes.

import { Session } from "node:inspector";
import { CaptureCore } from "../../src/capture";
import { createHostEventChannel, setHost, type IpcHost } from "../../src/host";
import { defaultFilterState, type CanFrame } from "../../src/engine";
import { inputsOf, packFrameColumns } from "../../src/testing";
import { manualScheduler } from "./scheduler";

const PER_BATCH = Number(process.argv[2] ?? 660);
const PER_DRAIN = Number(process.argv[3] ?? 3);
const BATCHES = Number(process.argv[4] ?? 6000);

const host: IpcHost = { call: async () => null };
setHost(host);
const channel = createHostEventChannel();

let seed = 1;
const random = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0);
function batch(first: number): Uint8Array {
  const frames: CanFrame[] = [];
  for (let i = 0; i < PER_BATCH; i++)
    frames.push({ timestamp_us: 1e15 + (first + i) * 50, id: random() & 0x7ff, extended: false, dlc: 0, data: [] });
  return packFrameColumns(frames);
}
const blocks = Array.from({ length: 16 }, (_, k) => batch(k * PER_BATCH));

/** A node of the sampling heap profile. */
interface SampleNode {
  callFrame: { functionName: string; url: string; lineNumber: number };
  selfSize: number;
  children: SampleNode[];
}

const post = <T = unknown>(session: Session, method: string, params?: object) =>
  new Promise<T>((resolve, reject) =>
    session.post(method, params, (err, result) => (err ? reject(err) : resolve(result as T))),
  );

async function main() {
  let clock = 0;
  const scheduler = manualScheduler(() => (clock += 1));
  const inputs = inputsOf({}, { ...defaultFilterState });
  const core = new CaptureCore({
    inputs: () => inputs,
    createWorker: () => null,
    createChunkWorker: () => null,
    scheduler,
  });
  core.mount();
  await new Promise((r) => setTimeout(r, 10)); // the listeners are registered
  const run = (n: number, offset: number) => {
    for (let b = 0; b < n; b++) {
      const block = blocks[(offset + b) % blocks.length];
      const room = channel.receiveRoom(block.length);
      if (room === null) throw new Error("no room");
      new Uint8Array(room).set(block);
      channel.emitBinaryList([["can-frame-batch", room, PER_BATCH, block.length]]);
      if ((b + 1) % PER_DRAIN === 0) scheduler.flush();
    }
    scheduler.flush();
  };
  run(BATCHES / 4, 0); // warm up: compiled code, the store's first chunks
  const session = new Session();
  session.connect();
  await post(session, "HeapProfiler.enable");
  await post(session, "HeapProfiler.startSampling", {
    samplingInterval: 512,
    includeObjectsCollectedByMajorGC: true,
    includeObjectsCollectedByMinorGC: true,
  });
  const before = core.store.frames.length;
  run(BATCHES, 0);
  const frames = core.store.frames.length - before;
  const { profile } = await post<{ profile: { head: SampleNode } }>(session, "HeapProfiler.stopSampling");
  const bySite = new Map<string, number>();
  let total = 0;
  const walk = (node: SampleNode, stack: string[]) => {
    const f = node.callFrame;
    const name = `${f.functionName || "(anonymous)"} ${String(f.url).split("/").pop()}:${f.lineNumber + 1}`;
    const self = node.selfSize;
    if (self > 0) {
      const key = [name, ...stack.slice(0, 2)].join(" < ");
      bySite.set(key, (bySite.get(key) ?? 0) + self);
      total += self;
    }
    for (const c of node.children) walk(c, [name, ...stack]);
  };
  walk(profile.head, []);
  console.log(`${frames.toLocaleString("en")} frames, ${PER_BATCH} a batch, drained every ${PER_DRAIN} batches`);
  console.log(`allocated ${(total / frames).toFixed(1)} bytes per frame (sampled)`);
  for (const [site, bytes] of [...bySite].sort((a, b) => b[1] - a[1]).slice(0, 25))
    console.log(`${(bytes / frames).toFixed(2).padStart(8)} B/frame  ${site}`);
  core.unmount();
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(err);
    process.exit(1);
  },
);
