// Memory for the frame store's chunks, mapped by a worker before the store
// needs it. A growing capture needs fresh memory for every frame it stores,
// and the first write to each page of fresh memory is a page fault: on a
// virtual machine one costs tens of microseconds, which at live rates is as
// much as everything else the intake does for those frames. A worker that
// allocates and touches the next chunk's buffers takes those faults on its
// own thread; the buffers move to the page's thread without a copy.

import { CHUNK_ROW_BYTES, type ChunkBuffers, type ChunkSource } from "./frameStore";

/** What the store asks the worker for: the byte sizes of a chunk's two buffers. */
export interface ChunkRequest {
  rowBytes: number;
  dataBytes: number;
}

export interface ChunkWorkerLike {
  postMessage(message: ChunkRequest): void;
  onmessage: ((event: { data: ChunkBuffers }) => void) | null;
  terminate(): void;
}

/** The chunk worker, or null where the host has no workers. */
export function createChunkWorker(): ChunkWorkerLike | null {
  if (typeof Worker === "undefined") return null;
  try {
    return new Worker(new URL("./chunkSupply.worker.ts", import.meta.url), {
      type: "module",
    }) as unknown as ChunkWorkerLike;
  } catch (err) {
    console.error("Failed to start the chunk worker:", err);
    return null;
  }
}

/**
 * Keeps one chunk's buffers ready, made by the worker: taking them asks for
 * the next ones at once, so the worker has the time the store takes to fill
 * a chunk (65,536 frames) to deliver. Until they arrive the store allocates
 * its own.
 */
export class ChunkSupply implements ChunkSource {
  private ready: ChunkBuffers | undefined;
  private asked = false;

  constructor(
    private readonly worker: ChunkWorkerLike,
    /** Data bytes of the first chunk asked for. */
    firstDataBytes = 8 * 65_536,
  ) {
    worker.onmessage = (event) => {
      this.asked = false;
      const buffers = event.data;
      if (
        buffers?.rows instanceof ArrayBuffer &&
        buffers.data instanceof ArrayBuffer &&
        buffers.rows.byteLength === CHUNK_ROW_BYTES
      ) {
        this.ready = buffers;
      }
    };
    this.ask(firstDataBytes);
  }

  take(dataBytes: number): ChunkBuffers | undefined {
    const buffers = this.ready;
    this.ready = undefined;
    this.ask(dataBytes);
    return buffers;
  }

  /** Ends the worker; buffers already handed out stay the store's. */
  dispose(): void {
    this.worker.onmessage = null;
    this.worker.terminate();
    this.ready = undefined;
  }

  private ask(dataBytes: number): void {
    if (this.asked || this.ready !== undefined) return;
    this.asked = true;
    this.worker.postMessage({ rowBytes: CHUNK_ROW_BYTES, dataBytes });
  }
}
