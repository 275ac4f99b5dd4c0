// The capture: the core that takes in live frames and loaded files, the intake
// of live frames and its queue, the live statistics, the frame store in typed
// columns (with the worker that maps its next chunk), the filtered views, the
// search, the ECU list with its background counter, the re-decoding of stored
// frames and the scheduler they share.

export { CaptureCore } from "./captureCore";
export type { CaptureContent, CaptureOptions } from "./captureCore";
export { LiveStatistics, LIVE_TICK_MS } from "./counters";
export type { LiveCounters } from "./counters";
export { Intake, FrameQueue, DRAIN_FALLBACK_MS, qualityTestTargetId, recordIntakeTimes, intakeTimes } from "./intake";
export type { CaptureInputs, IntakeTimes } from "./intake";
export {
  FrameStore,
  FrameList,
  IndexList,
  FilteredFrameView,
  FilteredMessageView,
  SearchMatchList,
  sortMatchesSliced,
  FRAME_CHUNK,
  FRAME_CHUNK_BITS,
  MATCH_FRAME,
  MATCH_ISOTP,
  CHUNK_ROW_BYTES,
} from "./frameStore";
export type { FilteredFrameEntry, FilteredMessageEntry, ChunkBuffers, ChunkSource } from "./frameStore";
export { ChunkSupply, createChunkWorker } from "./chunkSupply";
export type { ChunkWorkerLike, ChunkRequest } from "./chunkSupply";
export {
  FilteredViews,
  FILTER_SLICE,
  frameRowPasses,
  filterFrames,
  countFramesPassing,
  frameListSnapshot,
  filterMessages,
  filterFramesSliced,
  filterMessagesSliced,
} from "./filterViews";
export type { RelevanceTest } from "./filterViews";
export {
  SearchController,
  SEARCH_SLICE,
  SEARCH_SLICE_THRESHOLD,
  SEARCH_DEBOUNCE_MS,
  searchesFrames,
  searchesMessages,
  collectFrameMatches,
  collectMessageMatches,
  searchSliced,
  findSearchMatches,
} from "./search";
export type { SearchContext, SearchState, SearchInputs, SubmitResult } from "./search";
export {
  EcuCounter,
  createEcuCountWorker,
  ECU_IDLE_SLICE_ITEMS,
  ECU_IDLE_MIN_REMAINING_MS,
  ECU_RECOUNT_DELAY_MS,
  ECU_LIVE_MIN_PERIOD_MS,
  ECU_LIVE_MIN_WAIT_MS,
} from "./ecuCount";
export type { EcuWorkerLike, EcuScheduleInputs } from "./ecuCount";
export { RedecodeController, REDECODE_SLICE, REDECODE_OVERLAY_PAUSE_MS, formatSystemCount } from "./redecode";
export type { LoadingOverlay, RedecodeInputs, RedecodeTarget } from "./redecode";
export { browserScheduler, SliceRun, FALLBACK_IDLE_BUDGET_MS } from "./scheduler";
export type { Scheduler, IdleDeadlineLike } from "./scheduler";
export { captureTexts } from "./texts";
