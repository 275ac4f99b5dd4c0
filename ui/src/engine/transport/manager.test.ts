import { describe, expect, it } from "vitest";
import { TransportDecoderManager } from "./manager";
import { bytes as hexBytes, frame, hex, seededRandom } from "../../testing";
import { RowOffsets } from "./rowOffsets";
import { expectEqual } from "../../testing/expectEqual";
import { FrameRows, type AddressingMode, type CanFrame, type DecoderFrame, type TransportMessage } from "./types";

const MS = 1000;
const klineResp = (payload: string, t: number) => frame(0, `8${hex(payload).length} F1 10 ${payload} CC`, t, true);

describe("TransportDecoderManager routing", () => {
  it.each([
    ["normal", frame(0x7e0, "02 10 03"), "isotp"],
    ["extended", frame(0x6f1, "12 02 10 03"), "isotp-cea"],
    ["tp20", frame(0x200, "01 23 1A 9B 00"), "tp20"],
    ["kline", frame(0, "82 10 F1 21 01 A5", 0, true), "kline"],
    ["ccp", frame(0x7e1, "01 23 00 02"), "ccp"],
    ["xcp", frame(0x700, "FF 00"), "xcp"],
    ["j1939", frame(0x18fef100, "01 02 03"), "j1939"],
  ] as const)("mode %s goes to the %s decoder", (mode, f, protocol) => {
    const m = new TransportDecoderManager();
    m.setAddressingMode(mode);
    expect(m.processFrame(f, 0)?.transportProtocol).toBe(protocol);
    expect(m.isKlineMode()).toBe(mode === "kline");
  });

  it("passes unknown modes to the ISO-TP decoder, which decodes them as normal addressing", () => {
    const m = new TransportDecoderManager();
    m.setAddressingMode("mixed" as AddressingMode);
    expect(m.isoTpDecoder.addressingMode).toBe("mixed");
    expect(m.processFrame(frame(0x7e0, "02 10 03"), 0)?.data).toEqual(hexBytes("10 03"));
  });

  it("keeps the ISO-TP addressing when a dedicated mode is chosen", () => {
    const m = new TransportDecoderManager();
    m.setAddressingMode("extended");
    m.setAddressingMode("j1939");
    expect(m.isoTpDecoder.addressingMode).toBe("extended");
  });

  it("flushes only in the K-Line mode", () => {
    const m = new TransportDecoderManager();
    m.setAddressingMode("kline");
    m.processFrame(klineResp("63 AA", 0), 0);
    m.setAddressingMode("extended");
    expect(m.flushExpired(10_000 * MS)).toEqual([]);
    expect(m.flushPending()).toEqual([]);
    m.setAddressingMode("kline");
    expect(m.flushExpired(10_000 * MS).map((x) => Array.from(x.data))).toEqual([hex("63 AA")]);
    m.processFrame(klineResp("76 BB", 20_000 * MS), 1);
    expect(m.flushPending().map((x) => Array.from(x.data))).toEqual([hex("76 BB")]);
  });

  it("keeps each decoder's state across mode switches", () => {
    const m = new TransportDecoderManager();
    m.processFrame(frame(0x7e8, "10 09 62 F1 90 57 30 4C"), 0);
    m.setAddressingMode("kline");
    m.processFrame(klineResp("63 AA", 0), 1);
    m.setAddressingMode("normal");
    expect(m.processFrame(frame(0x7e8, "21 01 02 03"), 2)?.frameIndices).toEqual([0, 2]);
    m.setAddressingMode("kline");
    expect(m.klineDecoder.pendingMulti.size).toBe(1);
  });

  it("reset empties every decoder", () => {
    const m = new TransportDecoderManager();
    m.processFrame(frame(0x7e8, "10 09 62 F1 90 57 30 4C"), 0);
    m.setAddressingMode("j1939");
    m.processFrame(frame(0x1cecff00, "20 0E 00 02 FF CA FE 00"), 1);
    m.reset();
    expect(m.isoTpDecoder.pendingMessages.size).toBe(0);
    expect(m.j1939Decoder.transfers.size).toBe(0);
    expect(m.mode).toBe("j1939");
  });
});

