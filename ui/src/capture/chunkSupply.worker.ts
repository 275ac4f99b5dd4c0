// Background worker of the frame store's memory: makes the buffers of the
// store's next chunk and touches every page of them, so that the system maps
// them here, and hands them over moved, not copied.

import type { ChunkRequest } from "./chunkSupply";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<ChunkRequest>) => void) | null;
  postMessage(message: unknown, transfer: Transferable[]): void;
};

const PAGE = 4096;

function mapped(bytes: number): ArrayBuffer {
  const buffer = new ArrayBuffer(bytes);
  const view = new Uint8Array(buffer);
  // A write maps the page; a read would only map the shared zero page.
  for (let i = 0; i < bytes; i += PAGE) view[i] = 0;
  return buffer;
}

scope.onmessage = (event) => {
  const rows = mapped(event.data.rowBytes);
  const data = mapped(event.data.dataBytes);
  scope.postMessage({ rows, data }, [rows, data]);
};
