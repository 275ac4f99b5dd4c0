// Bit-rate presets of the live sources and their labels.

export interface BitratePreset {
  value: number;
  label: string;
}

export const canBitratePresets: Readonly<Record<"can" | "kline" | "canFdData", readonly BitratePreset[]>> = {
  can: [
    { value: 125000, label: "125 kbps" },
    { value: 250000, label: "250 kbps" },
    { value: 500000, label: "500 kbps" },
    { value: 1000000, label: "1 Mbps" },
  ],
  kline: [
    { value: 10400, label: "10400 bps" },
    { value: 9600, label: "9600 bps" },
  ],
  canFdData: [
    { value: 1000000, label: "1 Mbps" },
    { value: 2000000, label: "2 Mbps" },
    { value: 4000000, label: "4 Mbps" },
    { value: 5000000, label: "5 Mbps" },
    { value: 8000000, label: "8 Mbps" },
  ],
};

/** The label of the first preset with this value (CAN, K-Line, then CAN FD), else the number and " bps". */
export function bitrateLabel(value: number): string {
  const all = [...canBitratePresets.can, ...canBitratePresets.kline, ...canBitratePresets.canFdData];
  return all.find((p) => p.value === value)?.label ?? `${value} bps`;
}

/** Suggestions of the SocketCAN bit-rate fields. */
export const SOCKETCAN_BITRATES = [125000, 250000, 500000, 1000000] as const;
export const SOCKETCAN_DATA_BITRATES = [1000000, 2000000, 4000000, 5000000, 8000000] as const;

/** The data bit rate set when CAN FD is chosen without one: at least 2 Mbit/s, never below the nominal rate. */
export function defaultDataBitrate(bitrate: number): number {
  return Math.max(bitrate, 2000000);
}
