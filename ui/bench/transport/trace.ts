// A synthetic but realistic diagnostic trace: UDS over ISO-TP (with flow
// control, response-pending chains and a flashing burst), J1939 broadcast
// traffic with BAM and RTS/CTS transfers, and body-CAN noise.

import { seededRandom } from "../../src/testing";

/** Frames in typed columns, the way the frame store holds them. */
export interface TraceColumns {
  count: number;
  timestamps: Float64Array;
  ids: Uint32Array;
  lengths: Uint8Array;
  /** 8 bytes per frame. */
  bytes: Uint8Array;
}

/**
 * `mix` "mixed" (the default): diagnostics among J1939 and body-CAN traffic;
 * "uds": a diagnostic session only (UDS over ISO-TP on the four pairs).
 */
export function buildTrace(frameCount: number, seed = 1, mix: "mixed" | "uds" = "mixed"): TraceColumns {
  const rnd = seededRandom(seed);
  const int = (n: number) => Math.floor(rnd() * n);
  const trace: TraceColumns = {
    count: 0,
    timestamps: new Float64Array(frameCount),
    ids: new Uint32Array(frameCount),
    lengths: new Uint8Array(frameCount),
    bytes: new Uint8Array(frameCount * 8),
  };
  let t = 1_700_000_000_000_000; // microseconds, wall-clock era
  const push = (id: number, data: ArrayLike<number>) => {
    const i = trace.count;
    if (i >= frameCount) return;
    t += 150 + int(400);
    trace.timestamps[i] = t;
    trace.ids[i] = id;
    const n = Math.min(8, data.length);
    trace.lengths[i] = n;
    for (let k = 0; k < n; k++) trace.bytes[i * 8 + k] = data[k];
    trace.count++;
  };

  // ISO-TP message as frames, with the receiver's flow control after the First Frame.
  const isotp = (tx: number, rx: number, payload: number[]) => {
    if (payload.length <= 7) {
      const f = [payload.length, ...payload];
      while (f.length < 8) f.push(0xaa);
      push(tx, f);
      return;
    }
    push(tx, [0x10 | (payload.length >> 8), payload.length & 0xff, ...payload.slice(0, 6)]);
    push(rx, [0x30, 0x00, 0x00, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa]);
    let seq = 1;
    for (let pos = 6; pos < payload.length; pos += 7) {
      const f = [0x20 | (seq++ & 0x0f), ...payload.slice(pos, pos + 7)];
      while (f.length < 8) f.push(0xaa);
      push(tx, f);
    }
  };
  const bytes = (n: number) => Array.from({ length: n }, () => int(256));

  const ecus = [
    [0x7e0, 0x7e8],
    [0x7e1, 0x7e9],
    [0x6f1, 0x612],
    [0x18da10f1, 0x18daf110],
  ];
  const udsExchange = () => {
    const [tester, ecu] = ecus[int(ecus.length)];
    const kind = int(10);
    if (kind < 3) {
      isotp(tester, ecu, [0x22, 0xf1, 0x90]);
      isotp(ecu, tester, [0x62, 0xf1, 0x90, ...bytes(17)]);
    } else if (kind < 5) {
      isotp(tester, ecu, [0x19, 0x02, 0xff]);
      isotp(ecu, tester, [0x59, 0x02, 0xff, ...bytes(4 * (1 + int(40)))]);
    } else if (kind < 6) {
      isotp(tester, ecu, [0x31, 0x01, 0xff, 0x00]);
      isotp(ecu, tester, [0x7f, 0x31, 0x78]);
      isotp(ecu, tester, [0x7f, 0x31, 0x78]);
      isotp(ecu, tester, [0x71, 0x01, 0xff, 0x00, 0x00]);
    } else if (kind < 7) {
      // A flashing block: Transfer Data with a large payload.
      const seq = 1 + int(255);
      isotp(tester, ecu, [0x36, seq, ...bytes(1 + int(1024))]);
      isotp(ecu, tester, [0x76, seq]);
    } else if (kind < 8) {
      isotp(0x7df, 0x7e8, [0x01, 0x0c]);
      isotp(0x7e8, 0x7e0, [0x41, 0x0c, int(256), int(256)]);
      isotp(0x7e9, 0x7e1, [0x41, 0x0c, int(256), int(256)]);
    } else {
      isotp(tester, ecu, [0x3e, 0x00]);
      isotp(ecu, tester, [0x7e, 0x00]);
    }
  };

  const j1939Broadcast = () => {
    const sa = [0x00, 0x03, 0x0b, 0x17, 0x21][int(5)];
    const pgns = [0xf004, 0xfef1, 0xfeee, 0xfef6, 0xfec1, 0xf003];
    const pgn = pgns[int(pgns.length)];
    const prio = pgn === 0xf004 ? 3 : 6;
    push(((prio << 26) | (pgn << 8) | sa) >>> 0, bytes(8));
  };
  const j1939Transfer = () => {
    const sa = [0x00, 0x03, 0x0b][int(3)];
    const size = 9 + int(120);
    const packets = Math.ceil(size / 7);
    const bam = rnd() < 0.7;
    const pgn = [0xfeca, 0xfee3, 0xfeeb][int(3)];
    const da = bam ? 0xff : 0xf9;
    push(((7 << 26) | (0xec << 16) | (da << 8) | sa) >>> 0, [
      bam ? 0x20 : 0x10,
      size & 0xff,
      size >> 8,
      packets,
      0xff,
      pgn & 0xff,
      pgn >> 8,
      0,
    ]);
    if (!bam)
      push(((7 << 26) | (0xec << 16) | (sa << 8) | da) >>> 0, [0x11, packets, 1, 0xff, 0xff, pgn & 0xff, pgn >> 8, 0]);
    for (let p = 1; p <= packets; p++) {
      if (rnd() < 0.3) j1939Broadcast();
      push(((7 << 26) | (0xeb << 16) | (da << 8) | sa) >>> 0, [p, ...bytes(7)]);
    }
    if (!bam)
      push(((7 << 26) | (0xec << 16) | (sa << 8) | da) >>> 0, [
        0x13,
        size & 0xff,
        size >> 8,
        packets,
        0xff,
        pgn & 0xff,
        pgn >> 8,
        0,
      ]);
  };
  const noise = () => push(0x100 + int(0x500), bytes(int(9)));

  while (trace.count < frameCount) {
    const r = mix === "uds" ? 0 : rnd();
    if (r < 0.04) udsExchange();
    else if (r < 0.38) j1939Broadcast();
    else if (r < 0.4) j1939Transfer();
    else if (r < 0.42) push(0x18ea00f9, [0xca, 0xfe, 0x00]);
    else noise();
  }
  return trace;
}
