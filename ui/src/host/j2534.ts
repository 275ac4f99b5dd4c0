// The native pass-thru module: adapter list, bridge check, connect with its
// progress events, frame sending and disconnect, as typed functions.

import { invokeCommand } from "./ipc";

/** One adapter of the device list: a J2534 library or a gs_usb adapter. */
export interface J2534DeviceInfo {
  name: string;
  vendor: string;
  dllPath: string;
  canIso15765?: boolean;
  canIso11898?: boolean;
  compatible: boolean;
  supportsCan?: boolean;
  supportsCanFd?: boolean;
  supportsListenOnly?: boolean;
  supportsKline?: boolean;
  supportsTermination?: boolean;
  bitness?: number | null;
  available: boolean;
  unavailableReason?: string | null;
  apiVersion?: string | null;
  supportedProtocols?: string[];
  baudRates?: number[];
  initModes?: string[];
  /** "can" or "kline" when the adapter has one kind of channel only. */
  channelKind?: string;
}

/** The connect request; optional keys are left out when they do not apply. */
export interface J2534Config {
  deviceName: string;
  baudRate: number;
  canMode?: "classic" | "fd";
  dataBaudRate?: number;
  termination?: boolean;
  channel: number;
  protocol: "can" | "kline";
  accessMode: "normal" | "listen_only";
  dllPath: string;
  klineKeepalive?: boolean;
}

/** One start-up step of a pass-thru connection. */
export interface J2534Progress {
  step: string;
  status: string;
  message?: string | null;
}

/** A frame to put on the bus of the active connection. */
export interface SentFrame {
  id: number;
  data: number[];
  extended: boolean;
  isFd: boolean;
}

export const J2534_EVENTS = {
  /** A `J2534Progress` step of the running connect. */
  progress: "j2534-progress",
} as const;

export function enumerateJ2534Devices(): Promise<J2534DeviceInfo[]> {
  return invokeCommand<J2534DeviceInfo[]>("j2534_enumerate_devices");
}

/** Resolves when the bridge programs are installed; fails with "ERR_PASSRELAY_NOT_FOUND" otherwise. */
export async function checkJ2534Bridge(): Promise<void> {
  await invokeCommand("j2534_check_bridge");
}

/** Starts the connection; its steps arrive as `j2534-progress` events. */
export async function connectJ2534(config: J2534Config): Promise<void> {
  await invokeCommand("j2534_connect", { config });
}

export async function disconnectJ2534(): Promise<void> {
  await invokeCommand("j2534_disconnect");
}

/** Sends one frame on the active connection: resolves once the adapter took it, rejects with why it did not. */
export async function sendCanFrame(frame: SentFrame): Promise<void> {
  await invokeCommand("send_can_frame", { ...frame });
}
