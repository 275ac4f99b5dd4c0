import { describe, expect, it } from "vitest";
import { FrameColumns } from "./frameColumns";
import type { CanFrame } from "./textLog";

describe("FrameColumns", () => {
  it("gives back every frame it was given, through growth of rows and bytes", () => {
    const frames: CanFrame[] = [];
    for (let i = 0; i < 300; i++) {
      const data = Array.from({ length: i % 65 }, (_, k) => (i + k) & 0xff);
      if (i % 7 === 0)
        frames.push({
          timestamp_us: i * 1.5,
          id: 0x18daf110,
          extended: true,
          is_fd: true,
          bitrate_switch: i % 2 === 0,
          error_state_indicator: i % 3 === 0,
          dlc: data.length,
          data,
        });
      else if (i % 11 === 0)
        frames.push({ timestamp_us: i, id: 0, extended: false, is_kline: true, dlc: data.length, data });
      else frames.push({ timestamp_us: 1_700_000_000_000_000 + i, id: i, extended: false, dlc: data.length, data });
    }
    const columns = new FrameColumns(1, 1);
    frames.forEach((f) => columns.push(f));
    expect(columns.length).toBe(300);
    expect(columns.appendFramesTo([])).toEqual(frames);
    expect(columns.dlc(64)).toBe(64);
  });

  it("writes records with the keys in the frame record's order", () => {
    const columns = new FrameColumns();
    columns.push({
      timestamp_us: 1,
      id: 2,
      extended: false,
      is_fd: true,
      bitrate_switch: true,
      error_state_indicator: false,
      dlc: 1,
      data: [3],
    });
    expect(Object.keys(columns.frameAt(0))).toEqual([
      "timestamp_us",
      "id",
      "extended",
      "is_fd",
      "bitrate_switch",
      "error_state_indicator",
      "dlc",
      "data",
    ]);
    columns.clear();
    expect(columns.length).toBe(0);
    expect(columns.appendFramesTo([])).toEqual([]);
  });
});
