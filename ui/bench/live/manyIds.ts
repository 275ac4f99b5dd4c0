// Live capture with many distinct identifiers (a faulty node, a fuzzer): the
// logger simulator's `extended` frames (random 29-bit identifiers, 0-8 random
// data bytes) against the same stream with random 11-bit identifiers, handed
// to the page's event channel as the web-process extension hands them and
// drained into a mounted capture core on a simulated clock: a batch every
// 33 ms, a drain every 100 ms (three batches), the statistics tick every
// second and the ECU list's live timer as they fall due. A connected status
// makes the capture live.
//
// Reports, every few seconds of simulated traffic: the frames stored, the
// distinct identifiers seen, the ECU list's length, the script heap plus the
// array buffers after a full collection (bytes per stored frame), and the
// main-thread time per drain and per ECU-list publication (median and
// largest since the last line). The page's drawing is not in it (the filter
// panel's ECU picker); `bench/live/soak.py --ids random29` measures the
// real window. `random29-ecus` is the flood with, from the fifth second on,
// one frame in ten from three 11-bit ECUs (0x7E0, 0x7E8, 0x123) that must
// still be listed. Run from ui/:
//
//   bench/run-node.sh bench/live/manyIds.ts [random29|random29-ecus|random11] [seconds] [frames/s]

import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { CaptureCore, type Scheduler } from "../../src/capture";
import { createHostEventChannel, deliverEvent, setHost, type IpcHost } from "../../src/host";
import { defaultFilterState, type CanFrame } from "../../src/engine";
import { inputsOf, packFrameColumns } from "../../src/testing";

const MODE = process.argv[2] ?? "random29";
const SECONDS = Number(process.argv[3] ?? 30);
const RATE = Number(process.argv[4] ?? 20_000);
const BATCH_MS = 33;
const DRAIN_MS = 100;
const REPORT_S = 5;

setFlagsFromString("--expose-gc");
const gc = runInNewContext("gc") as () => void;

setHost({ call: async () => null } as IpcHost);
const channel = createHostEventChannel();

// The simulator's generator in spirit: xorshift, one identifier and 0-8 data bytes per frame.
let seed = 0x2545f491;
const random = () => {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return seed >>> 0;
};
const extended = MODE === "random29" || MODE === "random29-ecus";
if (!extended && MODE !== "random11") throw new Error(`mode ${MODE}: random29, random29-ecus or random11`);
const ECUS = [0x7e0, 0x7e8, 0x123];
const ECUS_FROM_MS = 5_000;

let nextTimeUs = 1_750_000_000_000_000;
let framesMade = 0;
const ecuFramesSent = new Map<number, number>();
function batch(count: number, atMs: number): Uint8Array {
  const frames: CanFrame[] = [];
  const ecus = MODE === "random29-ecus" && atMs >= ECUS_FROM_MS;
  for (let i = 0; i < count; i++) {
    const ecu = ecus && framesMade % 10 === 0;
    const id = ecu ? ECUS[(framesMade / 10) % 3] : extended ? random() & 0x1fffffff : random() & 0x7ff;
    const data: number[] = [];
    const n = random() % 9;
    for (let b = 0; b < n; b++) data.push(random() & 0xff);
    if (ecu) ecuFramesSent.set(id, (ecuFramesSent.get(id) ?? 0) + 1);
    frames.push({ timestamp_us: nextTimeUs, id, extended: extended && !ecu, dlc: n, data });
    nextTimeUs += 1e6 / RATE;
    framesMade++;
  }
  return packFrameColumns(frames);
}

/** Timers, intervals and animation frames on a simulated clock; `advance` runs what falls due. */
function simulatedScheduler() {
  let clock = 0;
  let nextHandle = 1;
  const timers = new Map<number, { at: number; every: number; run: () => void }>();
  let frames: (() => void)[] = [];
  const timed = { drains: [] as number[], publications: [] as number[] };
  const scheduler: Scheduler = {
    requestAnimationFrame(cb) {
      frames.push(cb);
      return nextHandle++;
    },
    cancelAnimationFrame() {},
    setTimeout(cb, ms) {
      timers.set(nextHandle, { at: clock + ms, every: 0, run: cb });
      return nextHandle++;
    },
    clearTimeout(h) {
      timers.delete(h);
    },
    setInterval(cb, ms) {
      timers.set(nextHandle, { at: clock + ms, every: ms, run: cb });
      return nextHandle++;
    },
    clearInterval(h) {
      timers.delete(h);
    },
    requestIdleCallback: () => 0,
    cancelIdleCallback() {},
    now: () => clock,
    wallNow: () => 1_750_000_000_000 + clock,
  };
  return {
    scheduler,
    timed,
    /** Moves the clock to `to`, running the timers that fall due, each timed as a publication. */
    advance(to: number) {
      for (;;) {
        let due: [number, { at: number; every: number; run: () => void }] | null = null;
        for (const t of timers) if (t[1].at <= to && (due === null || t[1].at < due[1].at)) due = t;
        if (due === null) break;
        clock = due[1].at;
        if (due[1].every > 0) due[1].at += due[1].every;
        else timers.delete(due[0]);
        const started = performance.now();
        due[1].run();
        if (due[1].every === 0) timed.publications.push(performance.now() - started);
      }
      clock = to;
    },
    /** Runs the pending animation frames (the drain), timed. */
    drain() {
      const run = frames;
      frames = [];
      const started = performance.now();
      for (const cb of run) cb();
      if (run.length > 0) timed.drains.push(performance.now() - started);
    },
  };
}