// --- randomised: no decoder throws, and live decoding equals a re-decode ------

const MODES: AddressingMode[] = ["normal", "extended", "tp20", "kline", "ccp", "xcp", "j1939"];

// Valid exchanges of every protocol; the generator splices them into noise,
// dropping and corrupting a few frames, so the decoders reach their deep
// states as well as their rejections. [identifier, bytes, K-Line]
const SCRIPTS: [number, string, boolean?][][] = [
  [
    [0x7e0, "03 22 F1 90"],
    [0x7e8, "10 14 62 F1 90 57 30 4C"],
    [0x7e0, "30 00 00"],
    [0x7e8, "21 01 02 03 04 05 06 07"],
    [0x7e8, "22 08 09 0A 0B 0C 0D 0E"],
  ],
  [
    [0x7df, "02 01 00"],
    [0x7e9, "06 41 00 BE 3E B8 11"],
    [0x6f1, "03 22 F1 90"],
    [0x612, "03 7F 22 78"],
    [0x612, "10 0A 62 F1 90 01 02 03"],
    [0x6f1, "30 00 00"],
    [0x612, "21 04 05 06 07 AA AA AA"],
  ],
  [
    [0x6f1, "12 10 0A 22 F1 90 F1 91"],
    [0x612, "F1 30 00 00"],
    [0x6f1, "12 21 F1 92 F1 93 F1"],
    [0x612, "F1 03 62 F1 90"],
  ],
  [
    [0x200, "01 C0 00 10 00 03 01"],
    [0x201, "00 D0 00 03 40 07 01"],
    [0x740, "A0 0F 8A FF 32 FF"],
    [0x300, "A1 0F 8A FF 4A FF"],
    [0x740, "10 00 02 10 89"],
    [0x300, "20 00 08 5A 9B 01 02 03"],
    [0x740, "B1"],
    [0x300, "11 04 05 06"],
    [0x740, "A3"],
    [0x200, "FE 23 1A 9B 00"],
    [0x201, "00 24 5A 9B"],
    [0x740, "A8"],
  ],
  [
    [0, "84 F1 10 61 01 01 AA CC", true],
    [0, "84 F1 10 61 01 02 BB CC", true],
    [0, "83 10 F1 21 01 CC", true],
    [0, "84 F1 10 61 01 03 DD CC", true],
    [0, "83 F1 10 63 AA BB CC", true],
    [0, "83 F1 10 63 DD EE CC", true],
  ],
  [
    [0x1cecff00, "20 0E 00 02 FF CA FE 00"],
    [0x1cebff00, "01 01 02 03 04 05 06 07"],
    [0x18fef100, "01 02 03 04 05 06 07 08"],
    [0x1cebff00, "02 08 09 0A 0B 0C 0D 0E"],
    [0x1cec1700, "10 0A 00 02 FF 00 EA 00"],
    [0x1cec0017, "11 02 01 FF FF 00 EA 00"],
    [0x1ceb1700, "01 E5 FE 00 11 22 33 44"],
    [0x1ceb1700, "02 55 66 77 FF FF FF FF"],
  ],
  [
    [0x7e1, "01 23 00 02 00 00 00 00"],
    [0x7e2, "FF 00 23 00 00 00 00 00"],
    [0x7e2, "00 11 22 33 44 55 66 77"],
    [0x700, "FF 00"],
    [0x701, "FF 15 C0 08 08 00 01 01"],
    [0x700, "FC"],
    [0x701, "FE 20"],
    [0x701, "3A 01 02 03"],
  ],
];

