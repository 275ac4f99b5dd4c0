import { describe, expect, it } from "vitest";
import { frameDataLength, isCanFrame, KLineTpDecoder, parseKLineHeader } from "./kline";
import { frame, bytes, hex, seededRandom } from "../../testing";
import type { CanFrame, TransportMessage } from "./types";

const MS = 1000;

/** A K-Line frame from the tester (F1) to the engine (10) or back, with a dummy checksum. */
function kl(header: string, payload: string, t: number): CanFrame {
  return frame(0, `${header} ${payload} CC`, t, true);
}
const resp = (payload: string, t: number) => {
  const n = hex(payload).length;
  return kl(`${(0x80 | n).toString(16)} F1 10`, payload, t);
};
const req = (payload: string, t: number) => {
  const n = hex(payload).length;
  return kl(`${(0x80 | n).toString(16)} 10 F1`, payload, t);
};

describe("parseKLineHeader", () => {
  it.each([
    [
      "82 10 F1 21 01 A5",
      {
        format: 0x82,
        target: 0x10,
        source: 0xf1,
        payload: hex("21 01"),
        checksum: 0xa5,
        hasAdditionalLengthByte: false,
        declaredLength: 2,
        headerLength: 3,
        headerType: "short",
      },
    ],
    [
      "68 6A F1 01 00 C4",
      {
        format: 0x68,
        target: 0x6a,
        source: 0xf1,
        payload: hex("01 00"),
        checksum: 0xc4,
        hasAdditionalLengthByte: false,
        declaredLength: 40,
        headerLength: 3,
        headerType: "short",
      },
    ],
    [
      "48 6B 10 41 00 BE 3E B8 11 CA",
      {
        format: 0x48,
        target: 0x6b,
        source: 0x10,
        payload: hex("41 00 BE 3E B8 11"),
        checksum: 0xca,
        hasAdditionalLengthByte: false,
        declaredLength: undefined,
        headerLength: 3,
        headerType: "short",
      },
    ],
    [
      "02 1A 90 AC",
      {
        format: 0x02,
        target: 0,
        source: 0,
        payload: hex("1A 90"),
        checksum: 0xac,
        hasAdditionalLengthByte: false,
        declaredLength: 2,
        headerLength: 1,
        headerType: "single",
      },
    ],
    [
      "80 10 F1 03 22 F1 90 5E",
      {
        format: 0x80,
        target: 0x10,
        source: 0xf1,
        payload: hex("22 F1 90"),
        checksum: 0x5e,
        hasAdditionalLengthByte: true,
        declaredLength: 3,
        headerLength: 4,
        headerType: "long",
      },
    ],
    [
      "83 F1 10",
      {
        format: 0x83,
        target: 0xf1,
        source: 0x10,
        payload: [],
        hasAdditionalLengthByte: false,
        headerLength: 3,
        headerType: "short",
      },
    ],
    [
      "C0 F1",
      {
        format: 0xc0,
        target: 0xf1,
        source: 0,
        payload: [],
        hasAdditionalLengthByte: false,
        headerLength: 4,
        headerType: "long",
      },
    ],
    [
      "",
      {
        format: 0,
        target: 0,
        source: 0,
        payload: [],
        hasAdditionalLengthByte: false,
        headerLength: 0,
        headerType: "short",
      },
    ],
    // A declared length larger than the frame does not lengthen the payload.
    [
      "85 10 F1 21 01 A5",
      {
        format: 0x85,
        target: 0x10,
        source: 0xf1,
        payload: hex("21 01"),
        checksum: 0xa5,
        hasAdditionalLengthByte: false,
        declaredLength: 5,
        headerLength: 3,
        headerType: "short",
      },
    ],
    // A shorter declared length cuts the payload before the checksum.
    [
      "81 10 F1 21 01 A5",
      {
        format: 0x81,
        target: 0x10,
        source: 0xf1,
        payload: hex("21"),
        checksum: 0xa5,
        hasAdditionalLengthByte: false,
        declaredLength: 1,
        headerLength: 3,
        headerType: "short",
      },
    ],
    [
      "00 AA BB",
      {
        format: 0,
        target: 0,
        source: 0,
        payload: [],
        checksum: 0xbb,
        hasAdditionalLengthByte: false,
        declaredLength: 0,
        headerLength: 1,
        headerType: "single",
      },
    ],
  ])("%s", (bytes, want) => {
    const header = parseKLineHeader(hex(bytes));
    expect(header).toEqual(want);
    expect(Object.keys(header)).toEqual(
      Object.keys(want).filter((k) => (want as Record<string, unknown>)[k] !== undefined),
    );
  });

  it("agrees with frameDataLength on random frames", () => {
    const rnd = seededRandom(7);
    for (let i = 0; i < 2000; i++) {
      const data = Array.from({ length: Math.floor(rnd() * 12) }, () => Math.floor(rnd() * 256));
      const f = frame(0, data, 0, true);
      expect(frameDataLength(f)).toBe(parseKLineHeader(data).payload.length);
    }
    expect(frameDataLength(frame(0x123, "01 02 03"))).toBe(3);
    expect(isCanFrame(frame(0x123, "01"))).toBe(true);
    expect(isCanFrame(frame(0, "01 02 03", 0, true))).toBe(false);
  });
});

