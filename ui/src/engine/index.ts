// Public surface of the analysis engine. Other folders import from here only.

// --- transport reassembly ---------------------------------------------------
export type {
  CanFrame,
  DecoderFrame,
  Direction,
  TransportProtocol,
  MessageKind,
  PairingType,
  AddressingMode,
  Tp20Meta,
  Tp20MetaKind,
  TpKind,
  J1939ViaTransport,
  J1939Meta,
  TransportMessage,
} from "./transport/types";
export { RowOffsets } from "./transport/rowOffsets";
export { FrameRows, isRequestSid, isResponseSid, isResponsePendingNrc } from "./transport/types";
export {
  IsoTpDecoder,
  getRequestSid,
  addressDirection,
  detectDirectionFromData,
  resolveDirection,
  inferRxId,
  couldAnswer,
} from "./transport/isotp";
export type { IsoTpPendingMessage, PendingRequest } from "./transport/isotp";
export { Tp20Decoder, looksLikeTp20, isTp20FixedId, tp20IdFromBytes, tp20FixedIdOf, isTp20Ack } from "./transport/tp20";
export type {
  Tp20Role,
  Tp20ChannelRequest,
  Tp20Channel,
  Tp20PendingMessage,
  Tp20PendingRequest,
} from "./transport/tp20";
export {
  KLineTpDecoder,
  parseKLineHeader,
  kLineHeaderLayout,
  frameDataLength,
  isCanFrame,
  isMultiFrameSid,
} from "./transport/kline";
export type {
  KLineHeader,
  KLineHeaderType,
  KLineHeaderLayout,
  KLinePendingMessage,
  KLinePendingMode,
} from "./transport/kline";
export {
  CcpXcpDecoder,
  ccpCommandNames,
  ccpErrorNames,
  xcpCommandNames,
  xcpLevel1CommandNames,
  xcpErrorNames,
  xcpCommandName,
  xcpCommandHeaderLength,
} from "./transport/ccpxcp";
export type { CalibrationProtocol, CcpPendingCommand, XcpPendingCommand } from "./transport/ccpxcp";
export {
  J1939TpDecoder,
  parseJ1939Id,
  buildJ1939Id,
  readUint24Le,
  j1939TransferKey,
  J1939_REQUEST_PGN,
  J1939_TP_CM_PGN,
  J1939_TP_DT_PGN,
  J1939_TRANSFER_IDLE_US,
  RTS,
  CTS,
  EOM_ACK,
  BAM,
  ABORT,
} from "./transport/j1939";
export type { J1939Id, J1939Transfer } from "./transport/j1939";
export { TransportDecoderManager } from "./transport/manager";
// --- end transport reassembly -----------------------------------------------

// --- hints, J1939 catalogue and protocol plug-ins ------------------------------
export type { FileAccess } from "./files";
export type { Hint, HintContext, HintDetail, HintType } from "./bytes";
export { hexBytes, isMostlyPrintable, printableText, readUnsignedBE } from "./bytes";
export {
  computeHint,
  hintContextOf,
  messageHint,
  isKnownService,
  isKwpTransport,
  classifyHintType,
  ccpHint,
  xcpHint,
  j1939Hint,
  tp20ControlHint,
  tp20TimingText,
  tpCmControlName,
  pgnText,
  didText,
  kwpIdentifierText,
  obdModeNames,
  obdMode01PidNames,
  obdMode09PidNames,
  udsServiceNames,
  kwpServiceNames,
  kwpIdentificationNames,
  nrcNames,
  udsSessionNames,
  udsResetNames,
  udsCommControlNames,
  udsDynamicDefineNames,
  udsRoutineControlNames,
  udsDtcSettingNames,
  udsDtcReportTypeNames,
  didNames,
} from "./hints";
export type { Tp20TimingParameter } from "./hints";
export type {
  J1939Catalog,
  J1939CatalogLoadResult,
  J1939FieldDef,
  J1939FieldType,
  J1939PgnEntry,
  J1939TextLayout,
} from "./j1939";
export {
  builtinJ1939Catalog,
  convertJ1939Db,
  mergeIntoCatalog,
  getJ1939Catalog,
  j1939CatalogRevision,
  loadJ1939Catalog,
  logJ1939CatalogLoad,
  resetJ1939Catalog,
  pgnCatalogText,
  sourceAddressName,
  decodeJ1939Field,
  decodeJ1939Fields,
  decodeJ1939Name,
  decodeJ1939Text,
  formatScaledValue,
  isErrorIndicator,
  DashboardState,
  buildDashboardModel,
  buildSparkline,
  formatDashboardValue,
  unitStyle,
  SPARKLINE_HEIGHT,
  SPARKLINE_WIDTH,
} from "./j1939";
export type { DashboardField, DashboardGroup, DashboardModel, DashboardSample, Sparkline, UnitStyle } from "./j1939";

