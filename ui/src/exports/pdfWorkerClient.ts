// The window's end of the layout worker: one worker per export, started with
// the report's header, fed its rows slice by slice as it asks for them, and
// ended after its final message or on cancellation. The file comes back in
// parts, held here until the export is written.

import {
  exportCancelled,
  type PdfExportPlan,
  type PdfRecord,
  type PdfWorkerMessage,
  type PdfWorkerRequest,
} from "./pdfModel";

/** Rows per message to the worker: one post of 100,000 rows held the window for about 0.4 s. */
export const RECORDS_PER_MESSAGE = 2_000;
/** Slices on their way to the worker at most: enough to keep it busy, few enough to keep memory small. */
export const SLICES_IN_FLIGHT = 2;

/** The part of a Worker this end uses; tests hand in a fake. */
export interface PdfWorkerLike {
  onmessage: ((event: MessageEvent) => void) | null;
  onmessageerror: ((event: MessageEvent) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
  postMessage(message: unknown): void;
  terminate(): void;
}

export function startPdfWorker(): PdfWorkerLike {
  return new Worker(new URL("./pdfExport.worker.ts", import.meta.url), { type: "module", name: "pdf-export.worker" });
}

function isWorkerMessage(data: unknown): data is PdfWorkerMessage {
  if (typeof data !== "object" || data === null) return false;
  const m = data as Record<string, unknown>;
  switch (m.type) {
    case "progress":
      return typeof m.percent === "number";
    case "part":
      return m.bytes instanceof Uint8Array;
    case "more":
    case "done":
      return true;
    case "error":
      return typeof m.message === "string";
    default:
      return false;
  }
}

export interface TypesetOptions {
  /** Bytes the worker gathers before it sends a part. */
  partBytes?: number;
  start?: () => PdfWorkerLike;
}

/** Typesets the export `plan` in a worker; resolves to the PDF file's bytes, in parts. */
export function runPdfWorker(
  plan: PdfExportPlan,
  signal?: AbortSignal,
  progress?: (percent: number) => void,
  options: TypesetOptions = {},
): Promise<Uint8Array[]> {
  return new Promise<Uint8Array[]>((resolve, reject) => {
    if (signal?.aborted) {
      reject(exportCancelled());
      return;
    }
    const worker = (options.start ?? startPdfWorker)();
    const parts: Uint8Array[] = [];
    const rows = plan.rows();
    let ended = false;
    let finished = false;
    const cleanup = () => {
      finished = true;
      worker.onmessage = null;
      worker.onerror = null;
      worker.onmessageerror = null;
      worker.terminate();
      signal?.removeEventListener("abort", onAbort);
    };
    const fail = (error: unknown) => {
      if (finished) return;
      cleanup();
      parts.length = 0;
      reject(error instanceof Error || error instanceof DOMException ? error : new Error(String(error)));
    };
    const onAbort = () => fail(exportCancelled());
    signal?.addEventListener("abort", onAbort);
    const post = (request: PdfWorkerRequest) => worker.postMessage(request);
    // The next slice of rows, or the end once they are all sent.
    const sendSlice = () => {
      if (ended || finished) return;
      const slice: PdfRecord[] = [];
      for (let r = rows.next(); !r.done; r = rows.next()) {
        slice.push(r.value);
        if (slice.length === RECORDS_PER_MESSAGE) break;
      }
      if (slice.length > 0) post({ type: "records", records: slice });
      else {
        ended = true;
        post({ type: "end" });
      }
    };
    worker.onerror = (event) => {
      event.preventDefault?.();
      fail(new Error(event.message ? event.message : "PDF worker failed"));
    };
    worker.onmessageerror = () => fail(new Error("PDF worker returned invalid data"));
    worker.onmessage = (event) => {
      if (finished) return;
      const data: unknown = event.data;
      if (!isWorkerMessage(data)) {
        fail(new Error("PDF worker returned invalid data"));
        return;
      }
      try {
        if (data.type === "progress") progress?.(data.percent);
        else if (data.type === "part") parts.push(data.bytes);
        else if (data.type === "more") sendSlice();
        else if (data.type === "error") fail(new Error(data.message));
        else {
          cleanup();
          resolve(parts);
        }
      } catch (e) {
        fail(e);
      }
    };
    try {
      post({ type: "begin", header: plan.header, partBytes: options.partBytes });
      for (let k = 0; k < SLICES_IN_FLIGHT && !ended; k++) sendSlice();
    } catch (e) {
      fail(e);
    }
  });
}
