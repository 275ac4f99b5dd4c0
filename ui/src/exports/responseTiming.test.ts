import { describe, expect, it } from "vitest";
import type { TransportMessage } from "../engine";
import { ResponseTimingCollector, answers, timingStatistics, timingSubKey, type TimingFrame } from "./responseTiming";

function msg(
  p: Partial<TransportMessage> & Pick<TransportMessage, "txId" | "direction" | "data" | "timestamp_us">,
): TransportMessage {
  return { frameCount: 1, complete: true, frameIndices: [], dlc: p.data.length, ...p };
}
const req = (t: number, txId: number, data: number[], rest: Partial<TransportMessage> = {}) =>
  msg({ timestamp_us: t, txId, rxId: rest.rxId, direction: "request", data: Uint8Array.from(data), ...rest });
const resp = (t: number, txId: number, rxId: number, data: number[], rest: Partial<TransportMessage> = {}) =>
  msg({ timestamp_us: t, txId, rxId, direction: "response", data: Uint8Array.from(data), ...rest });

describe("answers", () => {
  const cases: [string, number, number | undefined, number, boolean][] = [
    // name, request txId, request rxId, response txId, answers
    ["OBD functional to 0x7E8", 0x7df, undefined, 0x7e8, true],
    ["OBD functional to 0x7EF", 0x7df, undefined, 0x7ef, true],
    ["OBD functional not 0x7F0", 0x7df, undefined, 0x7f0, false],
    ["29-bit functional to its tester", 0x18db33f1, undefined, 0x18daf110, true],
    ["29-bit functional, other tester", 0x18db33f1, undefined, 0x18daf210, false],
    ["physical 0x7E0 to 0x7E8", 0x7e0, 0x7e8, 0x7e8, true],
    ["physical 0x7E3 not 0x7E8", 0x7e3, 0x7e8, 0x7e8, false],
    ["29-bit physical swaps bytes", 0x18da10f1, undefined, 0x18daf110, true],
    ["29-bit physical, wrong source", 0x18da10f1, undefined, 0x18daf111, false],
    ["other IDs use the request's rxId", 0x700, 0x708, 0x708, true],
    ["other IDs, rxId differs", 0x700, 0x709, 0x708, false],
  ];
  it.each(cases)("%s", (_n, qTx, qRx, rTx, expected) => {
    expect(answers(resp(1, rTx, qTx, [0x50]), req(0, qTx, [0x10], { rxId: qRx }))).toBe(expected);
  });

  it.each([
    ["response rxId must be the request's txId", {}, { rxId: 0x7e1 }],
    ["protocol differs (absent is isotp)", {}, { transportProtocol: "kline" as const }],
    ["extended address differs", { extendedAddr: 1 }, { extendedAddr: 2 }],
  ])("rejects when %s", (_n, q, r) => {
    expect(answers(resp(1, 0x7e8, 0x7e0, [0x50], r), req(0, 0x7e0, [0x10], q))).toBe(false);
  });
  it("absent protocol matches isotp", () => {
    expect(answers(resp(1, 0x7e8, 0x7e0, [0x50], { transportProtocol: "isotp" }), req(0, 0x7e0, [0x10]))).toBe(true);
  });
});

describe("timingSubKey", () => {
  const cases: [string, number, number[], TransportMessage["transportProtocol"], string][] = [
    ["OBD mode 01 PID", 0x01, [0x01, 0x0c], undefined, "12"],
    ["ReadDataByIdentifier two bytes", 0x22, [0x22, 0xf1, 0x90], undefined, "241,144"],
    ["ReadDataByIdentifier cut short", 0x22, [0x22, 0xf1], undefined, "241"],
    ["RoutineControl masks the type", 0x31, [0x31, 0x81, 0xff, 0x00], undefined, "1,255,0"],
    ["session control masks suppress bit", 0x10, [0x10, 0x83], undefined, "3"],
    ["session control without byte 1", 0x10, [0x10], undefined, ""],
    ["TransferData on isotp keys the block", 0x36, [0x36, 0x05, 0xaa], undefined, "5"],
    ["TransferData on tp20 has no key", 0x36, [0x36, 0x05], "tp20", ""],
    ["TransferData on kline has no key", 0x36, [0x36, 0x05], "kline", ""],
    ["other services have no key", 0x34, [0x34, 0x00, 0x44], undefined, ""],
  ];
  it.each(cases)("%s", (_n, sid, data, transportProtocol, expected) => {
    expect(timingSubKey(req(0, 0x7e0, data, { transportProtocol }), sid)).toBe(expected);
  });
});

