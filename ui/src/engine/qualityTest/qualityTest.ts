// The link quality test: numbered test frames sent on one identifier,
// collected as packets and measured for loss, duplicates, order, checksum
// errors, latency and jitter.
//
// Test frame (the first 8 payload bytes; later bytes are ignored):
//   0-1  marker 0xCA 0xFE
//   2-3  sequence number, unsigned 16-bit big-endian
//   4-5  sender time in ms modulo 65,536, unsigned 16-bit big-endian
//   6    test id
//   7    XOR of bytes 0-6
//
// Both 16-bit counters are unwrapped, so a test may run past 65,536 packets:
// every number is taken as the one nearest to the previous unwrapped value.

import type { CanFrame } from "../transport/types";

export interface QualityTestPacket {
  receivedTimestampUs: number;
  sequenceNumber: number;
  senderTimestampOffsetMs: number;
  testId: number;
  checksumValid: boolean;
  rawFrame: CanFrame;
}

export interface LatencyStats {
  min: number;
  max: number;
  avg: number;
  p50: number;
  p95: number;
  p99: number;
}

export interface JitterStats {
  min: number;
  max: number;
  avg: number;
}

export interface BurstLoss {
  startSeq: number;
  endSeq: number;
  count: number;
}

export interface QualityTestResult {
  testId: number;
  targetArbId: number;
  durationMs: number;
  totalReceived: number;
  duplicates: number;
  outOfOrder: number;
  checksumErrors: number;
  /** Unwrapped sequence numbers, ascending. */
  missingSequences: number[];
  latency: LatencyStats;
  jitter: JitterStats;
  lossPercent: number;
  burstLosses: BurstLoss[];
}

export type QualityTestStatus = "idle" | "success" | "warning" | "error";

const WRAP = 65_536;
const HALF = 32_768;
const MAX_TARGET = 0x1fffffff;

type ByteList = ArrayLike<number>;

/** At least 8 bytes, starting with the marker CA FE. */
export function isQualityTestPayload(bytes: ByteList): boolean {
  return bytes.length >= 8 && bytes[0] === 0xca && bytes[1] === 0xfe;
}

/** The packet a test frame carries; none for a frame that is not one. */
export function parseQualityTestFrame(frame: CanFrame): QualityTestPacket | undefined {
  const d = frame.data;
  if (!isQualityTestPayload(d)) return undefined;
  let xor = 0;
  for (let i = 0; i < 7; i++) xor ^= d[i];
  return {
    receivedTimestampUs: frame.timestamp_us,
    sequenceNumber: ((d[2] << 8) | d[3]) >>> 0,
    senderTimestampOffsetMs: ((d[4] << 8) | d[5]) >>> 0,
    testId: d[6],
    checksumValid: (d[7] & 0xff) === (xor & 0xff),
    rawFrame: frame,
  };
}

/** The target typed in the panel: hexadecimal digits only (blanks around allowed), 0 to 0x1FFFFFFF. */
export function parseTargetArbId(text: string): number | undefined {
  const t = text.trim();
  if (!/^[0-9a-fA-F]+$/.test(t)) return undefined;
  const value = parseInt(t, 16);
  return value <= MAX_TARGET ? value : undefined;
}

/** The 16-bit counter `raw` as the value nearest to `previous`, never below 0. */
function unwrapNear(raw: number, previous: number): number {
  let v = raw + Math.floor(previous / WRAP) * WRAP;
  if (v - previous > HALF && v >= WRAP) v -= WRAP;
  else if (previous - v > HALF) v += WRAP;
  return v;
}

/** The test id most packets carry; on a tie the one seen first. */
function dominantTestId(packets: readonly QualityTestPacket[]): number {
  const counts = new Map<number, number>();
  for (const p of packets) counts.set(p.testId, (counts.get(p.testId) ?? 0) + 1);
  let best = packets[0].testId;
  let bestCount = 0;
  for (const [id, n] of counts) {
    if (n > bestCount) {
      best = id;
      bestCount = n;
    }
  }
  return best;
}

/** What the analysis and the CSV lines share. */
interface Prepared {
  testId: number;
  /** The packets of the test id, in arrival order. */
  p: QualityTestPacket[];
  /** Unwrapped sequence number of each packet of `p`. */
  seq: number[];
  /** Per unwrapped sequence number: the earliest packet's index in `p`, in order of first arrival. */
  dedup: Map<number, number>;
  /** Per unwrapped sequence number: the unwrapped sender time of its packet in `dedup`. */
  senderMs: Map<number, number>;
  /** Smallest received-minus-sent offset of the deduplicated packets. */
  base: number;
}

