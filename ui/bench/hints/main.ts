// Hint throughput on a realistic UDS/J1939 mix: the message table computes a
// hint for every listed message on layout, so this is the figure that decides
// whether a million-message capture lays out without a stall.
// See README.md for how to run it.

import { readFileSync } from "node:fs";
import {
  IsoTpDecoder,
  J1939TpDecoder,
  classifyHintType,
  computeHint,
  hintContextOf,
  parsePlugin,
  type CanFrame,
  type HintContext,
  type TransportMessage,
} from "../../src/engine";
import { ascii, seededRandom } from "../../src/testing";

const MESSAGES = Number(process.env.MESSAGES ?? 1_000_000);
const RUNS = Number(process.env.RUNS ?? 5);

const rnd = seededRandom(2024);
const int = (n: number) => Math.floor(rnd() * n);

/** ISO-TP frames of one payload from `tx` (flow control from `rx`), padded to 8 bytes. */
function isoTpFrames(tx: number, rx: number, payload: number[], t: number): CanFrame[] {
  const pad = (d: number[]) => d.concat(new Array(8 - d.length).fill(0xaa));
  const f = (id: number, data: number[]): CanFrame => ({ timestamp_us: t, id, dlc: 8, data: pad(data) });
  if (payload.length <= 7) return [f(tx, [payload.length, ...payload])];
  const out = [
    f(tx, [0x10 | (payload.length >> 8), payload.length & 0xff, ...payload.slice(0, 6)]),
    f(rx, [0x30, 0, 0]),
  ];
  let seq = 1;
  for (let p = 6; p < payload.length; p += 7) out.push(f(tx, [0x20 | (seq++ & 0xf), ...payload.slice(p, p + 7)]));
  return out;
}

/** One UDS exchange: a request and its answer, as the decoder reassembles them. */
function udsExchange(): number[][] {
  const r = rnd();
  if (r < 0.3) {
    const did = [0xf190, 0xf187, 0xf18c, 0xf195, 0xf100, 0x0102][int(6)];
    const req = [0x22, did >> 8, did & 0xff];
    const res =
      did === 0xf190
        ? [0x62, 0xf1, 0x90, ...ascii("WVWZZZ1JZXW000001")]
        : [0x62, did >> 8, did & 0xff, ...Array.from({ length: 2 + int(12) }, () => int(256))];
    return [req, res];
  }
  if (r < 0.45) return [[0x3e, 0x80]];
  if (r < 0.55)
    return [
      [0x10, 0x03],
      [0x50, 0x03, 0x00, 0x32, 0x01, 0xf4],
    ];
  if (r < 0.62)
    return [
      [0x27, 0x01],
      [0x67, 0x01, int(256), int(256), int(256), int(256)],
      [0x27, 0x02, 1, 2, 3, 4],
      [0x67, 0x02],
    ];
  if (r < 0.7)
    return [
      [0x31, 0x01, 0xff, 0x00, 0x44],
      [0x71, 0x01, 0xff, 0x00, 0x00],
    ];
  if (r < 0.75)
    return [
      [0x34, 0x00, 0x44, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00],
      [0x74, 0x20, 0x0f, 0xfa],
    ];
  if (r < 0.88)
    return [
      [0x36, int(256), ...Array.from({ length: 100 + int(400) }, () => int(256))],
      [0x76, int(256)],
    ];
  if (r < 0.92)
    return [
      [0x19, 0x02, 0xff],
      [0x59, 0x02, 0xff, 0x01, 0x23, 0x45, 0x2f],
    ];
  if (r < 0.96)
    return [
      [0x22, 0xf1, 0x90],
      [0x7f, 0x22, 0x78],
      [0x62, 0xf1, 0x90, ...ascii("WVWZZZ1JZXW000002")],
    ];
  return [
    [0x2e, 0xf1, 0x98, 1, 2, 3, 4, 5, 6],
    [0x7f, 0x2e, 0x33],
  ];
}

