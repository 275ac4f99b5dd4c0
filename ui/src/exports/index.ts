export {
  ResponseTimingCollector,
  answers,
  timingSubKey,
  timingStatistics,
  isFunctionalRequestId,
} from "./responseTiming";
export type {
  ResponseTiming,
  TimingStatistics,
  EcuTimingStatistics,
  TimingBasis,
  PendingTimingRequest,
  TimingSample,
  TimingFrame,
  TimingFrames,
} from "./responseTiming";
export {
  saveCl1000Log,
  saveTransferData,
  saveQualityTestFile,
  saveQualityTestCsv,
  saveQualityTestJson,
  qualityTestFileName,
  cl1000LogFileName,
  transferFileName,
  fileTimestamp,
  cleanFileNamePart,
  defaultSaveDeps,
  saveTextFile,
} from "./saves";
export type { SaveDeps, TransferNameSource, QualityTestFormat } from "./saves";
export {
  exportFriendlyLog,
  buildFriendlyLog,
  chooseTransportMode,
  classifyFriendlyEvent,
  foldFriendlyEvents,
  summarizeFriendlyEvents,
  renderFriendlyLogMarkdown,
  friendlyLogFileName,
} from "./friendlyLog";
export type {
  FriendlyLog,
  FriendlyEvent,
  FriendlyEventKind,
  FriendlyCandidate,
  FriendlyCandidateMode,
  FriendlyTransportMode,
  FriendlyProtocol,
  FriendlyDetectedProtocol,
  FriendlySummaryItem,
  FriendlyLogInput,
  FriendlyLogSource,
  TransportChoice,
} from "./friendlyLog";
export { exportTexts } from "./texts";
export { pdfTexts } from "./pdfTexts";
export type { PdfReportCopy } from "./pdfTexts";
export { takePdfSnapshot, buildPdfRecordSet, preparePdfExport, describePdfFilters, pdfFileName } from "./pdfModel";
export type {
  PdfExportSource,
  PdfExportPlan,
  PdfFrames,
  PdfRecordSet,
  PdfRecord,
  PdfWorkerMessage,
  PdfView,
  PdfScope,
} from "./pdfModel";
export { exportLimits, setExportLimits, writeFileParts, writeTextParts, PDF_ROW_LIMIT } from "./exportLimits";
export type { ExportLimits } from "./exportLimits";
export { runPdfWorker } from "./pdfWorkerClient";
export { PdfExportDialog } from "./pdfExportDialog";