function median(xs: number[]): number {
  if (xs.length === 0) return 0;
  const s = [...xs].sort((a, b) => a - b);
  return s[s.length >> 1];
}

function heldBytes(): number {
  gc();
  gc();
  const m = process.memoryUsage();
  return m.heapUsed + m.arrayBuffers;
}

async function main() {
  const sim = simulatedScheduler();
  let publications = 0;
  const inputs = inputsOf({}, { ...defaultFilterState });
  const core = new CaptureCore({
    inputs: () => inputs,
    createWorker: () => null,
    createChunkWorker: () => null,
    scheduler: sim.scheduler,
  });
  core.subscribe(() => publications++);
  core.mount();
  await new Promise((r) => setTimeout(r, 10)); // the listeners are registered
  deliverEvent("connection-status", {
    active: true,
    connected: true,
    host: "127.0.0.1",
    port: 1,
    frames_received: 0,
    bytes_received: 0,
    connection_type: "tcp",
  });
  const baseline = heldBytes();
  const perBatch = Math.round((RATE * BATCH_MS) / 1000);
  const distinct = new Set<number>();
  console.log(
    `${MODE}: ${RATE.toLocaleString("en")} frames/s, ${perBatch} a batch every ${BATCH_MS} ms, drained every ${DRAIN_MS} ms`,
  );
  console.log("   s      frames  distinct ids  ECU list  held B/frame  drain ms med/max  publish ms med/max");
  let nextDrain = DRAIN_MS;
  let nextReport = REPORT_S * 1000;
  for (let t = BATCH_MS; t <= SECONDS * 1000; t += BATCH_MS) {
    sim.advance(t);
    const block = batch(perBatch, t);
    // Identifiers of the block, for the count of distinct ones (outside the timed work).
    const view = new DataView(block.buffer);
    for (let i = 0; i < perBatch; i++) distinct.add(view.getUint32(8 * perBatch + 4 * i, true));
    const room = channel.receiveRoom(block.length);
    if (room === null) throw new Error("no room");
    new Uint8Array(room).set(block);
    channel.emitBinaryList([["can-frame-batch", room, perBatch, block.length]]);
    if (t >= nextDrain) {
      sim.drain();
      nextDrain += DRAIN_MS;
    }
    if (t >= nextReport) {
      sim.drain();
      const stored = core.store.frames.length;
      const held = heldBytes() - baseline;
      const { drains, publications: pubs } = sim.timed;
      console.log(
        `${(t / 1000).toFixed(0).padStart(4)}  ${stored.toLocaleString("en").padStart(10)}  ${distinct.size
          .toLocaleString("en")
          .padStart(12)}  ${core.ecu.ecuList.length.toLocaleString("en").padStart(8)}  ${(held / stored)
          .toFixed(1)
          .padStart(12)}  ${median(drains).toFixed(2).padStart(8)}/${Math.max(0, ...drains)
          .toFixed(1)
          .padEnd(7)}  ${median(pubs).toFixed(2).padStart(8)}/${Math.max(0, ...pubs).toFixed(1)}`,
      );
      drains.length = 0;
      pubs.length = 0;
      nextReport += REPORT_S * 1000;
    }
  }
  console.log(
    `messages stored ${core.store.messages.length.toLocaleString("en")}, view notifications ${publications.toLocaleString("en")}`,
  );
  if (MODE === "random29-ecus") {
    sim.drain(); // the frames delivered since the last drain
    const listed = ECUS.map((id) => {
      const name = id.toString(16).toUpperCase().padStart(3, "0");
      if (!core.ecu.ecuList.some((x) => x.id === id)) return `${name} not listed`;
      const counted = core.ecu.ecuCounts.get(id) ?? 0;
      return `${name} ${counted.toLocaleString("en")} of ${(ecuFramesSent.get(id) ?? 0).toLocaleString("en")} frames`;
    });
    console.log(`11-bit ECUs in the list, counted: ${listed.join(", ")}`);
  }
  core.unmount();
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(err);
    process.exit(1);
  },
);
