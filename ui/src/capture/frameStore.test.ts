import { describe, expect, it } from "vitest";
import { type CanFrame } from "../engine";
import { seededRandom } from "../testing";
import { FrameColumns } from "../logs";
import {
  CHUNK_ROW_BYTES,
  FRAME_CHUNK,
  FrameList,
  IndexList,
  MATCH_FRAME,
  MATCH_ISOTP,
  SearchMatchList,
} from "./frameStore";

describe("FrameList", () => {
  const frames: CanFrame[] = [
    { timestamp_us: 1, id: 0x7e0, extended: false, dlc: 3, data: [2, 0x10, 3] },
    {
      timestamp_us: 2,
      id: 0x18daf110,
      extended: true,
      is_fd: true,
      bitrate_switch: true,
      error_state_indicator: false,
      dlc: 12,
      data: Array.from({ length: 12 }, (_, i) => i),
    },
    { timestamp_us: 3, id: 0, extended: false, is_kline: true, dlc: 5, data: [0x81, 0x10, 0xf1, 0x3e, 0xc0] },
    { timestamp_us: 1.7e15, id: 0x100, extended: false, dlc: 0, data: [] },
  ];

  it("gives back every frame with the keys a reader produces, and reads fields without objects", () => {
    const list = new FrameList();
    frames.forEach((f) => list.push(f));
    expect(list.slice()).toEqual(frames);
    expect([
      list.idAt(1),
      list.isExtendedAt(1),
      list.isFdAt(1),
      list.isKlineAt(2),
      list.dlcAt(2),
      list.timestampAt(3),
    ]).toEqual([0x18daf110, true, true, true, 5, 1.7e15]);
    expect([...list.dataAt(0)]).toEqual([2, 0x10, 3]);
    expect(list.lastTimestamp()).toBe(1.7e15);
  });

  it("hands rows to the decoders through one reused object", () => {
    const list = new FrameList();
    frames.forEach((f) => list.push(f));
    const a = list.decoderFrameAt(0);
    expect({ ...a, data: [...a.data] }).toEqual({
      timestamp_us: 1,
      id: 0x7e0,
      extended: false,
      is_kline: false,
      dlc: 3,
      data: [2, 0x10, 3],
    });
    const b = list.decoderFrameAt(2);
    expect(b).toBe(a);
    expect([...b.data]).toEqual([0x81, 0x10, 0xf1, 0x3e, 0xc0]);
  });
});

