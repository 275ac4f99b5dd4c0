export { ResponseTimingCollector, answers, timingSubKey, timingStatistics, isFunctionalRequestId } from "./responseTiming";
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
} from "./saves";
export type { SaveDeps, TransferNameSource, QualityTestFormat } from "./saves";
export { exportTexts } from "./texts";