const J1939_SOURCES = [0x00, 0x03, 0x0b, 0x17, 0x21, 0x3d, 0xf9];
/** One J1939 frame (or a BAM transfer of DM1) of a running truck. */
function j1939Frames(t: number): CanFrame[] {
  const r = rnd();
  const sa = J1939_SOURCES[int(J1939_SOURCES.length)];
  const f = (id: number, data: number[]): CanFrame => ({
    timestamp_us: t,
    id: id >>> 0,
    extended: true,
    dlc: data.length,
    data,
  });
  const speed = 600 + int(1800);
  if (r < 0.35)
    return [f(0x0cf00400 | sa, [0xf0, 0x7d, 0x7d + int(20), (speed * 8) & 0xff, (speed * 8) >> 8, 0xff, 0xff, 0xff])];
  if (r < 0.5) return [f(0x18fef100 | sa, [0xff, int(256), int(100), 0xff, 0xff, 0xff, 0xff, 0xff])];
  if (r < 0.6) return [f(0x18feee00 | sa, [40 + int(80), 40 + int(60), 0x20, 0x24, 0xff, 0xff, 0xff, 0xff])];
  if (r < 0.68) return [f(0x0cf00300 | sa, [0xff, int(250), int(100), 0xff, 0xff, 0xff, 0xff, 0xff])];
  if (r < 0.74) return [f(0x18fef700 | sa, [0xff, 0xff, 0xff, 0xff, 0x1c, 0x02, 0xff, 0xff])];
  if (r < 0.8) return [f(0x18fee000 | sa, [0xff, 0xff, 0xff, 0xff, int(256), int(256), int(256), 0])];
  if (r < 0.85) return [f(0x18eaff00 | 0xf9, [[0xee, 0xec, 0xe0][int(3)], 0xfe, 0x00])];
  if (r < 0.9) return [f(0x18eeff00 | sa, [int(256), int(256), int(256), int(256), 0x00, 0x81, 0x00, 0x10])];
  if (r < 0.95)
    return [
      f(
        0x18ff1200 | sa,
        Array.from({ length: 8 }, () => int(256)),
      ),
    ];
  // DM1 with two DTCs over BAM: TP.CM, two TP.DT.
  return [
    f(0x1cecff00 | sa, [0x20, 0x0e, 0x00, 0x02, 0xff, 0xca, 0xfe, 0x00]),
    f(0x1cebff00 | sa, [0x01, 0x00, 0xff, 0x6e, 0x00, 0x04, 0x01, 0xbe]),
    f(0x1cebff00 | sa, [0x02, 0x00, 0x07, 0x01, 0xff, 0xff, 0xff, 0xff]),
  ];
}

/** A capture's worth of distinct messages: about half UDS, half J1939. */
function buildMessages(count: number): TransportMessage[] {
  const iso = new IsoTpDecoder();
  const j1939 = new J1939TpDecoder();
  const out: TransportMessage[] = [];
  let t = 0;
  let frameIndex = 0;
  while (out.length < count) {
    t += 250;
    if (rnd() < 0.5) {
      const pair = [
        [0x7e0, 0x7e8],
        [0x7e1, 0x7e9],
        [0x18da10f1, 0x18daf110],
      ][int(3)];
      udsExchange().forEach((payload, k) => {
        const [tx, rx] = k % 2 === 0 ? pair : [pair[1], pair[0]];
        for (const frame of isoTpFrames(tx, rx, payload, t)) {
          const m = iso.processFrame(frame, frameIndex++);
          if (m) out.push(m);
        }
      });
    } else {
      for (const frame of j1939Frames(t)) {
        const m = j1939.processFrame(frame, frameIndex++);
        if (m) out.push(m);
      }
    }
  }
  return out.slice(0, count);
}

const fmt = (n: number) => Math.round(n).toLocaleString("en");

// Out of the box the example plug-in is registered, and every service reading
// asks the plug-ins first.
parsePlugin(readFileSync("src/engine/plugins/example.json", "utf8"), "example.json");

const messages = buildMessages(200_000);
const j1939Share = messages.filter((m) => m.transportProtocol === "j1939").length / messages.length;
console.log(
  `hints: ${fmt(MESSAGES)} messages per run (${fmt(messages.length)} distinct, ${Math.round(j1939Share * 100)} % J1939), ${RUNS} timed runs, node ${process.version}`,
);

function run(
  label: string,
  body: (m: TransportMessage, c: HintContext) => number,
  keep: (m: TransportMessage) => boolean = () => true,
): void {
  const list = messages.filter(keep);
  const ctx = list.map(hintContextOf);
  // Warm-up run so the optimising compiler has seen every path.
  const once = () => {
    let sink = 0;
    const start = performance.now();
    for (let i = 0; i < MESSAGES; i++) {
      const k = i % list.length;
      sink += body(list[k], ctx[k]);
    }
    return [performance.now() - start, sink] as const;
  };
  once();
  const rates: number[] = [];
  for (let r = 0; r < RUNS; r++) {
    const [ms] = once();
    rates.push(MESSAGES / (ms / 1000));
  }
  rates.sort((a, b) => a - b);
  console.log(
    `${label.padEnd(34)} median ${fmt(rates[rates.length >> 1])} msg/s  (min ${fmt(rates[0])}, max ${fmt(rates[rates.length - 1])})`,
  );
}

run("computeHint (summary + details)", (m, c) => {
  const h = computeHint(m.data, m.direction, c);
  return h.summary.length + (h.details?.length ?? 0);
});
run("computeHint + classifyHintType", (m, c) => {
  const h = computeHint(m.data, m.direction, c);
  return h.summary.length + classifyHintType(m.data, m.direction, c).length;
});
run("classifyHintType alone", (m, c) => classifyHintType(m.data, m.direction, c).length);
const hintOnly = (m: TransportMessage, c: HintContext) => computeHint(m.data, m.direction, c).summary.length;
run("computeHint, UDS messages only", hintOnly, (m) => m.transportProtocol !== "j1939");
run("computeHint, J1939 messages only", hintOnly, (m) => m.transportProtocol === "j1939");