describe("FrameList chunks", () => {
  const n = 2 * FRAME_CHUNK + 10;
  const frameAt = (i: number): CanFrame => ({
    timestamp_us: i,
    id: i % 0x7ff,
    extended: false,
    dlc: i % 9,
    data: Array.from({ length: i % 9 }, (_, k) => (i + k) & 0xff),
  });

  it("a reader's table is taken over across chunk boundaries and appended to", () => {
    const columns = new FrameColumns(16);
    for (let i = 0; i < n; i++) columns.push(frameAt(i));
    const list = FrameList.fromColumns(columns);
    list.push(frameAt(n));
    expect(list.length).toBe(n + 1);
    expect(list.chunks).toHaveLength(3);
    expect(list.chunks[0].ids.buffer).toBe(columns.ids.buffer); // full chunks are views, not copies
    for (const i of [0, FRAME_CHUNK - 1, FRAME_CHUNK, 2 * FRAME_CHUNK - 1, 2 * FRAME_CHUNK, n - 1, n]) {
      expect(list.get(i)).toEqual(frameAt(i));
      expect([...list.dataAt(i)]).toEqual(frameAt(i).data);
      expect(list.dlcAt(i)).toBe(i % 9);
    }
    expect(list.dataBytes).toBe(Array.from({ length: n + 1 }, (_, i) => i % 9).reduce((a, b) => a + b, 0));
  });

  it("runs of a column batch land across chunk boundaries as row-by-row pushes would put them", () => {
    // The batch's columns, the data bytes of all rows back to back; bit 0x80 is no flag and is dropped.
    const lengths = Uint8Array.from({ length: n }, (_, i) => i % 9);
    const starts = new Uint32Array(n + 1);
    for (let i = 0; i < n; i++) starts[i + 1] = starts[i] + lengths[i];
    const data = new Uint8Array(starts[n]);
    for (let i = 0; i < n; i++) data.set(frameAt(i).data, starts[i]);
    const batch = {
      timestamps: Float64Array.from({ length: n }, (_, i) => i),
      ids: Uint32Array.from({ length: n }, (_, i) => i % 0x7ff),
      flags: Uint8Array.from({ length: n }, (_, i) => (i % 3 === 0 ? 0x80 : 0)),
      lengths,
      data,
    };
    const runs = [
      [0, 5],
      [6, FRAME_CHUNK + 100],
      [FRAME_CHUNK + 100, FRAME_CHUNK + 100],
      [FRAME_CHUNK + 101, n],
    ];
    const list = new FrameList();
    list.push(frameAt(n)); // rows already stored shift where the runs land
    const expected = new FrameList();
    expected.push(frameAt(n));
    for (const [from, to] of runs) {
      list.appendRows(batch, from, to, starts[from], 0x1f);
      for (let i = from; i < to; i++) expected.push(frameAt(i));
    }
    expect(list.length).toBe(expected.length);
    expect(list.chunks).toHaveLength(3);
    expect(list.slice()).toEqual(expected.slice());
    const flags = (l: FrameList) => Array.from({ length: l.length }, (_, i) => l.flagsAt(i));
    expect(flags(list)).toEqual(flags(expected));
    expect(list.dataBytes).toBe(expected.dataBytes);
  });

  it.each([
    // bytes per row in the first chunk, then in the second; bytes each chunk's buffer holds when full
    [0, 0, [4096, 4096]],
    [8, 8, [8 * FRAME_CHUNK, 8 * FRAME_CHUNK]],
    [64, 64, [64 * FRAME_CHUNK, 64 * FRAME_CHUNK]],
    // Traffic that grows: room for the rest of the chunk at the average so far, not twice the last size.
    [0, 64, [4096, 64 * FRAME_CHUNK]],
  ])("column batches of %i, then %i bytes a row fill byte buffers sized for them", (first, second, capacities) => {
    const batch = (bytes: number, count: number) => ({
      timestamps: new Float64Array(count),
      ids: new Uint32Array(count),
      flags: new Uint8Array(count),
      lengths: new Uint8Array(count).fill(bytes),
      data: new Uint8Array(bytes * count).fill(bytes),
    });
    const list = new FrameList();
    const rows = 4096;
    for (let i = 0; i < FRAME_CHUNK / rows; i++) list.appendRows(batch(first, rows), 0, rows, 0, 0x1f);
    for (let i = 0; i < FRAME_CHUNK / rows; i++) list.appendRows(batch(second, rows), 0, rows, 0, 0x1f);
    expect(list.chunks.map((c) => c.bytes.length)).toEqual(capacities);
    expect([list.dlcAt(0), list.dlcAt(FRAME_CHUNK)]).toEqual([first, second]);
    expect(list.dataAt(2 * FRAME_CHUNK - 1).every((b) => b === second)).toBe(true);
  });

  it("keeps rows longer than any CAN frame exact, in its own chunks and in chunks handed to it", () => {
    // K-Line records of several KiB: sixteen of them no longer fit 16-bit distances within a group.
    const long = (i: number): CanFrame => ({
      timestamp_us: i,
      id: 0,
      extended: false,
      is_kline: true,
      dlc: 5000 + i,
      data: Array.from({ length: 5000 + i }, (_, k) => (i * 31 + k) & 0xff),
    });
    const rows = [
      ...Array.from({ length: 20 }, (_, i) => frameAt(i)),
      ...Array.from({ length: 40 }, (_, i) => long(i)),
    ];
    const supplied = new FrameList();
    supplied.chunkSource = {
      take: (dataBytes) => ({ rows: new ArrayBuffer(CHUNK_ROW_BYTES), data: new ArrayBuffer(dataBytes) }),
    };
    for (const list of [new FrameList(), supplied]) {
      rows.forEach((f) => list.push(f));
      expect(list.slice()).toEqual(rows);
      expect(list.dataBytes).toBe(rows.reduce((n, f) => n + f.data.length, 0));
    }
  });

  it("holds a full chunk of 8-byte frames in at most 24 bytes a row", () => {
    const list = new FrameList();
    const batch = {
      timestamps: new Float64Array(4096),
      ids: new Uint32Array(4096),
      flags: new Uint8Array(4096),
      lengths: new Uint8Array(4096).fill(8),
      data: new Uint8Array(8 * 4096),
    };
    for (let i = 0; i < FRAME_CHUNK / 4096; i++) list.appendRows(batch, 0, 4096, 0, 0x1f);
    expect(list.capacityBytes / list.length).toBeLessThanOrEqual(24);
  });

  it("walks ranges chunk by chunk", () => {
    const list = new FrameList();
    for (let i = 0; i < n; i++) list.push(frameAt(i));
    const seen: number[] = [];
    list.forEachChunk(FRAME_CHUNK - 2, 2 * FRAME_CHUNK + 3, (c, from, to, base) => {
      for (let r = from; r < to; r++) if (c.timestamps[r] !== base + r) throw new Error("row");
      seen.push(base + from, base + to);
    });
    expect(seen).toEqual([
      FRAME_CHUNK - 2,
      FRAME_CHUNK,
      FRAME_CHUNK,
      2 * FRAME_CHUNK,
      2 * FRAME_CHUNK,
      2 * FRAME_CHUNK + 3,
    ]);
    expect(list.slice(FRAME_CHUNK - 1, FRAME_CHUNK + 1)).toEqual([frameAt(FRAME_CHUNK - 1), frameAt(FRAME_CHUNK)]);
  });
});

