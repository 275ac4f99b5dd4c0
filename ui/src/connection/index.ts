// The live connection as the interface sees it: status record, bus health,
// busload estimate.

export { ConnectionMonitor, BUS_HEALTH_POLL_MS, initialStatus } from "./status";
export type { StatusRecord, IntervalTimers, ConnectionMonitorEvents } from "./status";
export { busBits, frameBusBits, busloadReference, busloadPercent } from "./busload";
export type { BusloadInputs, ConnectedService } from "./busload";
export type { ConnectionType, ConnectionStatus, BusHealth } from "../host";