// --- link quality test ------------------------------------------------------
export {
  analyzeQualityTest,
  formatTestDuration,
  isQualityTestPayload,
  parseQualityTestFrame,
  parseTargetArbId,
  qualityTestCsv,
  qualityTestJson,
  qualityTestStatus,
} from "./qualityTest";
export type { BurstLoss, QualityTestPacket, QualityTestResult, QualityTestStatus } from "./qualityTest";
export type {
  ProtocolPlugin,
  RegisteredPlugin,
  PluginService,
  PluginSubfunction,
  PluginPrefix,
  PluginField,
  PluginFieldFormat,
  PluginNegativeResponseCode,
  PluginLoadFailure,
  PluginLoadResult,
  PluginHintResult,
  PluginFieldValue,
  PluginMenuEntry,
  PluginSelection,
} from "./plugins";
export {
  loadPlugins,
  logPluginLoad,
  writeExamplePlugin,
  ensurePluginFolder,
  examplePluginText,
  readPluginFiles,
  parsePlugin,
  registerPlugin,
  listPlugins,
  findPlugin,
  clearPluginRegistry,
  pluginHint,
  decodeCarrier,
  decodePrefixed,
  prefixMatches,
  formatPluginField,
  pluginConversations,
  rememberPluginConversation,
  lookupPluginConversation,
  forgetPluginConversation,
  clearPluginConversations,
  pluginMenuEntries,
  pluginSelectionForMenuItem,
  PLUGIN_FOLDER,
  EXAMPLE_PLUGIN_FILE,
  INVALID_PLUGIN_ERROR,
} from "./plugins";
// --- end hints, J1939 catalogue and protocol plug-ins --------------------------

// --- smart capture, filters, search and ECU counting --------------------------
export type {
  SmartCaptureState,
  SmartCaptureRelevanceState,
  SmartCapturePair,
  SidPairStats,
  CcpStep,
  CcpPendingRequest,
  CcpRequestStream,
  CcpPairValidation,
  XcpPendingRequest,
  XcpPairValidation,
  SmartCaptureAvailability,
  TransferSession,
  TransferDataResult,
} from "./smartCapture";
export {
  SMART_CAPTURE_WINDOW_US,
  createSmartCaptureState,
  smartCaptureState,
  calibrationConfirmationCount,
  conversationPairKey,
  conversationPair,
  smartCaptureServiceId,
  recordSmartCaptureMessage,
  resetSmartCapture,
  rebuildSmartCapture,
  isCanonicalDiagnosticRequest,
  isSmartCaptureRelevant,
  snapshotSmartCapture,
  smartCaptureAvailability,
  isSmartCaptureActive,
  transferService,
  isTransferDataMessage,
  isTransferRequestMessage,
  isTransferExitMessage,
  transferDataHeaderLength,
  isSameConversation,
  transferRequestFields,
  findTransferSession,
  assembleTransferPayload,
  extractTransferData,
} from "./smartCapture";
export type { FilterState, FilterFields, SearchMode, SearchPattern, SearchMatch } from "./filters";
export {
  defaultFilterState,
  editFilter,
  formatIdHex,
  idPatternMatches,
  IdFilterMatcher,
  idFilterMatcher,
  recordingIdFilterPasses,
  PreparedFilter,
  prepareFilter,
  isFrameFilterNeutral,
  isTp20ConnectionCheck,
  isKlineKeepalive,
  frameMatchesFilter,
  messageMatchesFilter,
  buildSearchPattern,
  isSearchTextAcceptable,
  payloadContainsRange,
  payloadContains,
} from "./filters";
export type { EcuCount, EcuCountRequest, EcuCountFramesRequest, EcuCountIsotpRequest, EcuCountReply } from "./ecuCount";
export {
  sortEcuCounts,
  countIds,
  countEndpoints,
  EcuCountAccumulator,
  EcuTally,
  ECU_EXTENDED_LIMIT,
  ECU_STANDARD_IDS,
} from "./ecuCount";
// --- end smart capture, filters, search and ECU counting ----------------------
