// J1939 dashboard update cost: 200 changing parameters, each carried at
// 100 frames/s, with the model rebuilt once per animation frame (60 per s)
// from the messages appended since the previous one.
// See README.md for how to run it.

import {
  DashboardState,
  buildDashboardModel,
  mergeIntoCatalog,
  type J1939Catalog,
  type J1939FieldDef,
  type TransportMessage,
} from "../../src/engine";

const SECONDS = Number(process.env.SECONDS ?? 60);
const RUNS = Number(process.env.RUNS ?? 3);
const GROUPS = Number(process.env.GROUPS ?? 200);
const FIELDS_PER_GROUP = Number(process.env.FIELDS ?? 1);
const RATE_HZ = 100;
const FRAME_MS = 1000 / 60;
const FIRST_PGN = 0xff00;

// 200 proprietary groups of one 16-bit field each (GROUPS x FIELDS parameters).
const catalog: J1939Catalog = { addresses: new Map(), pgns: new Map() };
for (let g = 0; g < GROUPS; g++) {
  const fields: J1939FieldDef[] = [];
  for (let f = 0; f < FIELDS_PER_GROUP; f++) {
    fields.push({
      spn: 520_000 + g * 10 + f,
      name: `Parameter ${g}.${f}`,
      startBit: f * 16,
      length: 16,
      resolution: 0.125,
      offset: 0,
      units: ["rpm", "km/h", "%", "V"][f],
    });
  }
  catalog.pgns.set(FIRST_PGN + g, { label: `P${g}`, name: `Proprietary ${g}`, fields });
}
mergeIntoCatalog(catalog);

function message(t: number, g: number, k: number): TransportMessage {
  const data: number[] = [];
  for (let f = 0; f < FIELDS_PER_GROUP; f++) {
    const raw = (1000 + ((k * (f + 1) + g * 37) % 4000)) & 0xffff;
    data.push(raw & 0xff, raw >> 8);
  }
  return {
    timestamp_us: t,
    txId: ((6 << 26) | ((FIRST_PGN + g) << 8) | (g % 8)) >>> 0,
    direction: "unknown" as TransportMessage["direction"],
    data: Uint8Array.from(data),
    frameCount: 1,
    complete: true,
    frameIndices: [],
    dlc: 8,
    transportProtocol: "j1939",
    messageKind: "payload",
    j1939Meta: { pgn: FIRST_PGN + g, priority: 6, sourceAddress: g % 8 },
  };
}

function percentile(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}

/** The whole capture in time order, built before timing: the store holds it already when the dashboard runs. */
function capture(): TransportMessage[] {
  const periodUs = 1_000_000 / RATE_HZ;
  const out: TransportMessage[] = [];
  const end = SECONDS * 1_000_000;
  for (let t = 0, k = 0; t < end; t += periodUs, k++) {
    // Each group has its own phase within the period.
    for (let g = 0; g < GROUPS; g++) out.push(message(Math.round(t + (g * periodUs) / GROUPS), g, k));
  }
  return out;
}

function run(messages: readonly TransportMessage[]): { p50: number; p95: number; max: number; frames: number } {
  const state = new DashboardState();
  const times: number[] = [];
  const animationFrames = Math.floor((SECONDS * 1000) / FRAME_MS);
  let count = 0;
  let fields = 0;
  for (let a = 1; a <= animationFrames; a++) {
    const until = a * FRAME_MS * 1000;
    while (count < messages.length && messages[count].timestamp_us < until) count++;
    const t0 = performance.now();
    const model = buildDashboardModel(state, messages, count, true, true);
    times.push(performance.now() - t0);
    fields = 0;
    for (const group of model.ecuGroups.values()) fields += group.fields.length;
  }
  if (fields !== GROUPS * FIELDS_PER_GROUP)
    throw new Error(`expected ${GROUPS * FIELDS_PER_GROUP} shown fields, got ${fields}`);
  times.sort((x, y) => x - y);
  return { p50: percentile(times, 50), p95: percentile(times, 95), max: times[times.length - 1], frames: times.length };
}

const all = capture();
run(all); // warm-up
console.log(`${GROUPS * FIELDS_PER_GROUP} parameters, ${all.length} messages over ${SECONDS} s`);
console.log("run | animation frames | p50 ms | p95 ms | max ms");
for (let r = 1; r <= RUNS; r++) {
  const x = run(all);
  console.log(`${r} | ${x.frames} | ${x.p50.toFixed(3)} | ${x.p95.toFixed(3)} | ${x.max.toFixed(3)}`);
}
