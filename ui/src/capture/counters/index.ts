// The live statistics: frame and bit counts, frame rate and busload.

export { LiveStatistics, LIVE_TICK_MS } from "./liveStatistics";
export type { LiveCounters } from "./liveStatistics";
