// Cross-checks ISO-TP reassembly and J1939 identifier parsing against
// Wireshark's dissectors: the same frames are written as a SocketCAN capture
// and read back with tshark. Runs only where tshark is installed.

import { afterAll, describe, expect, it } from "vitest";
import { seededRandom } from "../../testing";
import { tshark, tsharkSession } from "../../testing/tshark";
import { IsoTpDecoder } from "./isotp";
import { J1939TpDecoder, parseJ1939Id } from "./j1939";
import type { CanFrame } from "./types";

const session = tshark ? tsharkSession("quorvane-oracle-") : undefined;
afterAll(() => session?.dispose());

/** Runs tshark (two passes, so reassembly sees every frame) and returns one field list per frame. */
function dissect(frames: CanFrame[], args: string[], fields: string[]): string[][] {
  return session!.dissect(frames, ["-2", ...args], fields);
}

const toHex = (bytes: ArrayLike<number>) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");

// --- ISO-TP ------------------------------------------------------------------

interface Pair {
  tester: number;
  ecu: number;
}

const PAIRS: Pair[] = [
  { tester: 0x7e0, ecu: 0x7e8 },
  { tester: 0x7e1, ecu: 0x7e9 },
  { tester: 0x6f1, ecu: 0x612 },
  { tester: 0x18da10f1, ecu: 0x18daf110 },
];

/**
 * Frames of one ISO-TP message: a Single Frame, or First Frame, the peer's Flow
 * Control and Consecutive Frames. In extended mode every frame starts with
 * the address byte.
 */
function segment(
  rnd: () => number,
  sender: number,
  receiver: number,
  addr: number | undefined,
  payload: number[],
): { id: number; data: number[] }[] {
  const prefix = addr === undefined ? [] : [addr];
  const peerPrefix = addr === undefined ? [] : [0xf1];
  const room = 8 - prefix.length;
  const pad = (data: number[]) => (rnd() < 0.5 ? data : data.concat(new Array(8 - data.length).fill(0xaa)));
  if (payload.length <= room - 1) return [{ id: sender, data: pad([...prefix, payload.length, ...payload]) }];
  const out = [];
  const firstTake = room - 2;
  out.push({
    id: sender,
    data: [...prefix, 0x10 | (payload.length >> 8), payload.length & 0xff, ...payload.slice(0, firstTake)],
  });
  out.push({ id: receiver, data: pad([...peerPrefix, 0x30, 0x00, 0x00]) });
  let seq = 1;
  for (let pos = firstTake; pos < payload.length; pos += room - 1) {
    out.push({ id: sender, data: pad([...prefix, 0x20 | (seq & 0x0f), ...payload.slice(pos, pos + room - 1)]) });
    seq++;
  }
  return out;
}

/**
 * Random UDS traffic between several tester/ECU pairs. tshark 4.0's iso15765
 * reassembly mixes up messages that interleave on different identifiers (it
 * takes the Consecutive Frames of one identifier into the message of another),
 * so the comparison runs one message at a time (`concurrent` 1); interleaving
 * is covered by the decoder's own tests.
 */
