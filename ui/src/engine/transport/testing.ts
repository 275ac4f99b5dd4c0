// Small builders shared by the transport tests.

import type { CanFrame, TransportMessage } from "./types";
export { seededRandom as prng } from "../../testing/random";

/** "02 10 03" → [2, 16, 3]. */
export function hex(text: string): number[] {
  const t = text.replace(/\s+/g, "");
  const out: number[] = [];
  for (let i = 0; i < t.length; i += 2) out.push(parseInt(t.slice(i, i + 2), 16));
  return out;
}

export function frame(id: number, bytes: string | number[], timestamp_us = 0, kline = false): CanFrame {
  const data = typeof bytes === "string" ? hex(bytes) : bytes;
  return kline
    ? { timestamp_us, id, extended: false, is_fd: false, is_kline: true, dlc: data.length, data }
    : { timestamp_us, id, extended: id > 0x7ff, is_fd: false, dlc: data.length, data };
}

export interface Processor {
  processFrame(frame: CanFrame, frameIndex: number): TransportMessage | undefined;
}

/** Feeds frames with their list index; returns the result of every call. */
export function feed(decoder: Processor, frames: CanFrame[]): (TransportMessage | undefined)[] {
  return frames.map((f, i) => decoder.processFrame(f, i));
}

