// The layout worker (`pdf-export.worker`): takes one record set (its rows in
// slices, then the rest), loads the report's fonts and logo from the page's
// own assets, typesets the report and answers with progress and the finished
// bytes (their buffer transferred).

import { buildPdfReport, type ReportAssets } from "./pdfLayout";
import { PdfRecordSetReceiver, type PdfWorkerMessage, type PdfWorkerRequest } from "./pdfModel";
import { loadReportAssets } from "./pdfAssets";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<PdfWorkerRequest>) => void) | null;
  postMessage(message: PdfWorkerMessage, transfer?: Transferable[]): void;
};

const receiver = new PdfRecordSetReceiver();

scope.onmessage = (event) => {
  const set = receiver.take(event.data);
  if (!set) return;
  void (async () => {
    try {
      const assets: ReportAssets = await loadReportAssets();
      const bytes = buildPdfReport(set, assets, (percent) => scope.postMessage({ type: "progress", percent }));
      scope.postMessage({ type: "done", bytes }, [bytes.buffer]);
    } catch (e) {
      scope.postMessage({ type: "error", message: e instanceof Error ? e.message : String(e) });
    }
  })();
};