function udsTraffic(seed: number, messages: number, extendedAddressing: boolean, concurrent = 1): CanFrame[] {
  const rnd = seededRandom(seed);
  const int = (n: number) => Math.floor(rnd() * n);
  const frames: CanFrame[] = [];
  let t = 1_000_000;
  const queues: { id: number; data: number[] }[][] = [];
  let emitted = 0;
  while (emitted < messages || queues.some((q) => q.length > 0)) {
    if (emitted < messages && queues.filter((q) => q.length > 0).length < concurrent) {
      const busy = new Set(queues.filter((q) => q.length > 0).map((q) => q[0].id));
      const pair = PAIRS[int(PAIRS.length)];
      if (!busy.has(pair.tester) && !busy.has(pair.ecu)) {
        const lengthClass = rnd();
        const len = lengthClass < 0.4 ? 1 + int(6) : lengthClass < 0.9 ? 7 + int(60) : 100 + int(400);
        const payload = [0x22, ...Array.from({ length: len - 1 }, () => int(256))];
        const fromEcu = rnd() < 0.5;
        if (fromEcu) payload[0] = 0x62;
        const addr = extendedAddressing ? (fromEcu ? 0xf1 : 0x10 + int(8)) : undefined;
        const [tx, rx] = fromEcu ? [pair.ecu, pair.tester] : [pair.tester, pair.ecu];
        queues.push(segment(rnd, tx, rx, addr, payload.slice(0, len)));
        emitted++;
      }
    }
    const live = queues.filter((q) => q.length > 0);
    if (live.length === 0) continue;
    const next = live[int(live.length)].shift()!;
    t += 200 + int(5000);
    const extendedId = next.id > 0x7ff;
    frames.push({
      timestamp_us: t,
      id: next.id,
      extended: extendedId,
      is_fd: false,
      dlc: next.data.length,
      data: next.data,
    });
  }
  return frames;
}

/** Payloads our decoder completes, by the index of the frame that completed them. */
function ourIsoTp(frames: CanFrame[], mode: "normal" | "extended"): Map<number, string> {
  const d = new IsoTpDecoder();
  d.setAddressingMode(mode);
  const out = new Map<number, string>();
  frames.forEach((f, i) => {
    const m = d.processFrame(f, i);
    if (m) out.set(i, toHex(m.data));
  });
  return out;
}

/** Payloads tshark's iso15765 dissector shows complete: Single Frames and reassembled messages. */
function theirIsoTp(frames: CanFrame[], mode: "normal" | "extended"): Map<number, string> {
  const rows = dissect(
    frames,
    [
      "-o",
      "iso15765.can.ids:0x600-0x7ff",
      "-o",
      "iso15765.can.extended_ids:0x18da0000-0x18daffff",
      "-o",
      `iso15765.addressing:${mode === "extended" ? "Extended addressing" : "Normal addressing"}`,
    ],
    ["frame.number", "iso15765.message_type", "iso15765.reassembled.length", "data.data"],
  );
  const out = new Map<number, string>();
  for (const [number, type, reassembled, data] of rows) {
    if (type === "0x00" || reassembled !== "") out.set(Number(number) - 1, data);
  }
  return out;
}

describe.skipIf(tshark === undefined)(
  `ISO-TP against tshark's iso15765 dissector${tshark ? "" : " (skipped: tshark is not installed)"}`,
  () => {
    it("agrees on a 20-byte First Frame / Consecutive Frame message", () => {
      const frames: CanFrame[] = [];
      const payload = Array.from({ length: 20 }, (_, i) => (i === 0 ? 0x62 : i));
      segment(seededRandom(1), 0x7e8, 0x7e0, undefined, payload).forEach((f, i) =>
        frames.push({
          timestamp_us: 1000 * (i + 1),
          id: f.id,
          extended: false,
          is_fd: false,
          dlc: f.data.length,
          data: f.data,
        }),
      );
      const ours = ourIsoTp(frames, "normal");
      expect([...ours.values()]).toEqual([toHex(payload)]);
      expect(theirIsoTp(frames, "normal")).toEqual(ours);
    });

    it.each([
      [11, "normal"],
      [12, "normal"],
      [13, "extended"],
      [14, "extended"],
    ] as const)("agrees on interleaved UDS traffic (seed %i, %s addressing)", (seed, mode) => {
      const frames = udsTraffic(seed, 150, mode === "extended");
      const ours = ourIsoTp(frames, mode);
      expect(ours.size).toBe(150);
      expect(theirIsoTp(frames, mode)).toEqual(ours);
    });
  },
);

// --- J1939 -------------------------------------------------------------------