function prepare(packets: readonly QualityTestPacket[]): Prepared {
  const testId = dominantTestId(packets);
  const p = packets.filter((x) => x.testId === testId);
  const seq: number[] = [];
  let prev = -1;
  for (const x of p) {
    const s = prev < 0 ? x.sequenceNumber : unwrapNear(x.sequenceNumber, prev);
    seq.push(s);
    prev = s;
  }
  const dedup = new Map<number, number>();
  for (let i = 0; i < p.length; i++) {
    const at = dedup.get(seq[i]);
    if (at === undefined || p[i].receivedTimestampUs < p[at].receivedTimestampUs) dedup.set(seq[i], i);
  }
  const bySeq = [...dedup.keys()].sort((a, b) => a - b);
  const senderMs = new Map<number, number>();
  let wraps = 0;
  let prevRaw = -1;
  for (const s of bySeq) {
    const raw = p[dedup.get(s)!].senderTimestampOffsetMs;
    if (prevRaw >= 0 && prevRaw - raw > HALF) wraps++;
    senderMs.set(s, raw + wraps * WRAP);
    prevRaw = raw;
  }
  let base = Infinity;
  for (const [s, i] of dedup) {
    const offset = p[i].receivedTimestampUs / 1000 - senderMs.get(s)!;
    if (offset < base) base = offset;
  }
  return { testId, p, seq, dedup, senderMs, base };
}

/** Nearest-rank percentile of an ascending list; 0 for an empty one. */
export function nearestRankPercentile(sorted: readonly number[], percent: number): number {
  const n = sorted.length;
  if (n === 0) return 0;
  const index = Math.min(n - 1, Math.max(0, Math.ceil((percent / 100) * n) - 1));
  return sorted[index];
}

/** Runs of consecutive missing numbers. */
export function groupBurstLosses(missing: readonly number[]): BurstLoss[] {
  const out: BurstLoss[] = [];
  let i = 0;
  while (i < missing.length) {
    let j = i;
    while (j + 1 < missing.length && missing[j + 1] === missing[j] + 1) j++;
    out.push({ startSeq: missing[i], endSeq: missing[j], count: missing[j] - missing[i] + 1 });
    i = j + 1;
  }
  return out;
}

function mean(list: readonly number[]): number {
  let sum = 0;
  for (const v of list) sum += v;
  return list.length === 0 ? 0 : sum / list.length;
}

/** Loss, order, checksum, latency and jitter figures of the test most packets belong to; none without packets. */
export function analyzeQualityTest(
  packets: readonly QualityTestPacket[],
  targetArbId: number,
): QualityTestResult | undefined {
  if (packets.length === 0) return undefined;
  const { testId, p, seq, dedup, senderMs, base } = prepare(packets);

  let duplicates = 0;
  let checksumErrors = 0;
  let outOfOrder = 0;
  let highest = -Infinity;
  let earliest = Infinity;
  let latest = -Infinity;
  const seen = new Set<number>();
  for (let i = 0; i < p.length; i++) {
    const s = seq[i];
    if (seen.has(s)) duplicates++;
    seen.add(s);
    if (!p[i].checksumValid) checksumErrors++;
    if (s < highest) outOfOrder++;
    if (s > highest) highest = s;
    const t = p[i].receivedTimestampUs;
    if (t < earliest) earliest = t;
    if (t > latest) latest = t;
  }

  let first = Infinity;
  let last = -Infinity;
  for (const s of dedup.keys()) {
    if (s < first) first = s;
    if (s > last) last = s;
  }
  const expected = last - first + 1;
  const missingSequences: number[] = [];
  for (let s = first; s <= last; s++) if (!dedup.has(s)) missingSequences.push(s);
  const lossPercent = expected > 0 ? (missingSequences.length / expected) * 100 : 0;

  const latencies: number[] = [];
  for (const [s, i] of dedup) {
    const l = p[i].receivedTimestampUs / 1000 - senderMs.get(s)! - base;
    if (Number.isFinite(l)) latencies.push(l);
  }
  latencies.sort((a, b) => a - b);
  const latency: LatencyStats =
    latencies.length === 0
      ? { min: 0, max: 0, avg: 0, p50: 0, p95: 0, p99: 0 }
      : {
          min: latencies[0],
          max: latencies[latencies.length - 1],
          avg: mean(latencies),
          p50: nearestRankPercentile(latencies, 50),
          p95: nearestRankPercentile(latencies, 95),
          p99: nearestRankPercentile(latencies, 99),
        };

  const arrivals = [...dedup.values()].map((i) => p[i].receivedTimestampUs).sort((a, b) => a - b);
  const intervals: number[] = [];
  for (let i = 1; i < arrivals.length; i++) intervals.push((arrivals[i] - arrivals[i - 1]) / 1000);
  const meanInterval = mean(intervals);
  const deviations = intervals.map((x) => Math.abs(x - meanInterval)).sort((a, b) => a - b);
  const jitter: JitterStats =
    deviations.length === 0
      ? { min: 0, max: 0, avg: 0 }
      : { min: deviations[0], max: deviations[deviations.length - 1], avg: mean(deviations) };

  return {
    testId,
    targetArbId,
    durationMs: (latest - earliest) / 1000,
    totalReceived: dedup.size,
    duplicates,
    outOfOrder,
    checksumErrors,
    missingSequences,
    latency,
    jitter,
    lossPercent,
    burstLosses: groupBurstLosses(missingSequences),
  };
}