function randomFrames(seed: number, count: number): DecoderFrame[] {
  const rnd = seededRandom(seed);
  const int = (n: number) => Math.floor(rnd() * n);
  const ids = [
    0x7df, 0x7e0, 0x7e8, 0x7e9, 0x6f1, 0x612, 0x200, 0x201, 0x2f0, 0x300, 0x740, 0x700, 0x701, 0x18daf110, 0x18da10f1,
    0x18db33f1, 0x1cecff00, 0x1cebff00, 0x1cec1700, 0x1ceb1700, 0x18fef100, 0x18ea00f9, 0x00ec0500, 0x00eb0500,
    0x1cecff11, 0x1cdaff00, 0x123, 0,
  ];
  const frames: DecoderFrame[] = [];
  let t = 1_000_000;
  const step = () => {
    const r = rnd();
    if (r < 0.02) t += 6_000_000 + int(60_000_000);
    else if (r < 0.04)
      t -= int(100_000); // clocks are not always monotone
    else t += int(300_000);
  };
  while (frames.length < count) {
    step();
    if (rnd() < 0.3) {
      for (const [id, bytes, kline] of SCRIPTS[int(SCRIPTS.length)]) {
        if (rnd() < 0.05) continue;
        const data = hex(bytes);
        if (rnd() < 0.05) data[int(data.length)] = int(256);
        frames.push({ timestamp_us: t, id, is_kline: kline === true, dlc: data.length, data });
        t += int(80_000);
      }
      continue;
    }
    const long = rnd() < 0.05;
    const len = long ? int(70) : int(9);
    const data: number[] = [];
    for (let k = 0; k < len; k++) data.push(int(256));
    const asTyped = rnd() < 0.2;
    frames.push({
      timestamp_us: t,
      id: ids[int(ids.length)],
      is_kline: rnd() < 0.3,
      dlc: rnd() < 0.05 ? int(256) : len,
      data: asTyped ? Uint8Array.from(data) : data,
    });
  }
  return frames;
}

/** The intake: flushExpired with each frame's time, then processFrame; store references. */
function live(manager: TransportDecoderManager, frames: DecoderFrame[]): TransportMessage[] {
  const store: TransportMessage[] = [];
  frames.forEach((f, i) => {
    for (const m of manager.flushExpired(f.timestamp_us)) store.push(m);
    const m = manager.processFrame(f, i);
    if (m) store.push(m);
  });
  return store;
}

function redecode(manager: TransportDecoderManager, mode: AddressingMode, frames: DecoderFrame[]): TransportMessage[] {
  manager.reset();
  manager.setAddressingMode(mode);
  const out = live(manager, frames);
  for (const m of manager.flushPending()) out.push(m);
  return out;
}

/** Why a message breaks the decoder contract, or "" when it keeps it. */
function contractFault(m: TransportMessage, frameCount: number): string {
  if (m.complete !== true) return "incomplete";
  const idx = m.frameIndices;
  if (idx.length === 0) return "no frames";
  for (let i = 0; i < idx.length; i++) {
    if (!(idx[i] >= 0 && idx[i] < frameCount)) return `index ${idx[i]} out of range`;
    if (i > 0 && idx[i] <= idx[i - 1]) return "indices out of order";
  }
  if (!(m.data instanceof Uint8Array)) return "data is not a byte array";
  for (const b of m.data) if (!(Number.isInteger(b) && b >= 0 && b <= 255)) return `bad byte ${b}`;
  const reassembledJ1939 = m.transportProtocol === "j1939" && m.j1939Meta?.tpKind === "payload";
  if (!reassembledJ1939 && m.frameCount !== idx.length) return "frameCount differs from the frames";
  return "";
}

