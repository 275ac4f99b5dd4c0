import { afterEach, describe, expect, it, vi } from "vitest";
import type { CanFrame } from "../engine";
import { eventHost, setHost } from "../host";
import { inputsMirror, packedPayload } from "../testing";
import { runFrames, useFakeClock } from "../testing/fakeClock";
import { CaptureCore } from "./captureCore";
import { ChunkSupply, type ChunkRequest, type ChunkWorkerLike } from "./chunkSupply";
import { CHUNK_ROW_BYTES, FRAME_CHUNK, FrameList, type ChunkBuffers, type ChunkSource } from "./frameStore";

/** A worker stand-in that answers each request when told to, with real buffers of the sizes asked for. */
function fakeWorker() {
  const requests: ChunkRequest[] = [];
  const worker: ChunkWorkerLike & { answer(): ChunkBuffers; requests: ChunkRequest[]; terminated: boolean } = {
    requests,
    terminated: false,
    onmessage: null,
    postMessage(message) {
      requests.push(message);
    },
    terminate() {
      this.terminated = true;
    },
    answer() {
      const r = requests[requests.length - 1];
      const buffers = { rows: new ArrayBuffer(r.rowBytes), data: new ArrayBuffer(r.dataBytes) };
      this.onmessage?.({ data: buffers });
      return buffers;
    },
  };
  return worker;
}

const frameAt = (i: number): CanFrame => ({
  timestamp_us: 1e15 + i,
  id: 0x700 + (i % 64),
  extended: i % 5 === 0,
  dlc: i % 9,
  data: Array.from({ length: i % 9 }, (_, k) => (i * 7 + k) & 0xff),
});

describe("ChunkSupply", () => {
  it("asks for one chunk at a time, hands it out once, and asks for the next at once", () => {
    const worker = fakeWorker();
    const supply = new ChunkSupply(worker, 1000);
    expect(worker.requests).toEqual([{ rowBytes: CHUNK_ROW_BYTES, dataBytes: 1000 }]);
    expect(supply.take(2000)).toBeUndefined(); // not there yet, and already asked for
    expect(worker.requests).toHaveLength(1);
    const first = worker.answer();
    expect(supply.take(3000)).toBe(first);
    expect(worker.requests).toEqual([
      { rowBytes: CHUNK_ROW_BYTES, dataBytes: 1000 },
      { rowBytes: CHUNK_ROW_BYTES, dataBytes: 3000 },
    ]);
    expect(supply.take(3000)).toBeUndefined();
    supply.dispose();
    expect(worker.terminated).toBe(true);
  });

  it("ignores an answer that is not a chunk's buffers", () => {
    const worker = fakeWorker();
    const supply = new ChunkSupply(worker);
    worker.onmessage?.({ data: { rows: new ArrayBuffer(16), data: new ArrayBuffer(16) } });
    expect(supply.take(100)).toBeUndefined();
    expect(worker.requests).toHaveLength(2); // asked again
  });

  it("the worker answers with buffers of the sizes asked for, moved", async () => {
    const posted: Array<[unknown, Transferable[]]> = [];
    const scope = {
      onmessage: null as ((e: { data: ChunkRequest }) => void) | null,
      postMessage: (m: unknown, t: Transferable[]) => posted.push([m, t]),
    };
    vi.stubGlobal("self", scope);
    try {
      await import("./chunkSupply.worker");
      scope.onmessage!({ data: { rowBytes: 40_000, dataBytes: 5000 } });
    } finally {
      vi.unstubAllGlobals();
    }
    const [message, transfer] = posted[0] as [ChunkBuffers, Transferable[]];
    expect([message.rows.byteLength, message.data.byteLength]).toEqual([40_000, 5000]);
    expect(new Uint8Array(message.rows).every((b) => b === 0)).toBe(true);
    expect(transfer).toEqual([message.rows, message.data]);
  });
});

describe("FrameList with a chunk source", () => {
  it.each([
    [
      "buffers of the right size",
      (dataBytes: number) => ({ rows: new ArrayBuffer(CHUNK_ROW_BYTES), data: new ArrayBuffer(dataBytes) }),
      true,
    ],
    [
      "data room smaller than the rows need",
      () => ({ rows: new ArrayBuffer(CHUNK_ROW_BYTES), data: new ArrayBuffer(16) }),
      true,
    ],
    ["none ready", () => undefined, false],
    ["row buffers of another size", () => ({ rows: new ArrayBuffer(1024), data: new ArrayBuffer(1024) }), false],
  ])("%s: every row reads back as pushed", (_, make: (dataBytes: number) => ChunkBuffers | undefined, used) => {
    const given: ChunkBuffers[] = [];
    const source: ChunkSource = {
      take(dataBytes) {
        const b = make(dataBytes);
        if (b) given.push(b);
        return b;
      },
    };
    const list = new FrameList();
    list.chunkSource = source;
    const n = FRAME_CHUNK + 100;
    for (let i = 0; i < n; i++) list.push(frameAt(i));
    expect(list.chunks.map((c) => c.ids.buffer === given[list.chunks.indexOf(c)]?.rows)).toEqual([used, used]);
    for (const i of [0, 1, FRAME_CHUNK - 1, FRAME_CHUNK, n - 1]) expect(list.get(i)).toEqual(frameAt(i));
    expect(list.dataBytes).toBe(Array.from({ length: n }, (_, i) => i % 9).reduce((a, b) => a + b, 0));
  });
});

describe("the capture core's chunk worker", () => {
  afterEach(() => setHost(null));

  it("stores into the worker's buffers once they are there, and ends the worker on unmount", async () => {
    const restore = useFakeClock();
    setHost(eventHost());
    try {
      const worker = fakeWorker();
      const core = new CaptureCore({
        inputs: inputsMirror().get,
        createWorker: () => null,
        createChunkWorker: () => worker,
      });
      core.mount();
      await vi.advanceTimersByTimeAsync(0);
      const supplied = worker.answer();
      const frames = Array.from({ length: 2 * FRAME_CHUNK + 10 }, (_, i) => frameAt(i));
      for (let i = 0; i < frames.length; i += 5000) core.queue.onFrameBatch(packedPayload(frames.slice(i, i + 5000)));
      await runFrames(1);
      const chunks = core.store.frames.chunks;
      // The first chunk takes the buffers the worker had ready; the next had not come yet.
      expect(chunks.map((c) => c.timestamps.buffer === supplied.rows)).toEqual([true, false, false]);
      expect(core.store.frames.slice()).toEqual(frames);
      core.unmount();
      expect(worker.terminated).toBe(true);
    } finally {
      restore();
    }
  });
});
