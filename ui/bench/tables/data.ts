// Synthetic capture for the table benchmark: frames in the store's columns
// and diagnostic messages (UDS request/response pairs, negative and pending
// answers, long Transfer Data blocks, J1939 broadcasts whose hints carry
// detail lines), appended in batches the way the live intake does.

import { FilteredMessageView, FrameList, IndexList } from "../../src/capture";
import type { CanFrame, TransportMessage } from "../../src/engine";

interface Template {
  txId: number;
  rxId?: number;
  direction: "request" | "response";
  data: number[];
  transportProtocol: TransportMessage["transportProtocol"];
  j1939Meta?: TransportMessage["j1939Meta"];
}

const vin = [...new TextEncoder().encode("WVWZZZ1KZAW000001")];
const block = Array.from({ length: 258 }, (_, i) => (i * 7) & 0xff);
const TEMPLATES: Template[] = [
  { txId: 0x7e0, rxId: 0x7e8, direction: "request", data: [0x22, 0xf1, 0x90], transportProtocol: "isotp" },
  { txId: 0x7e8, rxId: 0x7e0, direction: "response", data: [0x62, 0xf1, 0x90, ...vin], transportProtocol: "isotp" },
  { txId: 0x7e0, rxId: 0x7e8, direction: "request", data: [0x10, 0x03], transportProtocol: "isotp" },
  {
    txId: 0x7e8,
    rxId: 0x7e0,
    direction: "response",
    data: [0x50, 0x03, 0x00, 0x32, 0x01, 0xf4],
    transportProtocol: "isotp",
  },
  { txId: 0x7e1, rxId: 0x7e9, direction: "request", data: [0x19, 0x02, 0xff], transportProtocol: "isotp" },
  {
    txId: 0x7e9,
    rxId: 0x7e1,
    direction: "response",
    data: [0x59, 0x02, 0xff, ...Array.from({ length: 28 }, (_, i) => (i * 13) & 0xff)],
    transportProtocol: "isotp",
  },
  { txId: 0x7e1, rxId: 0x7e9, direction: "request", data: [0x31, 0x01, 0xff, 0x00], transportProtocol: "isotp" },
  { txId: 0x7e9, rxId: 0x7e1, direction: "response", data: [0x7f, 0x31, 0x78], transportProtocol: "isotp" },
  { txId: 0x7e9, rxId: 0x7e1, direction: "response", data: [0x7f, 0x31, 0x22], transportProtocol: "isotp" },
  {
    txId: 0x18da10f1,
    rxId: 0x18daf110,
    direction: "request",
    data: [0x36, 0x01, ...block],
    transportProtocol: "isotp",
  },
  { txId: 0x18daf110, rxId: 0x18da10f1, direction: "response", data: [0x76, 0x01], transportProtocol: "isotp" },
  {
    txId: 0x0cf00400,
    direction: "response",
    data: [0xf0, 0x7d, 0x82, 0xc0, 0x12, 0x00, 0xf0, 0x82],
    transportProtocol: "j1939",
    j1939Meta: Object.freeze({ pgn: 61444, priority: 3, sourceAddress: 0 }),
  },
];

const frameData = [
  [0x02, 0x10, 0x03, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa],
  [0x10, 0x14, 0x62, 0xf1, 0x90, 0x57, 0x56, 0x57],
  [0xf0, 0x7d, 0x82, 0xc0, 0x12, 0x00, 0xf0, 0x82],
  [0x01, 0x02, 0x03],
  Array.from({ length: 64 }, (_, i) => i),
];

export interface BenchStore {
  frames: FrameList;
  messages: TransportMessage[];
  filteredMessages: FilteredMessageView;
  time: number;
}

/** Appends `frames` frames and `messages` messages (every message holds the frame at its position × 10). */
export function append(store: BenchStore, frames: number, messages: number): void {
  const f: CanFrame = { timestamp_us: 0, id: 0, dlc: 8, data: frameData[0] };
  for (let k = 0; k < frames; k++) {
    const i = store.frames.length;
    store.time += 100;
    const kind = i % 23 === 0 ? 4 : i % 5 === 0 ? 2 : i % 7 === 0 ? 3 : i % 2;
    f.timestamp_us = store.time;
    f.id = kind === 2 ? 0x0cf00400 : 0x700 + (i % 16);
    f.extended = kind === 2;
    f.is_fd = kind === 4;
    f.bitrate_switch = kind === 4;
    f.data = frameData[kind];
    f.dlc = f.data.length;
    store.frames.push(f);
  }
  for (let k = 0; k < messages; k++) {
    const m = store.messages.length;
    const t = TEMPLATES[m % TEMPLATES.length];
    const frameIndex = Math.min(store.frames.length - 1, m * 10);
    store.messages.push({
      timestamp_us: store.frames.timestampAt(frameIndex),
      txId: t.txId,
      rxId: t.rxId,
      direction: t.direction,
      data: Uint8Array.from(t.data),
      frameCount: 1,
      complete: true,
      frameIndices: [frameIndex],
      dlc: t.data.length,
      transportProtocol: t.transportProtocol,
      j1939Meta: t.j1939Meta,
    });
    store.filteredMessages.indices.push(m);
  }
}

export function buildStore(frames: number, messages: number): BenchStore {
  const list: TransportMessage[] = [];
  const store: BenchStore = {
    frames: new FrameList(),
    messages: list,
    filteredMessages: new FilteredMessageView(list, new IndexList(messages + 1024)),
    time: 1_700_000_000_000_000,
  };
  const step = 100_000;
  for (let done = 0; done < frames; done += step) {
    const n = Math.min(step, frames - done);
    append(store, n, Math.round((messages * n) / frames));
  }
  return store;
}
