// Frame records for tests and benchmarks: single frames, a decoder feed and a
// logger-like stream.

import { type CanFrame, type Direction, type TransportMessage } from "../engine";
import { hex } from "./bytes";
import { seededRandom } from "./random";

export function frame(id: number, bytes: string | number[], timestamp_us = 0, kline = false): CanFrame {
  const data = typeof bytes === "string" ? hex(bytes) : bytes;
  return kline
    ? { timestamp_us, id, extended: false, is_fd: false, is_kline: true, dlc: data.length, data }
    : { timestamp_us, id, extended: id > 0x7ff, is_fd: false, dlc: data.length, data };
}

/** A complete single-frame ISO-TP message at time 0 carrying `data` (hex text). */
export function isotpMessage(
  txId: number,
  rxId: number | undefined,
  direction: Direction,
  data: string,
  extra: Partial<TransportMessage> = {},
): TransportMessage {
  const bytes = Uint8Array.from(hex(data));
  return {
    timestamp_us: 0,
    txId,
    rxId,
    direction,
    data: bytes,
    frameCount: 1,
    complete: true,
    frameIndices: [0],
    dlc: bytes.length,
    transportProtocol: "isotp",
    ...extra,
  };
}

export interface Processor {
  processFrame(frame: CanFrame, frameIndex: number): TransportMessage | undefined;
}

/** Feeds frames with their list index; returns the result of every call. */
export function feed(decoder: Processor, frames: CanFrame[]): (TransportMessage | undefined)[] {
  return frames.map((f, i) => decoder.processFrame(f, i));
}

export function canFrame(id: number, data: number[], timestamp_us: number, extended = id > 0x7ff): CanFrame {
  return {
    timestamp_us,
    id,
    extended,
    is_fd: false,
    is_kline: false,
    bitrate_switch: false,
    error_state_indicator: false,
    dlc: data.length,
    data,
  };
}

/**
 * A stream like a network logger delivers: body-CAN broadcast frames at
 * fixed cycles, UDS over ISO-TP (single and multi-frame, with flow control,
 * negative answers and response-pending), 29-bit diagnostics, a few CAN FD
 * frames and now and then several frames with the same timestamp.
 */
export function loggerStream(count: number, seed = 1): CanFrame[] {
  const rnd = seededRandom(seed);
  const int = (n: number) => Math.floor(rnd() * n);
  const out: CanFrame[] = [];
  let t = 1_700_000_000_000_000;
  const push = (id: number, data: number[], fd = false) => {
    if (out.length >= count) return;
    if (rnd() > 0.05) t += 100 + int(600); // sometimes the same time stamp
    const f = canFrame(id, data, t);
    if (fd) {
      f.is_fd = true;
      f.bitrate_switch = rnd() < 0.5;
    }
    out.push(f);
  };
  const pad = (a: number[]) => {
    while (a.length < 8) a.push(0xaa);
    return a;
  };
  const isotp = (tx: number, rx: number, payload: number[]) => {
    if (payload.length <= 7) {
      push(tx, pad([payload.length, ...payload]));
      return;
    }
    push(tx, [0x10 | (payload.length >> 8), payload.length & 0xff, ...payload.slice(0, 6)]);
    push(rx, pad([0x30, 0, 0]));
    let sn = 1;
    for (let p = 6; p < payload.length; p += 7) push(tx, pad([0x20 | (sn++ & 0xf), ...payload.slice(p, p + 7)]));
  };
  const bytes = (n: number) => Array.from({ length: n }, () => int(256));
  const pairs: Array<[number, number]> = [
    [0x7e0, 0x7e8],
    [0x7e1, 0x7e9],
    [0x18da10f1, 0x18daf110],
  ];
  const broadcast = [0x0a0, 0x1a0, 0x2c4, 0x3b3, 0x4f0, 0x18fef100];
  while (out.length < count) {
    const r = rnd();
    if (r < 0.6) {
      const id = broadcast[int(broadcast.length)];
      push(id, bytes(id === 0x4f0 ? 2 + int(7) : 8));
    } else if (r < 0.62) {
      push(0x5f0, bytes(12 + int(53)), true);
    } else {
      const [tester, ecu] = pairs[int(pairs.length)];
      const k = int(6);
      if (k === 0) {
        isotp(tester, ecu, [0x22, 0xf1, 0x90]);
        isotp(ecu, tester, [0x62, 0xf1, 0x90, ...bytes(17)]);
      } else if (k === 1) {
        isotp(tester, ecu, [0x19, 0x02, 0xff]);
        isotp(ecu, tester, [0x59, 0x02, 0xff, ...bytes(4 * int(12))]);
      } else if (k === 2) {
        isotp(tester, ecu, [0x31, 0x01, 0xff, 0x00]);
        isotp(ecu, tester, [0x7f, 0x31, 0x78]);
        isotp(ecu, tester, [0x71, 0x01, 0xff, 0x00]);
      } else if (k === 3) {
        isotp(tester, ecu, [0x3e, 0x00]);
        isotp(ecu, tester, [0x7e, 0x00]);
      } else if (k === 4) {
        isotp(tester, ecu, [0x22, 0xf1, 0x87]);
        isotp(ecu, tester, [0x7f, 0x22, 0x31]);
      } else {
        isotp(tester, ecu, [0x36, 1 + int(255), ...bytes(20 + int(60))]);
        isotp(ecu, tester, [0x76, 1]);
      }
    }
  }
  return out;
}
