// The link quality test's frames, analysis and exports.

export {
  analyzeQualityTest,
  formatTestDuration,
  groupBurstLosses,
  isQualityTestPayload,
  nearestRankPercentile,
  parseQualityTestFrame,
  parseTargetArbId,
  qualityTestCsv,
  qualityTestJson,
  qualityTestStatus,
} from "./qualityTest";
export type {
  BurstLoss,
  JitterStats,
  LatencyStats,
  QualityTestPacket,
  QualityTestResult,
  QualityTestStatus,
} from "./qualityTest";
