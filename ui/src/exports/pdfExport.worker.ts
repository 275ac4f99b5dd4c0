// The layout worker (`pdf-export.worker`): takes one report (its header, then
// its rows in slices, then the end), loads the report's fonts and logo from
// the page's own assets, typesets the rows as they come and sends the file's
// bytes back in parts (their buffers transferred), asking for the next slice
// each time it has laid out one.

import { loadReportAssets } from "./pdfAssets";
import { PdfReportTypesetter } from "./pdfLayout";
import type { PdfRecord, PdfWorkerMessage, PdfWorkerRequest } from "./pdfModel";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<PdfWorkerRequest>) => void) | null;
  postMessage(message: PdfWorkerMessage, transfer?: Transferable[]): void;
};

let typesetter: Promise<PdfReportTypesetter> | null = null;
// Requests are handled one after the other, each once the one before is done.
let queue: Promise<void> = Promise.resolve();
let failed = false;

const post = (message: PdfWorkerMessage, transfer?: Transferable[]) => scope.postMessage(message, transfer);

function handle(request: PdfWorkerRequest): Promise<void> | void {
  if (request.type === "begin") {
    const { header, partBytes } = request;
    typesetter = loadReportAssets().then(
      (assets) =>
        new PdfReportTypesetter(header, assets, (bytes) => post({ type: "part", bytes }, [bytes.buffer]), {
          partBytes,
          progress: (percent) => post({ type: "progress", percent }),
        }),
    );
    return typesetter.then(() => undefined);
  }
  if (!typesetter) throw new Error("PDF worker got rows before the report's header");
  if (request.type === "records") {
    const rows: PdfRecord[] = request.records;
    return typesetter.then((t) => {
      t.add(rows);
      post({ type: "more" });
    });
  }
  return typesetter.then((t) => {
    t.finish();
    post({ type: "done" });
  });
}

scope.onmessage = (event) => {
  const request = event.data;
  queue = queue.then(async () => {
    if (failed) return;
    try {
      await handle(request);
    } catch (e) {
      failed = true;
      post({ type: "error", message: e instanceof Error ? e.message : String(e) });
    }
  });
};