describe("ResponseTimingCollector scenarios", () => {
  it("two ECUs answer one functional request; a second answer of one is skipped", () => {
    const c = new ResponseTimingCollector([]);
    c.observe(req(1000, 0x7df, [0x01, 0x00]), true);
    c.observe(resp(1500, 0x7e8, 0x7df, [0x41, 0x00]), true);
    c.observe(resp(1800, 0x7e9, 0x7df, [0x41, 0x00]), true);
    c.observe(resp(1900, 0x7e8, 0x7df, [0x41, 0x00]), true);
    const r = c.result();
    expect(r.ecus.map((e) => [e.id, e.count, e.averageUs])).toEqual([
      [0x7e8, 1, 500],
      [0x7e9, 1, 800],
    ]);
    expect(r.skippedResponses).toBe(1);
    expect(r.basis).toBe("request_start");
  });

  it("a repeated request before any answer makes the response ambiguous", () => {
    const c = new ResponseTimingCollector([]);
    c.observe(req(0, 0x7e0, [0x22, 0xf1, 0x90], { rxId: 0x7e8 }), true);
    c.observe(req(100, 0x7e0, [0x22, 0xf1, 0x90], { rxId: 0x7e8 }), true);
    c.observe(resp(300, 0x7e8, 0x7e0, [0x62, 0xf1, 0x90, 1]), true);
    const r = c.result();
    expect(r.overall).toBeNull();
    expect(r.skippedResponses).toBe(1);
  });

  it("response pending then positive: one pending, one sample from the first request", () => {
    const c = new ResponseTimingCollector([]);
    c.observe(req(0, 0x7e0, [0x31, 0x01, 0xff, 0x00], { rxId: 0x7e8 }), true);
    c.observe(resp(200, 0x7e8, 0x7e0, [0x7f, 0x31, 0x78]), true);
    c.observe(resp(5000, 0x7e8, 0x7e0, [0x71, 0x01, 0xff, 0x00]), true);
    const r = c.result();
    expect(r.pendingResponses).toBe(1);
    expect(r.overall?.count).toBe(1);
    expect(r.overall?.averageUs).toBe(5000);
  });

  it("a filtered request makes its response skipped; a filtered response counts nowhere", () => {
    const c = new ResponseTimingCollector([]);
    c.observe(req(0, 0x7e0, [0x10, 0x03], { rxId: 0x7e8 }), false);
    c.observe(resp(100, 0x7e8, 0x7e0, [0x50, 0x03]), true);
    c.observe(req(1000, 0x7e0, [0x10, 0x03], { rxId: 0x7e8 }), true);
    c.observe(resp(1100, 0x7e8, 0x7e0, [0x50, 0x03]), false);
    const r = c.result();
    expect(r.skippedResponses).toBe(1);
    expect(r.overall).toBeNull();
    expect(r.ecus).toEqual([]);
    expect(r.basis).toBe("request_start");
  });

  it.each([
    ["unknown service", resp(100, 0x7e8, 0x7e0, [0x7a])],
    ["short negative response", resp(100, 0x7e8, 0x7e0, [0x7f, 0x10])],
    ["incomplete message", resp(100, 0x7e8, 0x7e0, [0x50, 0x03], { complete: false })],
    ["transport control message", resp(100, 0x7e8, 0x7e0, [0x50, 0x03], { messageKind: "transport" })],
    ["J1939 traffic", resp(100, 0x7e8, 0x7e0, [0x50, 0x03], { transportProtocol: "j1939" })],
  ])("an included response that cannot take part is skipped: %s", (_n, m) => {
    const c = new ResponseTimingCollector([]);
    c.observe(m, true);
    c.observe(m, false);
    expect(c.result().skippedResponses).toBe(1);
  });

  it("traced frames give end-based values; one untraceable sample switches all to start-based", () => {
    const frames: TimingFrame[] = [
      { timestamp_us: 0, id: 0x7e0 },
      { timestamp_us: 50, id: 0x7e8 },
      { timestamp_us: 80, id: 0x7e0 },
      { timestamp_us: 1000, id: 0x7e0 },
    ];
    const run = (withKline: boolean) => {
      const c = new ResponseTimingCollector(frames);
      c.observe(
        req(0, 0x7e0, [0x2e, 1, 2, 3, 4, 5, 6, 7, 8], { rxId: 0x7e8, frameCount: 2, frameIndices: [0, 2] }),
        true,
      );
      c.observe(resp(300, 0x7e8, 0x7e0, [0x6e, 1, 2]), true);
      if (withKline) {
        c.observe(req(1000, 0x10, [0x1a, 0x90], { rxId: 0xf1, transportProtocol: "kline" }), true);
        c.observe(resp(1400, 0xf1, 0x10, [0x5a, 0x90], { transportProtocol: "kline" }), true);
      }
      return c.result();
    };
    const traced = run(false);
    expect(traced.basis).toBe("request_end");
    expect(traced.overall?.averageUs).toBe(220);
    const mixed = run(true);
    expect(mixed.basis).toBe("request_start");
    expect(mixed.ecus.map((e) => [e.id, e.averageUs])).toEqual([
      [0x7e8, 300],
      [0xf1, 400],
    ]);
  });

  it("a traced request whose last frame lies after the response is skipped", () => {
    const frames: TimingFrame[] = [
      { timestamp_us: 0, id: 0x7e0 },
      { timestamp_us: 900, id: 0x7e0 },
    ];
    const c = new ResponseTimingCollector(frames);
    c.observe(req(0, 0x7e0, [0x2e, 1, 2, 3], { rxId: 0x7e8, frameCount: 2, frameIndices: [0, 1] }), true);
    c.observe(resp(300, 0x7e8, 0x7e0, [0x6e, 1, 2]), true);
    expect(c.result()).toMatchObject({ overall: null, skippedResponses: 1 });
  });
});

