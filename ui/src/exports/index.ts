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
