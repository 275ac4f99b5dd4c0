import { describe, expect, it } from "vitest";
import { FrameColumns } from "./frameColumns";
import { computeFrameStats } from "./stats";
import type { CanFrame } from "./textLog";

const f = (timestamp_us: number, id: number, extended = false): CanFrame => ({
  timestamp_us,
  id,
  extended,
  dlc: 0,
  data: [],
});

describe("computeFrameStats", () => {
  it("breaks count ties by first appearance and counts ids across widths", () => {
    const frames = [f(0, 0x100), f(1, 0x200), f(2, 0x100), f(3, 0x200), f(4, 0x100), f(5, 0x200, true)];
    const stats = computeFrameStats(frames);
    expect(stats.topIds).toEqual([
      { id: 0x100, extended: false, count: 3 },
      { id: 0x200, extended: false, count: 3 },
    ]);
    expect(stats).toMatchObject({ uniqueIds: 2, standardFrames: 5, extendedFrames: 1 });
  });

  it("lists at most 10 ids, largest count first", () => {
    const frames: CanFrame[] = [];
    for (let id = 1; id <= 12; id++) for (let k = 0; k < id; k++) frames.push(f(frames.length, id));
    const top = computeFrameStats(frames).topIds;
    expect(top.map((t) => t.id)).toEqual([12, 11, 10, 9, 8, 7, 6, 5, 4, 3]);
  });

  it("rates over the first and last frame in list order, only for a positive span", () => {
    expect(computeFrameStats([f(0, 1), f(500_000, 1), f(1_000_000, 1)]).avgFramesPerSec).toBe(3);
    // Out of order: the span is last minus first, not max minus min.
    expect(computeFrameStats([f(0, 1), f(5_000_000, 1), f(2_000_000, 1)]).avgFramesPerSec).toBe(2);
    expect(computeFrameStats([f(5, 1), f(5, 1)]).avgFramesPerSec).toBeUndefined();
    expect(computeFrameStats([f(9, 1), f(5, 1)]).avgFramesPerSec).toBeUndefined();
    expect(computeFrameStats([f(0, 1)]).avgFramesPerSec).toBeUndefined();
    expect(computeFrameStats([])).toEqual({ uniqueIds: 0, standardFrames: 0, extendedFrames: 0, topIds: [] });
  });

  it("gives the same from a reader's columns as from frame records, with ids of every width in any number", () => {
    let seed = 0x2545f491;
    const rnd = () => {
      seed ^= seed << 13;
      seed ^= seed >>> 17;
      seed ^= seed << 5;
      return (seed >>> 0) / 4294967296;
    };
    for (const distinct of [1, 3, 200, 5000]) {
      const pool = Array.from({ length: distinct }, (_, k) => (k % 3 === 0 ? k : Math.floor(rnd() * 0x100000000)));
      pool.push(0, 0xffffffff);
      const frames: CanFrame[] = [];
      for (let i = 0; i < 20_000; i++) {
        // Runs of one id, and a standard and an extended frame of the same number.
        const id = pool[Math.floor(rnd() * rnd() * pool.length)];
        for (let k = rnd() < 0.2 ? 3 : 1; k > 0; k--) frames.push(f(i * 10, id, rnd() < 0.3));
      }
      const columns = new FrameColumns(1, 1);
      for (const frame of frames) columns.push(frame);
      const fromColumns = computeFrameStats(columns);
      expect(fromColumns).toEqual(computeFrameStats(frames));
      expect(fromColumns.uniqueIds).toBe(new Set(frames.map((x) => x.id)).size);
    }
  });
});
