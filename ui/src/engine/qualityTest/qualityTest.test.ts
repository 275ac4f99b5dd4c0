import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import type { CanFrame } from "../transport/types";
import {
  analyzeQualityTest,
  formatTestDuration,
  isQualityTestPayload,
  parseQualityTestFrame,
  parseTargetArbId,
  qualityTestCsv,
  qualityTestJson,
  qualityTestStatus,
  type QualityTestPacket,
} from "./qualityTest";

/** A test frame as a generator sends it; `badChecksum` flips the last byte. */
function testFrame(t: number, seq: number, senderMs: number, testId = 1, badChecksum = false): CanFrame {
  const d = [0xca, 0xfe, (seq >> 8) & 0xff, seq & 0xff, (senderMs >> 8) & 0xff, senderMs & 0xff, testId];
  let x = 0;
  for (const b of d) x ^= b;
  d.push(badChecksum ? x ^ 0xff : x);
  return { timestamp_us: t, id: 0x7e0, dlc: 8, data: d };
}

function packet(t: number, seq: number, senderMs: number, testId = 1, badChecksum = false): QualityTestPacket {
  return parseQualityTestFrame(testFrame(t, seq, senderMs, testId, badChecksum))!;
}

/** Packets sent every 10 ms and received 2 ms later, for the given sequence numbers. */
const steady = (seqs: number[], testId = 1) =>
  seqs.map((s) => packet(s * 10_000 + 2_000, s, (s * 10) & 0xffff, testId));

describe("test frames", () => {
  it.each([
    ["8-byte test frame", [0xca, 0xfe, 0, 1, 0, 2, 3, 0], true],
    ["longer frame", [0xca, 0xfe, 0, 1, 0, 2, 3, 0, 9, 9], true],
    ["7 bytes", [0xca, 0xfe, 0, 1, 0, 2, 3], false],
    ["no marker", [0xfe, 0xca, 0, 1, 0, 2, 3, 0], false],
  ])("%s", (_name, bytes, ok) => {
    expect(isQualityTestPayload(bytes)).toBe(ok);
    expect(parseQualityTestFrame({ timestamp_us: 5, id: 1, dlc: bytes.length, data: bytes }) !== undefined).toBe(ok);
  });

  it("reads the big-endian numbers and checks the XOR of bytes 0-6", () => {
    const good = parseQualityTestFrame(testFrame(1234, 0xfffe, 0xabcd, 7))!;
    expect(good).toMatchObject({
      receivedTimestampUs: 1234,
      sequenceNumber: 0xfffe,
      senderTimestampOffsetMs: 0xabcd,
      testId: 7,
      checksumValid: true,
    });
    expect(parseQualityTestFrame(testFrame(1, 1, 1, 1, true))!.checksumValid).toBe(false);
  });
});

