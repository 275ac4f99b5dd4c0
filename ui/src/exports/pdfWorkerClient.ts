// The window's end of the layout worker: one worker per export, started with
// the record set and ended after its final message or on cancellation.

import {
  exportCancelled,
  yieldToEventLoop,
  type PdfRecordSet,
  type PdfWorkerMessage,
  type PdfWorkerRequest,
} from "./pdfModel";

/** Rows per message to the worker: one post of 100,000 rows held the window for about 0.4 s. */
export const RECORDS_PER_MESSAGE = 2_000;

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
    case "done":
      return m.bytes instanceof Uint8Array;
    case "error":
      return typeof m.message === "string";
    default:
      return false;
  }
}

/** Typesets `set` in a worker; resolves to the PDF file's bytes. */
export function runPdfWorker(
  set: PdfRecordSet,
  signal?: AbortSignal,
  progress?: (percent: number) => void,
  start: () => PdfWorkerLike = startPdfWorker,
): Promise<Uint8Array> {
  return new Promise<Uint8Array>((resolve, reject) => {
    if (signal?.aborted) {
      reject(exportCancelled());
      return;
    }
    const worker = start();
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
      reject(error instanceof Error || error instanceof DOMException ? error : new Error(String(error)));
    };
    const onAbort = () => fail(exportCancelled());
    signal?.addEventListener("abort", onAbort);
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
      if (data.type === "progress") progress?.(data.percent);
      else if (data.type === "error") fail(new Error(data.message));
      else {
        cleanup();
        resolve(data.bytes);
      }
    };
    const post = (request: PdfWorkerRequest) => worker.postMessage(request);
    // The rows go over in slices with a yield between them, so the window
    // keeps drawing while a large set is copied; an abort stops the slices.
    void (async () => {
      try {
        for (let at = 0; at < set.records.length; at += RECORDS_PER_MESSAGE) {
          post({ type: "records", records: set.records.slice(at, at + RECORDS_PER_MESSAGE) });
          await yieldToEventLoop();
          if (finished) return;
        }
        post({ type: "typeset", set: { ...set, records: [] } });
      } catch (e) {
        fail(e);
      }
    })();
  });
}
