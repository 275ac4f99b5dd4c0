// The busload estimate: bus bits per frame and the nominal bit rate they are
// measured against.

import { type ConnectionStatus } from "../host";

/** Inputs of the busload reference besides the status record. */
export interface BusloadInputs {
  socketcanBitrate: number;
  j2534BaudRate: number;
  j2534Protocol: "can" | "kline";
}

/** A logger found by mDNS (the fields the connection reads). */
export interface ConnectedService {
  instanceName?: string;
  host?: string;
  port?: number;
  properties?: Record<string, string>;
}

/** Estimated bus bits of one frame: 55 (11-bit) or 80 (29-bit) plus 10 per data byte up to 8. */
export function busBits(extended: boolean, dataLength: number): number {
  return (extended ? 80 : 55) + 10 * Math.min(dataLength, 8);
}

/** `busBits` of a frame record. */
export function frameBusBits(frame: { extended?: boolean; dlc: number }): number {
  return busBits(frame.extended === true, frame.dlc);
}

/** The nominal bit rate the busload refers to; 0 when unknown. */
export function busloadReference(
  status: Pick<ConnectionStatus, "active" | "connection_type">,
  inputs: BusloadInputs,
  connectedService: ConnectedService | null,
): number {
  if (!status.active) return 0;
  switch (status.connection_type) {
    case "socketcan":
      return inputs.socketcanBitrate;
    case "j2534":
      return inputs.j2534Protocol === "kline" ? 0 : inputs.j2534BaudRate;
    case "tcp": {
      const text = connectedService?.properties?.bitrate;
      if (text === undefined) return 0;
      const n = parseInt(text, 10);
      return Number.isFinite(n) && n > 0 ? n : 0;
    }
    default:
      return 0;
  }
}

/** Percent 0-100 of `bits` seen in `elapsedSeconds` at `referenceBps`; null when either is unknown. */
export function busloadPercent(bits: number, elapsedSeconds: number, referenceBps: number): number | null {
  return referenceBps > 0 && elapsedSeconds > 0 ? Math.min(100, (bits / elapsedSeconds / referenceBps) * 100) : null;
}
