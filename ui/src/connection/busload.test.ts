import { describe, expect, it } from "vitest";
import { busloadDataPhaseScale, busloadReference, frameBusBits } from "./busload";

describe("bus bits and busload reference", () => {
  it.each([
    ["11-bit, 2 bytes", { extended: false, dlc: 2 }, 75],
    ["29-bit, 8 bytes", { extended: true, dlc: 8 }, 160],
    ["FD standard, 64 bytes", { extended: false, dlc: 64 }, 135],
    ["FD extended, 64 bytes", { extended: true, dlc: 64 }, 160],
    ["no data", { extended: false, dlc: 0 }, 55],
  ])("%s → %s bits", (_, f, bits) => {
    expect(frameBusBits(f)).toBe(bits);
  });

  it.each([
    [{ active: false, connection_type: "socketcan" }, null, 0],
    [{ active: true, connection_type: "socketcan" }, null, 250_000],
    [{ active: true, connection_type: "j2534" }, null, 500_000],
    [{ active: true, connection_type: "tcp" }, { properties: { bitrate: "1000000" } }, 1_000_000],
    [{ active: true, connection_type: "tcp" }, { properties: { bitrate: "fast" } }, 0],
    [{ active: true, connection_type: "tcp" }, null, 0],
  ] as const)("reference for %j with service %j → %i", (status, service, reference) => {
    const inputs = { socketcanBitrate: 250_000, j2534BaudRate: 500_000, j2534Protocol: "can" as const };
    expect(busloadReference(status, inputs, service)).toBe(reference);
    expect(
      busloadReference({ active: true, connection_type: "j2534" }, { ...inputs, j2534Protocol: "kline" }, null),
    ).toBe(0);
  });
});

describe("CAN FD frames in the busload", () => {
  it.each([
    ["FD 64 bytes without bit-rate switch", { dlc: 64, is_fd: true }, 4, 55 + 640],
    ["FD 64 bytes switched at 500k/2M", { dlc: 64, is_fd: true, bitrate_switch: true }, 0.25, 55 + 160],
    [
      "FD 29-bit 12 bytes switched at 1M/1M",
      { dlc: 12, is_fd: true, extended: true, bitrate_switch: true },
      1,
      80 + 120,
    ],
    ["classic 8 bytes ignores the scale", { dlc: 8 }, 0.25, 135],
    ["FD switched, scale unknown (0)", { dlc: 16, is_fd: true, bitrate_switch: true }, 0, 55 + 160],
  ])("%s → %s bits", (_, f, scale, bits) => {
    expect(frameBusBits(f, scale)).toBe(bits);
  });

  const base = { socketcanBitrate: 500_000, j2534BaudRate: 1_000_000, j2534Protocol: "can" as const };
  it.each([
    [
      "socketcan fd 500k/2M",
      { active: true, connection_type: "socketcan" },
      { ...base, socketcanMode: "fd", socketcanDataBitrate: 2_000_000 },
      0.25,
    ],
    [
      "socketcan classic",
      { active: true, connection_type: "socketcan" },
      { ...base, socketcanMode: "classic", socketcanDataBitrate: 2_000_000 },
      1,
    ],
    [
      "socketcan fd without data rate",
      { active: true, connection_type: "socketcan" },
      { ...base, socketcanMode: "fd", socketcanDataBitrate: 0 },
      1,
    ],
    [
      "pass-thru fd 1M/4M",
      { active: true, connection_type: "j2534" },
      { ...base, j2534CanMode: "fd", j2534DataBaudRate: 4_000_000 },
      0.25,
    ],
    [
      "pass-thru K-Line",
      { active: true, connection_type: "j2534" },
      { ...base, j2534Protocol: "kline", j2534CanMode: "fd", j2534DataBaudRate: 4_000_000 },
      1,
    ],
    [
      "not active",
      { active: false, connection_type: "socketcan" },
      { ...base, socketcanMode: "fd", socketcanDataBitrate: 2_000_000 },
      1,
    ],
  ] as const)("data-phase scale: %s → %s", (_, status, inputs, scale) => {
    expect(busloadDataPhaseScale(status, inputs)).toBe(scale);
  });
});