describe("timingStatistics", () => {
  function twoPass(values: number[]) {
    const mean = values.reduce((a, b) => a + b, 0) / values.length;
    const variance = values.reduce((a, v) => a + (v - mean) ** 2, 0) / values.length;
    return { mean, jitter: Math.sqrt(variance) };
  }
  // A fixed-seed generator keeps failures reproducible.
  function lcg(seed: number) {
    let s = seed >>> 0;
    return () => (s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 2 ** 32;
  }

  it("matches a two-pass reference on random data", () => {
    const rand = lcg(7);
    for (let round = 0; round < 50; round++) {
      const n = 1 + Math.floor(rand() * 300);
      const offset = rand() < 0.5 ? 0 : 1e9; // large offsets stress cancellation
      const values = Array.from({ length: n }, () => offset + Math.floor(rand() * 100_000));
      const s = timingStatistics(values);
      const ref = twoPass(values);
      expect(s.averageUs).toBeCloseTo(ref.mean, 3);
      expect(s.jitterUs).toBeCloseTo(ref.jitter, 3);
      expect(s.bestUs).toBe(Math.min(...values));
      expect(s.worstUs).toBe(Math.max(...values));
      const sorted = [...values].sort((a, b) => a - b);
      expect(s.p95Us).toBe(sorted[Math.ceil(n * 0.95) - 1]);
    }
  });

  it.each([
    [[7], 7],
    [[1, 2], 2],
    [Array.from({ length: 20 }, (_, i) => i + 1), 19],
    [Array.from({ length: 21 }, (_, i) => 21 - i), 20],
  ])("p95 by nearest rank of %j is %d", (values, p95) => {
    expect(timingStatistics(values).p95Us).toBe(p95);
  });
});
