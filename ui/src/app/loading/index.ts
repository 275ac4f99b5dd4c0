// Loading logs into the capture: the flows, the loaded source's record and
// the watch that reloads a file changed on disk.

export { LoadFlows, fileNameOf, malformedLinesAlert, PCAPNG_PROGRESS_EVENT } from "./loadFlows";
export type { LoadEnvironment, LoadOptions, PcapngResult, TranslateFn } from "./loadFlows";
export { LoadStateStore, initialLoadState } from "./loadState";
export type { LoadState } from "./loadState";
export { FileChangePoller, fileVersionKey, POLL_INTERVAL_MS, RETRY_MS, SETTLE_MS } from "./poller";
export type { FileChangePollerConfig } from "./poller";
export { exampleLog, EXAMPLE_LOG_NAME } from "./exampleLog";
export { loadingTexts, readerTextKeys } from "./texts";
