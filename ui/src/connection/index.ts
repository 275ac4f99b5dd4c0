// The live connection as the interface sees it: status record, bus health,
// busload estimate.

export { ConnectionMonitor, BUS_HEALTH_POLL_MS, initialStatus } from "./status";
export type { StatusRecord, IntervalTimers, ConnectionMonitorEvents } from "./status";
export { busBits, frameBusBits, busloadReference, busloadPercent, busloadDataPhaseScale } from "./busload";
export { isValidHost, isValidPort, parseIntField, hostFieldText, isIpv4Shaped } from "./hosts";
export {
  sortServices,
  servicesEqual,
  serviceAddress,
  serviceDisplayName,
  displayAddresses,
  displayProperties,
  connectChoice,
  LOGGER_SERVICE_TYPE,
} from "./services";
export type { ConnectChoice } from "./services";
export { classifyBusHealth, classifyReception, CONTROLLER_STATES, HEALTH_COUNTER_KEYS } from "./health";
export type { HealthSummary, ReceptionSummary, Severity, ControllerState, HealthCounterKey } from "./health";
export {
  canBitratePresets,
  bitrateLabel,
  defaultDataBitrate,
  SOCKETCAN_BITRATES,
  SOCKETCAN_DATA_BITRATES,
} from "./bitrates";
export type { BitratePreset } from "./bitrates";
export { mapConnectError } from "./errors";
export {
  bannerFor,
  retryRemaining,
  reconnectProgress,
  ReconnectCountdown,
  emptyBanner,
  RESTORED_LINE_MS,
  COUNTDOWN_TICK_MS,
} from "./reconnect";
export type { BannerState, BannerTone } from "./reconnect";
export { connectionTexts } from "./texts";
export type { BusloadInputs, ConnectedService } from "./busload";
export type { ConnectionType, ConnectionStatus, BusHealth, DiscoveredService, ReconnectStatus } from "../host";
export { endLiveSource, LIVE_STOPS } from "./endLive";
export {
  supportsCan,
  supportsCanFd,
  supportsKline,
  fdCapable,
  inferChannelKind,
  defaultKlineBaud,
  RECENT_ADAPTERS_KEY,
  normalizeRecentIds,
  pushRecentId,
  adapterCard,
  splitRecentAdapters,
  protocolBadgeKind,
  apiBadgeText,
  reconcileOptions,
  protocolChange,
  effectiveAccessMode,
  buildJ2534Config,
  canConnectPassThru,
  reselectDevice,
  mapJ2534Error,
  mergeProgress,
  summarizeProgress,
  PROGRESS_ROWS,
} from "./passThru";
export type {
  AdapterCard,
  ProtocolBadgeKind,
  PassThruOptions,
  ProgressStep,
  ProgressSummary,
  DeviceCaps,
} from "./passThru";
