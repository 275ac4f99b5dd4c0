import { describe, expect, it } from "vitest";
import { busloadReference, frameBusBits } from "./busload";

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
    expect(busloadReference({ active: true, connection_type: "j2534" }, { ...inputs, j2534Protocol: "kline" }, null)).toBe(0);
  });
});