describe("analyzeQualityTest", () => {
  it("returns none without packets", () => expect(analyzeQualityTest([], 0x7e0)).toBeUndefined());

  it("finds missing numbers 4 and 5 as one burst: 20 % loss, status error", () => {
    const r = analyzeQualityTest(steady([1, 2, 3, 6, 7, 8, 9, 10]), 0x7e0)!;
    expect(r).toMatchObject({
      totalReceived: 8,
      missingSequences: [4, 5],
      lossPercent: 20,
      duplicates: 0,
      outOfOrder: 0,
      targetArbId: 0x7e0,
    });
    expect(r.burstLosses).toEqual([{ startSeq: 4, endSeq: 5, count: 2 }]);
    expect(qualityTestStatus(r)).toBe("error");
  });

  it("counts a duplicate and a reordered packet: 1, 2, 3, 2 gives a warning", () => {
    const r = analyzeQualityTest([...steady([1, 2, 3]), packet(40_000, 2, 20)], 0x7e0)!;
    expect(r).toMatchObject({ duplicates: 1, outOfOrder: 1, totalReceived: 3, lossPercent: 0 });
    expect(qualityTestStatus(r)).toBe("warning");
  });

  it.each([
    ["clean run", steady([1, 2, 3]), "success"],
    ["bad checksum", [...steady([1, 2]), packet(30_000, 3, 30, 1, true)], "error"],
    ["small loss", steady([...Array.from({ length: 30 }, (_, i) => i + 1), 32]), "warning"],
  ])("status of a %s", (_name, packets, status) => {
    expect(qualityTestStatus(analyzeQualityTest(packets, 1))).toBe(status);
  });

  it("status idle without a result", () => expect(qualityTestStatus(undefined)).toBe("idle"));

  it("unwraps the sender time: 65,530 then 4 keeps the latency undisturbed", () => {
    const r = analyzeQualityTest([packet(100_000, 1, 65_530), packet(110_000, 2, 4)], 0x7e0)!;
    expect(r.latency).toEqual({ min: 0, max: 0, avg: 0, p50: 0, p95: 0, p99: 0 });
  });

  it("takes nearest-rank percentiles: latencies 0, 1, 2, 3 give p50 1, p95 3, p99 3", () => {
    const r = analyzeQualityTest(
      [packet(10_000, 1, 10), packet(21_000, 2, 20), packet(32_000, 3, 30), packet(43_000, 4, 40)],
      1,
    )!;
    expect(r.latency).toEqual({ min: 0, max: 3, avg: 1.5, p50: 1, p95: 3, p99: 3 });
  });

  it("measures jitter as the deviation of the arrival intervals from their mean", () => {
    // Intervals 10, 20, 10, 20 ms: mean 15, deviations 5 each.
    const times = [0, 10_000, 30_000, 40_000, 60_000];
    const r = analyzeQualityTest(
      times.map((t, i) => packet(t, i, i * 10)),
      1,
    )!;
    expect(r.jitter).toEqual({ min: 5, max: 5, avg: 5 });
    expect(r.durationMs).toBe(60);
  });

  it("analyses only the test id most packets carry", () => {
    const packets = [
      ...steady([1, 2, 3], 2),
      ...steady(
        Array.from({ length: 10 }, (_, i) => i + 1),
        1,
      ),
    ];
    const r = analyzeQualityTest(packets, 0x7e0)!;
    expect(r.testId).toBe(1);
    expect(r.totalReceived).toBe(10);
    expect(qualityTestCsv(packets, r).split("\n").length).toBe(11);
    expect((JSON.parse(qualityTestJson(packets, r, 0x7e0)) as { packets: unknown[] }).packets.length).toBe(10);
    // On a tie the id seen first wins.
    expect(analyzeQualityTest([...steady([1], 5), ...steady([2], 4)], 1)!.testId).toBe(5);
  });

  it("keeps loss and order right past 65,536 packets: sequence numbers unwrap like the sender time", () => {
    const packets: QualityTestPacket[] = [];
    const total = 70_000;
    for (let n = 0; n < total; n++) {
      if (n === 65_537 || n === 65_538) continue; // lost right after the wrap
      packets.push(packet(n * 1_000 + 500, n & 0xffff, n & 0xffff));
    }
    // A late packet from before the wrap arrives after it.
    const late = packets.splice(65_534, 1)[0];
    packets.splice(65_540, 0, late);
    const r = analyzeQualityTest(packets, 1)!;
    expect(r.missingSequences).toEqual([65_537, 65_538]);
    expect(r.totalReceived).toBe(total - 2);
    expect(r.lossPercent).toBeCloseTo((2 / total) * 100, 10);
    expect(r.outOfOrder).toBe(1);
    expect(r.duplicates).toBe(0);
    expect(r.latency.max).toBeLessThanOrEqual(0.5);
  });
  it.each([
    ["across the wrap", [65_534, 65_535, 0, 1], [65_534, 65_535, 0, 1], [], 0],
    ["a late packet from before the wrap", [65_535, 0, 65_534, 1], [65_534, 65_535, 0, 1], [], 1],
    ["loss across the wrap, numbered after it", [65_534, 1, 2], [65_534, 1, 2], [65_535, 65_536], 0],
  ])("orders the CSV and counts loss %s", (_name, seqs, csvOrder, missing, reordered) => {
    const packets = seqs.map((s, i) => packet(10_000 * (i + 1), s, 10 * (i + 1)));
    const r = analyzeQualityTest(packets, 1)!;
    expect(r.missingSequences).toEqual(missing);
    expect(r.outOfOrder).toBe(reordered);
    expect(
      qualityTestCsv(packets, r)
        .split("\n")
        .slice(1)
        .map((l) => Number(l.split(",")[0])),
    ).toEqual(csvOrder);
  });
});

describe("exports", () => {
  // Loss of 4, a duplicate of 2, 6 before 5, a bad checksum on 7, sender time wrapping between 5 and 6.
  const fixture = [
    packet(1_000, 1, 65_500),
    packet(12_000, 2, 65_510),
    packet(21_500, 3, 65_520),
    packet(23_000, 2, 65_510),
    packet(52_000, 6, 14),
    packet(53_500, 5, 65_540 & 0xffff),
    packet(62_250, 7, 24, 1, true),
    packet(70_000, 1, 0, 9),
  ];
  const golden = (name: string) => readFileSync(new URL(`./testdata/${name}`, import.meta.url), "utf8");
  const result = analyzeQualityTest(fixture, 0x18daf110)!;

  it("writes the CSV lines by sequence number with latencies", () => {
    expect(qualityTestCsv(fixture, result)).toBe(golden("quality-test.csv"));
  });

  it("writes the JSON with its keys in order", () => {
    expect(qualityTestJson(fixture, result, 0x18daf110, new Date(Date.UTC(2025, 5, 1, 8, 15, 30, 123)))).toBe(
      golden("quality-test.json"),
    );
  });
});

describe("parseTargetArbId and formatTestDuration", () => {
  it.each([
    ["7E0", 0x7e0],
    [" 7e0 ", 0x7e0],
    ["18DAF110", 0x18daf110],
    ["1FFFFFFF", 0x1fffffff],
    ["20000000", undefined],
    ["", undefined],
    ["0x7E0", undefined],
    ["7E0G", undefined],
    ["-1", undefined],
  ])("target %j", (text, id) => expect(parseTargetArbId(text)).toBe(id));

  it.each([
    [0, "0 ms"],
    [999.4, "999 ms"],
    [1000, "1.0 s"],
    [12_345, "12.3 s"],
    [59_940, "59.9 s"],
    [60_000, "1m 0.0s"],
    [125_500, "2m 5.5s"],
  ])("%d ms → %s", (ms, text) => expect(formatTestDuration(ms)).toBe(text));
});
