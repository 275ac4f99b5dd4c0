// The native capture module: its commands and events, as typed functions and
// the records they carry.

import { invokeCommand } from "./ipc";

export type ConnectionType = "tcp" | "socketcan" | "j2534";

/** The native side's connection status record. */
export interface ConnectionStatus {
  active: boolean;
  connected: boolean;
  host: string;
  port: number;
  frames_received: number;
  bytes_received: number;
  connection_type: ConnectionType;
}

/** The record of the bus-health command; kept as received. */
export type BusHealth = Record<string, unknown>;

/** Events of the capture module. */
export const CAPTURE_EVENTS = {
  /** A batch of frames: a list of frame records, or the packed form (see packedFrames in capture). */
  frameBatch: "can-frame-batch",
  /** One frame record. */
  frame: "can-frame",
  /** A `ConnectionStatus` record. */
  connectionStatus: "connection-status",
  /** The full list of discovered loggers (`DiscoveredService[]`). */
  servicesChanged: "mdns-services-changed",
  /** A `ReconnectStatus` of the TCP logger connection. */
  reconnectStatus: "tcp-reconnect-status",
} as const;

/** A logger found by mDNS. */
export interface DiscoveredService {
  instanceName: string;
  host: string;
  port: number;
  addresses: string[];
  properties: Record<string, string>;
}

/** A step of the TCP connection's reconnect loop. */
export interface ReconnectStatus {
  state: "scheduled" | "failed" | "restored" | string;
  attempt: number;
  delayMs?: number | null;
  error?: string | null;
}

/** The configured settings of a SocketCAN interface; every key may be missing. */
export interface SocketCanInterfaceInfo {
  bitrate?: unknown;
  fd_enabled?: unknown;
  listen_only?: unknown;
  data_bitrate?: unknown;
}

export interface SocketCanConnectRequest {
  interfaceName: string;
  bitrate: number;
  canMode: "classic" | "fd";
  accessMode: "normal" | "listen_only";
  /** Sent only in "fd". */
  dataBitrate?: number;
}

/** Connects to a network logger. */
export function connect(host: string, port: number): Promise<void> {
  return invokeCommand<void>("connect", { host, port });
}

export function connectSocketcan(request: SocketCanConnectRequest): Promise<void> {
  return invokeCommand<void>("connect_socketcan", { ...request });
}

export function listSocketcanInterfaces(): Promise<string[]> {
  return invokeCommand<string[]>("list_socketcan_interfaces");
}

export function getSocketcanInterfaceInfo(interfaceName: string): Promise<SocketCanInterfaceInfo> {
  return invokeCommand<SocketCanInterfaceInfo>("get_socketcan_interface_info", { interfaceName });
}

export function startMdnsDiscovery(): Promise<void> {
  return invokeCommand<void>("start_mdns_discovery");
}

export function stopMdnsDiscovery(): Promise<void> {
  return invokeCommand<void>("stop_mdns_discovery");
}

export function getDiscoveredServices(): Promise<DiscoveredService[]> {
  return invokeCommand<DiscoveredService[]>("get_discovered_services");
}

/** The current connection status. */
export function getStatus(): Promise<ConnectionStatus> {
  return invokeCommand<ConnectionStatus>("get_status");
}

/** The bus-health record of the live connection. */
export function getCanBusHealth(): Promise<BusHealth> {
  return invokeCommand<BusHealth>("get_can_bus_health");
}

/** Ends the logger connection (and a pending reconnect); the native flags become inactive. */
export async function disconnect(): Promise<void> {
  await invokeCommand("disconnect");
}