function j1939Traffic(seed: number, count: number): CanFrame[] {
  const rnd = seededRandom(seed);
  const int = (n: number) => Math.floor(rnd() * n);
  const frames: CanFrame[] = [];
  const push = (id: number, data: number[]) =>
    frames.push({
      timestamp_us: 1_000_000 + frames.length * 1000,
      id,
      extended: true,
      is_fd: false,
      dlc: data.length,
      data,
    });
  while (frames.length < count) {
    if (rnd() < 0.15) {
      // A BAM transfer from a random source.
      const sa = int(254);
      const size = 9 + int(60);
      const packets = Math.ceil(size / 7);
      const pgn = 0xfe00 + int(256);
      push((7 << 26) | (0xec << 16) | (0xff << 8) | sa, [
        0x20,
        size & 0xff,
        size >> 8,
        packets,
        0xff,
        pgn & 0xff,
        pgn >> 8,
        0,
      ]);
      for (let p = 1; p <= packets; p++) {
        push((7 << 26) | (0xeb << 16) | (0xff << 8) | sa, [p, ...Array.from({ length: 7 }, () => int(256))]);
      }
      continue;
    }
    // Any 29-bit identifier and length. tshark also dissects the extended data
    // page and PDU formats 0xDA/0xDB (ISO-TP with normal fixed addressing),
    // which are not J1939 for this engine.
    const id = (int(8) << 26) | (int(4) << 24) | (int(256) << 16) | (int(256) << 8) | int(256);
    push(
      id >>> 0,
      Array.from({ length: int(9) }, () => int(256)),
    );
  }
  return frames;
}

describe.skipIf(tshark === undefined)(
  `J1939 against tshark's j1939 dissector${tshark ? "" : " (skipped: tshark is not installed)"}`,
  () => {
    it("agrees on priority, PGN and addresses, and transfers carry the bytes tshark shows", () => {
      const frames = j1939Traffic(21, 2000);
      const rows = dissect(
        frames,
        ["-d", "can.subdissector,j1939"],
        ["frame.number", "j1939.priority", "j1939.pgn", "j1939.src_addr", "j1939.dst_addr", "j1939.data"],
      );
      expect(rows).toHaveLength(frames.length);
      const theirs = rows.map(([, priority, pgn, sa, da]) => ({
        priority: Number(priority),
        pgn: Number(pgn),
        sourceAddress: Number(sa),
        destinationAddress: da === "" ? undefined : Number(da),
      }));
      let compared = 0;
      frames.forEach((f, i) => {
        const parsed = parseJ1939Id(f.id);
        const pf = (f.id >>> 16) & 0xff;
        if (pf === 0xda || pf === 0xdb || ((f.id >>> 25) & 1) === 1) {
          expect(parsed).toBeUndefined();
          return;
        }
        expect(parsed).toBeDefined();
        // tshark leaves the PGN field out for a frame without data.
        expect({
          priority: parsed!.priority,
          pgn: f.data.length === 0 ? 0 : parsed!.pgn,
          sourceAddress: parsed!.sourceAddress,
          destinationAddress: parsed!.destinationAddress,
        }).toEqual(theirs[i]);
        compared++;
      });
      expect(compared).toBeGreaterThan(1000);

      // tshark 4.0 shows TP.DT packets one by one; the reassembled payload must be
      // their data bytes after the sequence byte, cut to the announced size.
      const dataOf = rows.map((r) => r[5]);
      const d = new J1939TpDecoder();
      let transfers = 0;
      frames.forEach((f, i) => {
        const m = d.processFrame(f, i);
        if (m?.j1939Meta?.tpKind !== "payload") return;
        const [cm, ...packets] = m.frameIndices;
        const announced = parseInt(dataOf[cm].slice(2, 4), 16) + parseInt(dataOf[cm].slice(4, 6), 16) * 256;
        const joined = packets.map((p) => dataOf[p].slice(2)).join("");
        expect(toHex(m.data)).toBe(joined.slice(0, announced * 2));
        expect(m.j1939Meta.pgn).toBe(parseInt(dataOf[cm].slice(12, 14) + dataOf[cm].slice(10, 12), 16));
        transfers++;
      });
      expect(transfers).toBeGreaterThan(20);
    });
  },
);