describe("randomised decoding", () => {
  it.each(MODES)("mode %s never throws, emits only complete messages, and re-decodes identically", (mode) => {
    let multiFrame = 0;
    let paired = 0;
    for (let seed = 1; seed <= 12; seed++) {
      const frames = randomFrames(seed * 7919 + mode.length, 3000);
      const manager = new TransportDecoderManager();
      manager.setAddressingMode(mode);
      const stored = live(manager, frames);
      for (const m of manager.flushPending()) stored.push(m);
      expect(stored.map((m) => contractFault(m, frames.length)).filter(Boolean)).toEqual([]);
      multiFrame += stored.filter((m) => m.frameIndices.length > 1).length;
      paired += stored.filter((m) => m.rxId !== undefined && m.transportProtocol !== "kline").length;
      // Pairing after the fact shows through the stored references.
      expect(redecode(new TransportDecoderManager(), mode, frames)).toEqual(stored);
      expect(redecode(manager, mode, frames)).toEqual(stored);
    }
    // The traffic must reach the interesting states, not only the rejections.
    if (mode !== "ccp" && mode !== "xcp") expect(multiFrame).toBeGreaterThan(0);
    if (mode !== "kline" && mode !== "j1939") expect(paired).toBeGreaterThan(0);
  });

  it("survives frames with odd shapes in every mode", () => {
    const odd: DecoderFrame[] = [
      { timestamp_us: 0, id: 0x7e8, dlc: 0, data: [] },
      { timestamp_us: Number.NaN, id: 0x7e8, dlc: 8, data: [0x10, 0x20, 1, 2, 3, 4, 5, 6] },
      { timestamp_us: 1, id: 0xffffffff, dlc: 3, data: [0x20, 1, 2] },
      { timestamp_us: 2, id: -1, dlc: 1, data: [0xff] },
      { timestamp_us: 3, id: 0x1cebff00, dlc: 64, data: new Uint8Array(64).fill(1) },
      { timestamp_us: 4, id: 0, is_kline: true, dlc: 255, data: new Uint8Array(255).fill(0x80) },
    ];
    for (const mode of MODES) {
      const manager = new TransportDecoderManager();
      manager.setAddressingMode(mode);
      expect(() => live(manager, [...odd, ...odd] as CanFrame[])).not.toThrow();
      expect(() => manager.flushPending()).not.toThrow();
    }
  });
});

// --- the column entry: rows read in place equal the same frames as records ---

/** Frames as a store holds them: one byte array, row offsets, typed time and identifier columns. */
/** The frames as rows of typed columns; flag bit 4 marks K-Line rows. */
function asColumns(frames: DecoderFrame[]): FrameRows {
  const dataOffsets = new Uint32Array(frames.length + 1);
  for (let i = 0; i < frames.length; i++) dataOffsets[i + 1] = dataOffsets[i] + frames[i].data.length;
  const bytes = new Uint8Array(dataOffsets[frames.length]);
  frames.forEach((f, i) => bytes.set(Array.from(f.data), dataOffsets[i]));
  const rows = new FrameRows().setColumns({
    timestamps: Float64Array.from(frames, (f) => f.timestamp_us),
    ids: Uint32Array.from(frames, (f) => f.id),
    flags: Uint8Array.from(frames, (f) => (f.is_kline === true ? 4 : 0)),
    offsets: RowOffsets.of(dataOffsets),
    bytes,
  });
  rows.klineFlags = 4;
  return rows;
}

