// The layout worker (`pdf-export.worker`): takes one record set, loads the
// report's fonts and logo from the page's own assets, typesets the report and
// answers with progress and the finished bytes (their buffer transferred).

import { buildPdfReport, type ReportAssets } from "./pdfLayout";
import type { PdfRecordSet, PdfWorkerMessage } from "./pdfModel";
import { loadReportAssets } from "./pdfAssets";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<PdfRecordSet>) => void) | null;
  postMessage(message: PdfWorkerMessage, transfer?: Transferable[]): void;
};

scope.onmessage = (event) => {
  void (async () => {
    try {
      const assets: ReportAssets = await loadReportAssets();
      const bytes = buildPdfReport(event.data, assets, (percent) => scope.postMessage({ type: "progress", percent }));
      scope.postMessage({ type: "done", bytes }, [bytes.buffer]);
    } catch (e) {
      scope.postMessage({ type: "error", message: e instanceof Error ? e.message : String(e) });
    }
  })();
};
