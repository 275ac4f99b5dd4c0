// Response timing of diagnostic traffic: pairs stored requests with their
// responses and reduces the time differences to statistics, overall and per
// responding ECU. One collector serves one export; it sees every stored message
// once, in stored order.

import type { TransportMessage } from "../engine";

export interface TimingStatistics {
  count: number;
  bestUs: number;
  averageUs: number;
  worstUs: number;
  /** Population standard deviation. */
  jitterUs: number;
  /** 95th percentile by nearest rank. */
  p95Us: number;
}

export interface EcuTimingStatistics extends TimingStatistics {
  /** The responder's CAN ID. */
  id: number;
}

export type TimingBasis = "request_end" | "request_start";

export interface ResponseTiming {
  overall: TimingStatistics | null;
  /** In the order in which each responder's first sample was taken. */
  ecus: EcuTimingStatistics[];
  basis: TimingBasis;
  skippedResponses: number;
  pendingResponses: number;
}

export interface PendingTimingRequest {
  message: TransportMessage;
  included: boolean;
  answered: Set<number>;
  ambiguous: boolean;
}

export interface TimingSample {
  id: number;
  fromStart: number;
  /** Undefined when the request's frames cannot be traced. */
  fromEnd: number | undefined;
}

/** The part of a stored frame the collector reads. */
export interface TimingFrame {
  timestamp_us: number;
  id: number;
}

/** The source's frames, by index; a frame list or a lookup over a column store. */
export type TimingFrames = readonly TimingFrame[] | ((index: number) => TimingFrame | undefined);

const KNOWN_SERVICES = new Set<number>([
  0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x10, 0x11, 0x12, 0x13, 0x14, 0x17, 0x18, 0x19, 0x1a,
  0x20, 0x21, 0x22, 0x23, 0x24, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2c, 0x2e, 0x2f, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35,
  0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3d, 0x3e, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
]);
const ONE_BYTE_KEY = new Set([0x01, 0x02, 0x09, 0x1a, 0x21, 0x36]);
const TWO_BYTE_KEY = new Set([0x22, 0x2e, 0x2f]);
const MASKED_KEY = new Set([0x10, 0x11, 0x19, 0x27, 0x28, 0x3e, 0x83, 0x85, 0x86, 0x87]);
const TIMED_PROTOCOLS = new Set(["isotp", "isotp-cea", "tp20", "kline"]);
const RESPONSE_PENDING = 0x78;

export function isFunctionalRequestId(id: number): boolean {
  return id === 0x7df || (id & 0x1fff0000) === 0x18db0000;
}

function protocolOf(m: TransportMessage): string {
  return m.transportProtocol ?? "isotp";
}

function text(v: number | undefined): string {
  return v === undefined ? "" : String(v);
}

/** The part of a message's payload that tells requests of one service apart. */
export function timingSubKey(m: TransportMessage, service: number): string {
  const d = m.data;
  const proto = protocolOf(m);
  if (service === 0x36 && (proto === "tp20" || proto === "kline")) return "";
  if (ONE_BYTE_KEY.has(service)) return text(d[1]);
  if (TWO_BYTE_KEY.has(service)) return d.slice(1, 3).join(",");
  if (service === 0x31) {
    const parts = [d[1] === undefined ? undefined : d[1] & 0x7f, d[2], d[3]].filter((v) => v !== undefined);
    return parts.join(",");
  }
  if (MASKED_KEY.has(service)) return d[1] === undefined ? "" : String(d[1] & 0x7f);
  return "";
}

/** Whether `response` can be an answer to `request` by protocol and addressing. */
export function answers(response: TransportMessage, request: TransportMessage): boolean {
  if (protocolOf(response) !== protocolOf(request)) return false;
  if (response.extendedAddr !== request.extendedAddr) return false;
  if (response.rxId !== request.txId) return false;
  const q = request.txId;
  const r = response.txId;
  if (q === 0x7df) return r >= 0x7e8 && r <= 0x7ef;
  if ((q & 0x1fff0000) === 0x18db0000) return (r & 0x1fffff00) === (0x18da0000 | ((q & 0xff) << 8));
  if (q >= 0x7e0 && q <= 0x7e7) return r === q + 8;
  if ((q & 0x1fff0000) === 0x18da0000) return r === (0x18da0000 | ((q & 0xff) << 8) | ((q >>> 8) & 0xff));
  return request.rxId === r;
}

/** Statistics of a non-empty value list; mean and deviation in one pass. */
export function timingStatistics(values: readonly number[]): TimingStatistics {
  let mean = 0;
  let m2 = 0;
  let best = Infinity;
  let worst = -Infinity;
  values.forEach((x, i) => {
    const delta = x - mean;
    mean += delta / (i + 1);
    m2 += delta * (x - mean);
    if (x < best) best = x;
    if (x > worst) worst = x;
  });
  const n = values.length;
  const sorted = [...values].sort((a, b) => a - b);
  const rank = Math.max(1, Math.ceil(n * 0.95));
  return {
    count: n,
    bestUs: best,
    averageUs: mean,
    worstUs: worst,
    jitterUs: Math.sqrt(m2 / n),
    p95Us: sorted[rank - 1],
  };
}

