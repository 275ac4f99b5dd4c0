// Frame sets for the per-frame benchmark, held in the store's column layout
// (`FrameColumns`): the shell benchmark's frames (classic and FD), the seeded
// diagnostic trace of trace.ts, TP2.0 sessions and K-Line sessions.

import { FRAME_FD, FRAME_KLINE, FrameColumns, FRAME_EXTENDED } from "../../src/logs";
import { seededRandom } from "../../src/testing";
import { buildTrace } from "./trace";

function columns(count: number): FrameColumns {
  return new FrameColumns(count, count * 8);
}

function push(cols: FrameColumns, t: number, id: number, flags: number, data: ArrayLike<number>): void {
  const bytes = cols.reserveBytes(data.length);
  for (let k = 0; k < data.length; k++) bytes[cols.byteLength + k] = data[k];
  cols.commit(t, id, flags, data.length);
}

/**
 * The frames of bench/shell: a batch of `perBatch` frames on identifiers
 * 0x700-0x73F in turn, 250 us apart, byte b of frame i = (i*7 + b*13) & 0xff,
 * sent again and again with its times moved on by `shiftUs` each time (so a
 * batch may start before the previous one ended, as in the shell benchmark).
 * With `cycle` the times start over after that many batches, as in the live
 * benchmark (bench/live), which sends 16 batches again and again.
 * Many of the frames read as ISO-TP single, first, consecutive and
 * flow-control frames.
 */
export function shellFrames(
  count: number,
  bytes: number,
  perBatch: number,
  shiftUs: number,
  cycle = Infinity,
): FrameColumns {
  const cols = columns(count);
  const data = new Uint8Array(bytes);
  for (let n = 0; n < count; n++) {
    const i = n % perBatch;
    const batch = Math.floor(n / perBatch) % cycle;
    for (let b = 0; b < bytes; b++) data[b] = (i * 7 + b * 13) & 0xff;
    push(cols, 1_734_000_000_000_000 + batch * shiftUs + i * 250, 0x700 + (i % 64), bytes > 8 ? FRAME_FD : 0, data);
  }
  return cols;
}

/** The seeded UDS + J1939 + noise trace of trace.ts. */
export function diagnosticTrace(count: number): FrameColumns {
  const trace = buildTrace(count);
  const cols = columns(trace.count);
  for (let i = 0; i < trace.count; i++) {
    const id = trace.ids[i];
    push(
      cols,
      trace.timestamps[i],
      id,
      id > 0x7ff ? FRAME_EXTENDED : 0,
      trace.bytes.subarray(i * 8, i * 8 + trace.lengths[i]),
    );
  }
  return cols;
}

/**
 * KWP2000 over TP2.0: a channel to one of four controllers, connection set-up,
 * requests and multi-packet answers with acknowledgements, keep-alives and a
 * disconnect; one session after another.
 */
export function tp20Sessions(count: number, seed = 3): FrameColumns {
  const rnd = seededRandom(seed);
  const int = (n: number) => Math.floor(rnd() * n);
  const cols = columns(count);
  let t = 1_700_000_000_000_000;
  const frame = (id: number, data: number[]) => {
    if (cols.length < count) push(cols, (t += 200 + int(800)), id, 0, data);
  };
  // Data packets: the first carries the length; the last has bit 0x10 set.
  const send = (tx: number, rx: number, payload: number[], seq: { n: number }) => {
    const body = [payload.length >> 8, payload.length & 0xff, ...payload];
    for (let pos = 0; pos < body.length; pos += 7) {
      const last = pos + 7 >= body.length;
      frame(tx, [(last ? 0x10 : 0x20) | (seq.n & 0x0f), ...body.slice(pos, pos + 7)]);
      seq.n = (seq.n + 1) & 0x0f;
    }
    frame(rx, [0xb0 | seq.n]);
  };
  while (cols.length < count) {
    const addr = 1 + int(4);
    const testerRx = 0x300 + addr;
    const ecuRx = 0x740 + addr;
    frame(0x200, [addr, 0xc0, 0x00, 0x10, testerRx & 0xff, testerRx >> 8, 0x01]);
    frame(0x200 + addr, [0x00, 0xd0, testerRx & 0xff, testerRx >> 8, ecuRx & 0xff, ecuRx >> 8, 0x01]);
    frame(ecuRx, [0xa0, 0x0f, 0x8a, 0xff, 0x32, 0xff]);
    frame(testerRx, [0xa1, 0x0f, 0x8a, 0xff, 0x4a, 0xff]);
    const tester = { n: 0 };
    const ecu = { n: 0 };
    for (let r = 1 + int(20); r > 0; r--) {
      const local = int(256);
      send(ecuRx, testerRx, [0x21, local], tester);
      send(testerRx, ecuRx, [0x61, local, ...Array.from({ length: int(40) }, () => int(256))], ecu);
      if (int(4) === 0) {
        frame(ecuRx, [0xa3]);
        frame(testerRx, [0xa1, 0x0f, 0x8a, 0xff, 0x4a, 0xff]);
      }
    }
    frame(ecuRx, [0xa8]);
    frame(testerRx, [0xa8]);
  }
  return cols;
}

/**
 * KWP2000 on K-Line: requests and answers with a format byte, target, source
 * and checksum; some answers come in counter bursts (third byte counting up)
 * or as repeated Transfer Data responses that join into one message.
 */
export function klineSessions(count: number, seed = 5): FrameColumns {
  const rnd = seededRandom(seed);
  const int = (n: number) => Math.floor(rnd() * n);
  const cols = columns(count);
  let t = 1_700_000_000_000_000;
  const frame = (target: number, source: number, payload: number[], gap: number) => {
    if (cols.length >= count) return;
    const bytes = [0x80 | payload.length, target, source, ...payload, 0xcc];
    push(cols, (t += gap), 0, FRAME_KLINE, bytes);
  };
  const bytes = (n: number) => Array.from({ length: n }, () => int(256));
  while (cols.length < count) {
    const ecu = [0x10, 0x11, 0x28][int(3)];
    const kind = int(4);
    if (kind === 0) {
      frame(ecu, 0xf1, [0x21, 0x01], 30_000);
      frame(0xf1, ecu, [0x61, 0x01, ...bytes(2 + int(20))], 25_000);
    } else if (kind === 1) {
      frame(ecu, 0xf1, [0x1a, 0x90], 30_000);
      for (let c = 1; c <= 1 + int(6); c++) frame(0xf1, ecu, [0x5a, 0x90, c, ...bytes(4 + int(8))], 20_000);
    } else if (kind === 2) {
      frame(ecu, 0xf1, [0x35, 0x00, 0x10, 0x00], 30_000);
      for (let c = 0; c < 1 + int(5); c++) frame(0xf1, ecu, [0x76, ...bytes(6 + int(20))], 15_000);
    } else {
      frame(ecu, 0xf1, [0x3e], 30_000);
      frame(0xf1, ecu, [0x7e], 20_000);
    }
    // Idle time between exchanges closes whatever is still open.
    t += 300_000;
  }
  return cols;
}
