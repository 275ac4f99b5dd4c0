// What a live capture of diagnostic traffic keeps in the engine's heap, per
// stored frame, in the window's engine: the records of a logger trace file
// (the wire format, e.g. `bench/live/diag_trace.py`'s) repeated with rising
// times, in the soak's batches (660 frames, drained every 3), through a
// capture core; then a full collection and the heap's size (array buffers
// included) against the size before the core was made. The same run with a
// decoder that decodes nothing gives the frames' part; the difference is the
// transport messages'. JavaScriptCore shell only (`readFile`, `fullGC`,
// `gcHeapSize`). Run from ui/:
//
//   python3 ../bench/live/diag_trace.py /tmp/diag.rec
//   bench/run-jsc.sh bench/live/messageMemory.ts /tmp/diag.rec [frames=2000000]

import { CaptureCore } from "../../src/capture";
import { TransportDecoderManager, defaultFilterState, type CanFrame, type FrameRows } from "../../src/engine";
import { inputsOf, packedPayload } from "../../src/testing";
import { manualScheduler } from "./scheduler";

declare function readFile(path: string, mode: "binary"): Uint8Array;
declare function fullGC(): void;
declare function gcHeapSize(): number;

const PATH = process.argv[2];
const FRAMES = Number(process.argv[3] ?? 2_000_000);
const PER_BATCH = 660;
const PER_DRAIN = 3;

/** The records of a logger trace file. */
function records(bytes: Uint8Array): CanFrame[] {
  const out: CanFrame[] = [];
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let at = 0; at + 14 <= bytes.length;) {
    const timestamp_us = Number(v.getBigUint64(at));
    const id = v.getUint32(at + 8);
    const flags = bytes[at + 12];
    const n = bytes[at + 13];
    at += 14;
    out.push({
      timestamp_us,
      id,
      extended: (flags & 1) !== 0,
      dlc: n,
      data: Array.from(bytes.subarray(at, at + n)),
    });
    at += n;
  }
  return out;
}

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

function run(trace: CanFrame[], idle: boolean): { perFrame: number; messages: number } {
  const span = trace[trace.length - 1].timestamp_us - trace[0].timestamp_us + 1000;
  fullGC();
  const before = gcHeapSize();
  const scheduler = manualScheduler();
  const inputs = inputsOf({}, { ...defaultFilterState, isotpAddressing: "normal" });
  const core = new CaptureCore({
    inputs: () => inputs,
    createWorker: () => null,
    scheduler,
    manager: idle ? new IdleDecoders() : undefined,
  });
  let sent = 0;
  for (let b = 0; sent < FRAMES; b++) {
    const batch: CanFrame[] = [];
    for (let k = 0; k < PER_BATCH && sent < FRAMES; k++, sent++) {
      const f = trace[sent % trace.length];
      const pass = Math.floor(sent / trace.length);
      batch.push({ ...f, timestamp_us: f.timestamp_us + pass * span });
    }
    core.queue.onFrameBatch(packedPayload(batch));
    if ((b + 1) % PER_DRAIN === 0) scheduler.flush();
  }
  scheduler.flush();
  if (core.store.frames.length !== FRAMES) throw new Error(`stored ${core.store.frames.length} of ${FRAMES}`);
  fullGC();
  const perFrame = (gcHeapSize() - before) / FRAMES;
  const messages = core.store.storedMessageCount;

  return { perFrame, messages };
}

const trace = records(readFile(PATH, "binary"));
const frames = run(trace, true);
const all = run(trace, false);
console.log(
  `frames=${FRAMES} messages=${all.messages} (${(FRAMES / Math.max(1, all.messages)).toFixed(1)} frames a message)`,
);
console.log(`heap per stored frame: ${all.perFrame.toFixed(1)} B, of it frames ${frames.perFrame.toFixed(1)} B`);
console.log(
  `messages: ${(all.perFrame - frames.perFrame).toFixed(1)} B per frame, ${(((all.perFrame - frames.perFrame) * FRAMES) / Math.max(1, all.messages)).toFixed(0)} B per message`,
);