/** "error", "warning" or "success" by the figures; "idle" without a result. */
export function qualityTestStatus(result: QualityTestResult | undefined): QualityTestStatus {
  if (!result) return "idle";
  if (result.lossPercent > 5 || result.checksumErrors > 0) return "error";
  if (result.lossPercent > 0 || result.outOfOrder > 0 || result.duplicates > 0) return "warning";
  return "success";
}

/**
 * One line per packet of the result's test, by sequence number (equal
 * numbers in arrival order): the packet's own numbers and its latency.
 */
export function qualityTestCsv(packets: readonly QualityTestPacket[], result: QualityTestResult): string {
  const lines = ["Sequence,ReceivedTimestamp,SenderOffset,TestId,ChecksumValid,Latency"];
  const own = packets.filter((x) => x.testId === result.testId);
  if (own.length > 0) {
    const { p, seq, senderMs, base } = prepare(own);
    const order = p.map((_, i) => i).sort((a, b) => seq[a] - seq[b] || a - b);
    for (const i of order) {
      const x = p[i];
      const latency = x.receivedTimestampUs / 1000 - senderMs.get(seq[i])! - base;
      lines.push(
        `${x.sequenceNumber},${x.receivedTimestampUs},${x.senderTimestampOffsetMs},${x.testId},${x.checksumValid},${latency.toFixed(3)}`,
      );
    }
  }
  return lines.join("\n");
}

/** The result and the test's packets as indented JSON; `now` is the export moment. */
export function qualityTestJson(
  packets: readonly QualityTestPacket[],
  result: QualityTestResult,
  targetArbId: number,
  now: Date = new Date(),
): string {
  const doc = {
    metadata: {
      testId: result.testId,
      startTime: now.toISOString(),
      targetArbId: "0x" + targetArbId.toString(16).toUpperCase(),
    },
    summary: {
      totalReceived: result.totalReceived,
      duplicates: result.duplicates,
      outOfOrder: result.outOfOrder,
      checksumErrors: result.checksumErrors,
      missingCount: result.missingSequences.length,
      lossPercent: result.lossPercent,
      durationMs: result.durationMs,
      latency: result.latency,
      jitter: result.jitter,
      burstLosses: result.burstLosses,
    },
    missingSequences: result.missingSequences,
    packets: packets
      .filter((x) => x.testId === result.testId)
      .map((x) => ({
        sequenceNumber: x.sequenceNumber,
        receivedTimestampUs: x.receivedTimestampUs,
        senderTimestampOffsetMs: x.senderTimestampOffsetMs,
        checksumValid: x.checksumValid,
      })),
  };
  return JSON.stringify(doc, null, 2);
}

/** "850 ms", "12.5 s", "2m 5.0s". */
export function formatTestDuration(ms: number): string {
  if (ms < 1000) return `${ms.toFixed(0)} ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)} s`;
  const minutes = Math.floor(ms / 60_000);
  return `${minutes}m ${((ms - minutes * 60_000) / 1000).toFixed(1)}s`;
}
