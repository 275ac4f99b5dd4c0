// Public surface of the log readers and writers. Other folders import from here only.

// --- text log formats -------------------------------------------------------
export type {
  CanFrame,
  FrameStats,
  TopId,
  LogMetadata,
  LogType,
  ParseResult,
  ProgressCallback,
  LineVisitor,
  ReadOptions,
} from "./textLog";
export {
  LINES_PER_CHUNK,
  MAX_WARNING_LINES,
  MalformedLines,
  FrameOutput,
  yieldToEventLoop,
  walkLinesChunked,
  countLines,
  firstLines,
  parseHexValue,
  parseDecimalValue,
} from "./textLog";
export { FrameColumns, frameFlags, FRAME_EXTENDED, FRAME_FD, FRAME_BRS, FRAME_ESI, FRAME_KLINE } from "./frameColumns";
export type { RowColumns } from "./frameColumns";
export { decodeLogText, detectLogBytes, detectLogFormat } from "./detect";
export type { TextLogFormat } from "./detect";
export {
  parseCl1000Line,
  readCl1000Log,
  readCl1000Metadata,
  writeCl1000Log,
  cl1000LogPieces,
  cl1000HeaderLines,
  formatCl1000Time,
  formatBitRate,
  CL1000_COLUMN_LINE,
} from "./cl1000";
export type { Cl1000Line, Cl1000Frames } from "./cl1000";
export { isCandumpLog, readCandumpLog } from "./candump";
export { isCanCsv, readCanCsv, cleanCsvLine, parseHexDataField, parseSemicolonCsvLine } from "./csv";
export type { HexDataField } from "./csv";
export { isColumnarCanCsv, readColumnarCanCsv, mapColumnarHeader } from "./columnar";
export type { ColumnarLayout } from "./columnar";
export { detectVin, vinFromResponse, extractVin } from "./vin";
export { computeFrameStats, TOP_ID_COUNT } from "./stats";
export { formatDuration, formatPlausibleTime, EARLIEST_PLAUSIBLE_US } from "./format";
// --- end text log formats ---------------------------------------------------

// --- Vorlix logs ------------------------------------------------------------
export {
  isVorlixLog,
  readVorlixLog,
  findArbitration,
  ArbitrationIndex,
  parseVorlixTime,
  parseAdapterCommand,
  arbitrationFromCommand,
  matchesReply,
  isPhysical,
  ARBITRATION_LOOKAHEAD_US,
  PAIRING_WINDOW_US,
} from "./vorlix";
export type { AdapterCommand, ArbitrationRecord, RawLogMessage, PendingRequest, VorlixLogResult } from "./vorlix";
// --- end Vorlix logs --------------------------------------------------------

// --- loading a file ---------------------------------------------------------
export {
  loadLog,
  loadLogBytes,
  loadLogText,
  isPcapngFileName,
  LogRefusedError,
  MAX_LOG_BYTES,
  megabytes,
  bytesStream,
  analysisMessages,
} from "./load";
export type {
  AnalysisMessage,
  CapturePart,
  FileStream,
  LinkTypeCount,
  LogRefusal,
  LoadedLog,
  LoadLogHooks,
  FrameLog,
  MessageLog,
  PcapngCapture,
} from "./load";