describe("IndexList", () => {
  it("grows and keeps its values", () => {
    const l = new IndexList(16);
    for (let i = 0; i < 1000; i++) l.push(i * 3);
    expect(l.length).toBe(1000);
    expect(l.get(999)).toBe(2997);
    expect(l.view().length).toBe(1000);
  });
});

describe("SearchMatchList", () => {
  it("merging batches equals sorting everything, whatever the batch order", () => {
    const rnd = seededRandom(5);
    const merged = new SearchMatchList();
    const all = new SearchMatchList();
    for (let b = 0; b < 200; b++) {
      const batch = new SearchMatchList();
      const n = Math.floor(rnd() * 20);
      for (let k = 0; k < n; k++) {
        const type = rnd() < 0.5 ? MATCH_FRAME : MATCH_ISOTP;
        const index = Math.floor(rnd() * 1e6);
        const t = b * 10 + Math.floor(rnd() * 40) - 20; // overlaps earlier batches
        const visible = rnd() < 0.5;
        batch.push(type, index, t, visible);
        all.push(type, index, t, visible);
      }
      merged.merge(batch);
    }
    all.sort();
    expect(merged.toArray()).toEqual(all.toArray());
    expect(merged.visibleCount).toBe(all.visibleCount);
    expect(merged.isSorted()).toBe(true);
  });

  it("keeps the visible count when a match changes", () => {
    const l = SearchMatchList.fromArray([
      { type: "frame", index: 0, timestamp: 1, visible: true },
      { type: "isotp", index: 0, timestamp: 1, visible: false },
    ]);
    l.setVisible(1, true);
    l.setVisible(1, true);
    expect(l.visibleCount).toBe(2);
    expect(Array.from(l.indicesOfType(MATCH_ISOTP))).toEqual([0]);
  });
});
