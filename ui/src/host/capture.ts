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
} as const;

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