describe("processRow", () => {
  it.each(MODES)("gives the messages of processFrame over a mixed capture (mode %s)", (mode) => {
    let messages = 0;
    for (let seed = 1; seed <= 6; seed++) {
      // A store's row has as many data bytes as its length code says.
      const frames = randomFrames(seed * 104_729 + mode.length, 3000).map((f) => ({ ...f, dlc: f.data.length }));
      const cols = asColumns(frames);
      const byRecord = new TransportDecoderManager();
      const byRow = new TransportDecoderManager();
      byRecord.setAddressingMode(mode);
      byRow.setAddressingMode(mode);
      const expected = live(byRecord, frames);
      const got: TransportMessage[] = [];
      for (let i = 0; i < frames.length; i++) {
        for (const m of byRow.flushExpired(cols.timestamps[i])) got.push(m);
        const m = byRow.processRow(cols, i);
        if (m) got.push(m);
      }
      expected.push(...byRecord.flushPending());
      got.push(...byRow.flushPending());
      expect(got).toEqual(expected);
      // What is still open must agree too, or the next frames would decode differently.
      expect([...byRow.isoTpDecoder.pendingMessages]).toEqual([...byRecord.isoTpDecoder.pendingMessages]);
      expect(byRow.isoTpDecoder.pendingRequests).toEqual(byRecord.isoTpDecoder.pendingRequests);
      messages += got.length;
    }
    expect(messages).toBeGreaterThan(100);
  });

  it.each(MODES.filter((m) => m !== "kline"))(
    "processRows gives the messages of processRow row by row, passing over flagged rows (mode %s)",
    (mode) => {
      let messages = 0;
      for (let seed = 1; seed <= 6; seed++) {
        const frames = randomFrames(seed * 7_907 + mode.length, 3000).map((f) => ({ ...f, dlc: f.data.length }));
        const cols = asColumns(frames);
        // Flag bit 4 stands for K-Line rows; bit 1 is set on some rows and must not make them skipped.
        for (let i = 0; i < frames.length; i += 3) cols.flags[i] |= 1;
        cols.frameIndexBase = 5_000 * seed;
        const byRow = new TransportDecoderManager();
        const byRows = new TransportDecoderManager();
        byRow.setAddressingMode(mode);
        byRows.setAddressingMode(mode);
        const expected: TransportMessage[] = [];
        for (let i = 0; i < frames.length; i++) {
          if (frames[i].is_kline) continue;
          const m = byRow.processRow(cols, i);
          if (m) expected.push(m);
        }
        // Runs of rows of uneven length, as the store's chunks and batches cut them.
        const got: TransportMessage[] = [];
        const rnd = seededRandom(seed);
        for (let from = 0; from < frames.length;) {
          const to = Math.min(frames.length, from + 1 + Math.floor(rnd() * 700));
          cols.from = from;
          cols.to = to;
          for (;;) {
            const before = cols.from;
            const m = byRows.processRows(cols);
            if (m === undefined) break;
            // Thousands of rows: the matcher is called only for a run that is wrong.
            if (!(cols.from > before && cols.from <= to)) {
              expect(cols.from, `rows ${before}..${to}`).toSatisfy((n: number) => n > before && n <= to);
            }
            got.push(m);
          }
          expect(cols.from).toBe(to);
          from = to;
        }
        expectEqual(got, expected);
        expectEqual([...byRows.isoTpDecoder.pendingMessages], [...byRow.isoTpDecoder.pendingMessages]);
        expectEqual(byRows.isoTpDecoder.pendingRequests, byRow.isoTpDecoder.pendingRequests);
        messages += got.length;
      }
      expect(messages).toBeGreaterThan(100);
    },
  );

  it("reads a row in place without keeping the caller's bytes", () => {
    const m = new TransportDecoderManager();
    const bytes = Uint8Array.from(hex("AA 10 0A 62 F1 90 01 02 03 BB 21 04 05 06 07 CC"));
    // Rows 1 and 3 are the two frames, between bytes no frame holds.
    const rows = new FrameRows().setColumns({
      timestamps: Float64Array.of(0, 0, 1, 1),
      ids: Uint32Array.of(0, 0x7e8, 0, 0x7e8),
      flags: new Uint8Array(4),
      bytes,
      offsets: RowOffsets.of([0, 1, 9, 10, 15]),
    });
    rows.frameIndexBase = -1;
    expect(m.processRow(rows, 1)).toBeUndefined();
    bytes.fill(0, 0, 9); // the First Frame's bytes are gone; the decoder kept its copy
    const msg = m.processRow(rows, 3);
    expect(msg?.data).toEqual(hexBytes("62 F1 90 01 02 03 04 05 06 07"));
    expect(msg).toMatchObject({ frameIndices: [0, 2], dlc: 8, txId: 0x7e8, rxId: 0x7e0 });
  });
});