/** Drives the decoder as the intake does and records what each step produced. */
function run(frames: CanFrame[], finish = true): TransportMessage[] {
  const d = new KLineTpDecoder();
  const out: TransportMessage[] = [];
  frames.forEach((f, i) => {
    out.push(...d.flushExpired(f.timestamp_us));
    const m = d.processFrame(f, i);
    if (m) out.push(m);
  });
  if (finish) out.push(...d.flushAll());
  return out;
}

describe("KLineTpDecoder", () => {
  it("returns a plain request at once", () => {
    const d = new KLineTpDecoder();
    const m = d.processFrame(frame(0, "82 10 F1 21 01 A5", 5, true), 3);
    expect(m).toEqual({
      timestamp_us: 5,
      txId: 0xf1,
      rxId: 0x10,
      direction: "request",
      data: bytes("21 01"),
      frameCount: 1,
      complete: true,
      frameIndices: [3],
      dlc: 2,
      transportProtocol: "kline",
      messageKind: "payload",
    });
  });

  it("returns a response whose third byte is not a counter at once", () => {
    const d = new KLineTpDecoder();
    expect(d.processFrame(frame(0, "48 6B 10 41 00 BE 3E B8 11 CA", 0, true), 0)?.direction).toBe("response");
  });

  it.each([
    ["a CAN frame", frame(0x7e8, "82 10 F1 21 01 A5")],
    ["a frame under 3 bytes", frame(0, "01 21", 0, true)],
    ["a header-only frame", frame(0, "83 F1 10", 0, true)],
    ["format byte 0x00", frame(0, "00 21 01 A5", 0, true)],
  ])("ignores %s", (_n, f) => {
    const d = new KLineTpDecoder();
    expect(d.processFrame(f, 0)).toBeUndefined();
    expect(d.pendingMulti.size).toBe(0);
  });

  it("joins a counter burst and drops its counter bytes", () => {
    const out = run([resp("61 01 01 AA BB", 0), resp("61 01 02 CC DD", 100 * MS), resp("61 01 03 EE", 200 * MS)]);
    expect(out).toHaveLength(1);
    expect(out[0].data).toEqual(bytes("61 01 AA BB CC DD EE"));
    expect(out[0]).toMatchObject({ frameCount: 3, frameIndices: [0, 1, 2], dlc: 7, txId: 0x10, rxId: 0xf1 });
  });

  it("keeps the counter byte of a lone burst frame", () => {
    const d = new KLineTpDecoder();
    expect(d.processFrame(resp("61 01 05 AA", 0), 0)).toBeUndefined();
    expect(d.flushExpired(250 * MS)).toEqual([]);
    const [m] = d.flushExpired(250 * MS + 1);
    expect(m.data).toEqual(bytes("61 01 05 AA"));
    expect(d.pendingMulti.size).toBe(0);
  });

  it("returns the interrupted burst when a new one starts under the same key", () => {
    const d = new KLineTpDecoder();
    const results = [resp("61 01 01 AA", 0), resp("61 01 02 BB", 50 * MS), resp("61 01 01 CC", 100 * MS)].map((f, i) =>
      d.processFrame(f, i),
    );
    expect(results[0]).toBeUndefined();
    expect(results[1]).toBeUndefined();
    expect(results[2]?.data).toEqual(bytes("61 01 AA BB"));
    expect(d.flushAll().map((m) => Array.from(m.data))).toEqual([hex("61 01 01 CC")]);
  });

  it("counts a burst to 63 at most", () => {
    const d = new KLineTpDecoder();
    expect(d.processFrame(resp("61 01 3F AA", 0), 0)).toBeUndefined();
    const own = d.processFrame(resp("61 01 40 BB", 10 * MS), 1);
    expect(own?.data).toEqual(bytes("61 01 40 BB"));
    expect(d.flushAll().map((m) => Array.from(m.data))).toEqual([hex("61 01 3F AA")]);
  });

  it("does not let a request interrupt a burst", () => {
    const out = run([resp("61 01 01 AA", 0), req("21 01", 20 * MS), resp("61 01 02 BB", 40 * MS)]);
    expect(out.map((m) => Array.from(m.data))).toEqual([hex("21 01"), hex("61 01 AA BB")]);
  });

  it("joins 0x63 and 0x76 responses by service and closes them after more than 250 ms", () => {
    const out = run([
      resp("63 AA BB CC", 0),
      resp("63 DD EE", 100 * MS),
      resp("63 11 22", 400 * MS),
      resp("76 01", 450 * MS),
      resp("76 02 F3", 700 * MS),
    ]);
    expect(out.map((m) => [Array.from(m.data), m.frameCount])).toEqual([
      [hex("63 AA BB CC DD EE"), 2],
      [hex("63 11 22"), 1],
      [hex("76 01 02 F3"), 2],
    ]);
  });

  it("closes a stale service message itself when flushExpired was skipped", () => {
    const d = new KLineTpDecoder();
    d.processFrame(resp("63 AA", 0), 0);
    const closed = d.processFrame(resp("63 BB", 10 * 1000 * MS), 1);
    expect(closed?.data).toEqual(bytes("63 AA"));
    expect(d.flushAll().map((m) => Array.from(m.data))).toEqual([hex("63 BB")]);
  });

  it("delivers every frame's bytes exactly once (random traffic)", () => {
    const rnd = seededRandom(42);
    for (let round = 0; round < 50; round++) {
      const frames: CanFrame[] = [];
      let t = 0;
      for (let i = 0; i < 60; i++) {
        t += Math.floor(rnd() * 300 * MS);
        const kind = Math.floor(rnd() * 4);
        const counter = 1 + Math.floor(rnd() * 4);
        if (kind === 0) frames.push(resp(`61 01 0${counter} AA`, t));
        else if (kind === 1) frames.push(resp("63 BB CC", t));
        else if (kind === 2) frames.push(req("21 01", t));
        else frames.push(resp("62 F1 90 01", t));
      }
      const out = run(frames);
      const seen = out.flatMap((m) => m.frameIndices).sort((a, b) => a - b);
      expect(seen).toEqual(frames.map((_, i) => i));
      for (const m of out) expect(m.frameCount).toBe(m.frameIndices.length);
    }
  });

  it("ends the pass with flushAll in insertion order", () => {
    const d = new KLineTpDecoder();
    d.processFrame(resp("63 AA", 0), 0);
    d.processFrame(resp("61 01 01 AA", 1), 1);
    d.processFrame(resp("76 BB", 2), 2);
    expect(d.flushAll().map((m) => m.data[0])).toEqual([0x63, 0x61, 0x76]);
    expect(d.flushAll()).toEqual([]);
  });
});