export class ResponseTimingCollector {
  private readonly frameAt: (index: number) => TimingFrame | undefined;
  private readonly pending = new Map<number, Map<string, PendingTimingRequest>>();
  private readonly samples: TimingSample[] = [];
  private skippedResponses = 0;
  private pendingResponses = 0;

  constructor(frames: TimingFrames) {
    this.frameAt = typeof frames === "function" ? frames : (i) => frames[i];
  }

  observe(m: TransportMessage, included: boolean): void {
    const isResponse = m.direction === "response";
    const skip = (): void => {
      if (included) this.skippedResponses += 1;
    };
    const d = m.data;
    const takesPart =
      TIMED_PROTOCOLS.has(protocolOf(m)) &&
      m.messageKind !== "transport" &&
      d.length > 0 &&
      m.complete &&
      !(d[0] === 0x7f && d.length < 3);
    if (!takesPart) {
      if (isResponse) skip();
      return;
    }
    const negative = d[0] === 0x7f;
    const service = !isResponse ? d[0] : negative ? d[1] : d[0] - 0x40;
    if (!KNOWN_SERVICES.has(service)) {
      if (isResponse) skip();
      return;
    }
    let entries = this.pending.get(service);
    if (!isResponse) {
      if (!entries) this.pending.set(service, (entries = new Map()));
      const key = [
        protocolOf(m),
        m.txId,
        isFunctionalRequestId(m.txId) ? "*" : text(m.rxId),
        text(m.extendedAddr),
        timingSubKey(m, service),
      ].join(":");
      const previous = entries.get(key);
      entries.set(key, {
        message: m,
        included,
        answered: new Set(),
        ambiguous: previous !== undefined && previous.answered.size === 0,
      });
      return;
    }

    const subKey = timingSubKey(m, service);
    const candidates: [string, PendingTimingRequest][] = [];
    for (const [key, entry] of entries ?? []) {
      if (!answers(m, entry.message)) continue;
      if (!negative && timingSubKey(entry.message, service) !== subKey) continue;
      candidates.push([key, entry]);
    }
    const forget = (key: string, entry: PendingTimingRequest): void => {
      if (!isFunctionalRequestId(entry.message.txId)) entries?.delete(key);
    };
    if (candidates.length !== 1 || candidates[0][1].ambiguous) {
      skip();
      for (const [key, entry] of candidates) {
        entry.answered.add(m.txId);
        forget(key, entry);
      }
      return;
    }
    if (negative && d[2] === RESPONSE_PENDING) {
      if (included) this.pendingResponses += 1;
      return;
    }
    const [key, entry] = candidates[0];
    forget(key, entry);
    const request = entry.message;
    const delta = m.timestamp_us - request.timestamp_us;
    if (!included || !entry.included || !Number.isFinite(delta) || delta < 0 || entry.answered.has(m.txId)) {
      // A filtered-out response counts nowhere; `skip` only counts included ones.
      skip();
      return;
    }
    entry.answered.add(m.txId);

    const last = this.trustedLastFrame(request);
    if (last !== undefined && (last.timestamp_us < request.timestamp_us || last.timestamp_us > m.timestamp_us)) {
      this.skippedResponses += 1;
      return;
    }
    this.samples.push({
      id: m.txId,
      fromStart: delta,
      fromEnd: last === undefined ? undefined : m.timestamp_us - last.timestamp_us,
    });
  }

  /** The request's last frame when its frame list can be traced back to the frames, else undefined. */
  private trustedLastFrame(request: TransportMessage): TimingFrame | undefined {
    const idx = request.frameIndices;
    if (idx.length === 0 || idx.length !== request.frameCount) return undefined;
    const first = this.frameAt(idx[0]);
    if (!first || first.timestamp_us !== request.timestamp_us || first.id !== request.txId) return undefined;
    const last = this.frameAt(idx[idx.length - 1]);
    if (!last || last.id !== request.txId) return undefined;
    return last;
  }

  result(): ResponseTiming {
    const endBased = this.samples.length > 0 && this.samples.every((s) => s.fromEnd !== undefined);
    const valueOf = (s: TimingSample): number => (endBased ? (s.fromEnd as number) : s.fromStart);
    const perEcu = new Map<number, number[]>();
    for (const s of this.samples) {
      let list = perEcu.get(s.id);
      if (!list) perEcu.set(s.id, (list = []));
      list.push(valueOf(s));
    }
    return {
      overall: this.samples.length > 0 ? timingStatistics(this.samples.map(valueOf)) : null,
      ecus: [...perEcu].map(([id, values]) => ({ ...timingStatistics(values), id })),
      basis: endBased ? "request_end" : "request_start",
      skippedResponses: this.skippedResponses,
      pendingResponses: this.pendingResponses,
    };
  }
}
