// The busload estimate: bus bits per frame and the nominal bit rate they are
// measured against.

import { type ConnectionStatus } from "../host";

/** Inputs of the busload reference besides the status record. */
export interface BusloadInputs {
  socketcanBitrate: number;
  j2534BaudRate: number;
  j2534Protocol: "can" | "kline";
  /** CAN FD data-phase rates, used while the source runs in "fd". */
  socketcanMode?: "classic" | "fd";
  socketcanDataBitrate?: number;
  j2534CanMode?: "classic" | "fd";
  j2534DataBaudRate?: number;
}

/** A logger found by mDNS (the fields the connection reads). */
export interface ConnectedService {
  instanceName?: string;
  host?: string;
  port?: number;
  properties?: Record<string, string>;
}

/**
 * Estimated bus bits of one frame, in bit times of the nominal rate: 55
 * (11-bit) or 80 (29-bit) for the arbitration and framing, plus 10 per data
 * byte. A classic frame carries at most 8 bytes; a CAN FD frame carries all
 * of its bytes, and when it switched bit rate its data phase takes
 * `dataPhaseScale` (nominal ÷ data rate) nominal bit times per bit.
 */
export function busBits(
  extended: boolean,
  dataLength: number,
  fd = false,
  bitrateSwitch = false,
  dataPhaseScale = 1,
): number {
  const header = extended ? 80 : 55;
  if (!fd) return header + 10 * Math.min(dataLength, 8);
  const scale = bitrateSwitch && dataPhaseScale > 0 ? dataPhaseScale : 1;
  return header + 10 * Math.max(0, dataLength) * scale;
}

/** `busBits` of a frame record. */
export function frameBusBits(
  frame: { extended?: boolean; dlc: number; is_fd?: boolean; bitrate_switch?: boolean },
  dataPhaseScale = 1,
): number {
  return busBits(
    frame.extended === true,
    frame.dlc,
    frame.is_fd === true,
    frame.bitrate_switch === true,
    dataPhaseScale,
  );
}

/** Nominal ÷ data-phase rate of the live source while it runs CAN FD with both known; 1 otherwise. */
export function busloadDataPhaseScale(
  status: Pick<ConnectionStatus, "active" | "connection_type">,
  inputs: BusloadInputs,
): number {
  if (!status.active) return 1;
  let nominal = 0;
  let data = 0;
  if (status.connection_type === "socketcan" && inputs.socketcanMode === "fd") {
    nominal = inputs.socketcanBitrate;
    data = inputs.socketcanDataBitrate ?? 0;
  } else if (status.connection_type === "j2534" && inputs.j2534Protocol === "can" && inputs.j2534CanMode === "fd") {
    nominal = inputs.j2534BaudRate;
    data = inputs.j2534DataBaudRate ?? 0;
  }
  return nominal > 0 && data > 0 ? nominal / data : 1;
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
