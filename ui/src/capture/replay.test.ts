// A logger-like stream replayed through the event layer in batches: after
// every animation frame the incrementally kept views and search matches must
// equal a full recomputation, and at the end the live-decoded message list
// must equal a re-decode of the stored frames. The same frames delivered as
// lists of frame records and in the packed form must leave the core in the
// same state; a packed batch that cannot be read is dropped whole.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  defaultFilterState,
  editFilter,
  isFrameFilterNeutral,
  isSmartCaptureActive,
  isSmartCaptureRelevant,
  type CanFrame,
  type FilterFields,
  type FilterState,
  type SearchMode,
} from "../engine";
import { deliverEvent, eventHost, setHost } from "../host";
import {
  canFrame,
  encodeBase64,
  inputsMirror,
  loggerStream,
  packFrameColumns,
  packedPayload,
  seededRandom,
} from "../testing";
import { expectEqual } from "../testing/expectEqual";
import { runFrames, useFakeClock } from "../testing/fakeClock";
import { CaptureCore } from "./captureCore";
import type { CaptureInputs } from "./intake";
import { filterFrames, filterMessages } from "./filterViews";
import { findSearchMatches } from "./search";

let restoreClock: () => void;
// Cores still mounted when a test ends (a failed assertion skips its own
// unmount); their listeners must not see the next test's events.
const mounted: Array<{ unmount(): void }> = [];
function track<P>(core: CaptureCore<P>): CaptureCore<P> {
  mounted.push(core);
  return core;
}
beforeEach(() => {
  restoreClock = useFakeClock();
  setHost(eventHost());
});
afterEach(() => {
  for (const core of mounted.splice(0)) core.unmount();
  restoreClock();
  setHost(null);
});

/**
 * CCP traffic: masters that join one after another, each first sending with
 * counter gaps (not yet a confirmed pair) and later sequentially, answered
 * by their slave, with the slave's DAQ frames and unrelated noise between.
 */
function ccpStream(count: number, seed = 3): CanFrame[] {
  const rnd = seededRandom(seed);
  const out: CanFrame[] = [];
  let t = 1_000_000;
  const masters = [0x100, 0x200, 0x300, 0x400];
  const ctr = new Map<number, number>();
  const sent = new Map<number, number>();
  while (out.length < count) {
    const r = rnd();
    t += 200 + Math.floor(rnd() * 300);
    const active = masters.filter((_, k) => out.length >= (k * count) / 5);
    const master = active[Math.floor(rnd() * active.length)];
    if (r < 0.4) {
      const n = (sent.get(master) ?? 0) + 1;
      sent.set(master, n);
      const step = n < 40 ? 3 : rnd() < 0.9 ? 1 : 2;
      const c = ((ctr.get(master) ?? Math.floor(rnd() * 250)) + step) & 0xff;
      ctr.set(master, c);
      out.push(canFrame(master, [0x0c, c, 0x12, 0xf1, 0x90, 0, 0, 0], t));
      if (rnd() < 0.9) out.push(canFrame(master + 1, [0xff, 0x00, c, 0xf1, 0x90, 0, 0, 0], t + 50));
    } else if (r < 0.8) {
      out.push(canFrame(master + 1, [0x10, Math.floor(rnd() * 256), 0xf1, 0x90, 1, 2, 3, 4], t));
    } else {
      out.push(canFrame(0x3c0 + Math.floor(rnd() * 4), [0xff, 0, Math.floor(rnd() * 256), 0xf1, 0x90, 0, 0, 0], t));
    }
  }
  return out.slice(0, count);
}

interface Scenario {
  filter: Partial<FilterFields>;
  query: string;
  mode: SearchMode;
  stream: CanFrame[];
  /** A filter edit applied half-way through. */
  midEdit?: Partial<FilterFields>;
}

function expectDerivedStateCurrent(core: CaptureCore, filter: FilterState, query: string, mode: SearchMode): void {
  const store = core.store;
  const smart = isSmartCaptureActive(filter.isotpAddressing, filter.smartHints, false);
  const relevant = (m: Parameters<typeof isSmartCaptureRelevant>[0]) => isSmartCaptureRelevant(m, core.smartCapture);
  if (isFrameFilterNeutral(filter)) {
    expect(store.filteredFrames).toBeNull();
  } else {
    expectEqual(
      Array.from(store.filteredFrames!.indices.view()),
      Array.from(filterFrames(store.frames, filter).view()),
    );
  }
  expectEqual(
    Array.from(store.filteredMessages.indices.view()),
    Array.from(filterMessages(store.messages, filter, smart, relevant).view()),
  );
  const full = findSearchMatches(query, mode, store.frames, store.messages, false, filter, false, smart, relevant);
  expectEqual(store.searchMatches.toArray(), full.toArray());
  expect(store.searchMatches.visibleCount).toBe(full.visibleCount);
}

async function replay(s: Scenario): Promise<CaptureCore> {
  const mirror = inputsMirror();
  let filter = editFilter(defaultFilterState, s.filter);
  mirror.current.filter = filter;
  const core = track(new CaptureCore({ inputs: mirror.get, createWorker: () => null }));
  core.mount();
  await vi.advanceTimersByTimeAsync(0);
  deliverEvent("connection-status", {
    active: true,
    connected: true,
    host: "10.0.0.2",
    port: 2518,
    frames_received: 0,
    bytes_received: 0,
    connection_type: "tcp",
  });
  if (s.mode !== core.search.state.mode) core.search.setMode(s.mode);
  core.search.open();
  core.search.setQuery(s.query);
  await vi.advanceTimersByTimeAsync(800);
  const rnd = seededRandom(11);
  let pos = 0;
  let edited = false;
  let batches = 0;
  while (pos < s.stream.length) {
    // One to three deliveries between two animation frames.
    const deliveries = 1 + Math.floor(rnd() * 3);
    for (let d = 0; d < deliveries && pos < s.stream.length; d++) {
      const n = 1 + Math.floor(rnd() * 600);
      deliverEvent("can-frame-batch", s.stream.slice(pos, pos + n));
      pos += n;
    }
    await runFrames(1);
    batches++;
    if (!edited && s.midEdit && pos > s.stream.length / 2) {
      edited = true;
      filter = editFilter(filter, s.midEdit);
      mirror.current.filter = filter;
      core.refresh();
      await runFrames(1);
    }
    expectDerivedStateCurrent(core, filter, s.query, s.mode);
  }
  expect(batches).toBeGreaterThan(20);
  expect(core.store.frames.length).toBe(s.stream.length);
  return core;
}

/** The messages a re-decode of the stored frames yields (as after loading them from a file). */
async function redecoded(core: CaptureCore, filter: FilterState): Promise<string> {
  const mirror = inputsMirror({ sourceFileLoaded: true });
  mirror.current.filter = editFilter(filter, { showIsoTp: true });
  const fileCore = track(new CaptureCore({ inputs: mirror.get, createWorker: () => null }));
  fileCore.replaceFrames(core.store.frames.slice());
  expect(fileCore.redecode.running).toBe(true);
  const done = fileCore.redecode.lastRun;
  await vi.advanceTimersByTimeAsync(500);
  await done;
  return JSON.stringify(fileCore.store.messages);
}

describe("replay of a logger stream through the event layer", () => {
  const scenarios: Array<[string, Scenario]> = [
    [
      "ID filter and hex search, Transport Decode on",
      {
        filter: { idFilter: "7E0,7E8,18DA*", showIsoTp: true },
        query: "F1 90",
        mode: "hex",
        stream: loggerStream(30_000, 1),
      },
    ],
    [
      "neutral filter turning into hidden ECUs and a length range, ASCII search",
      {
        filter: { showIsoTp: true },
        query: "b",
        mode: "ascii",
        stream: loggerStream(25_000, 2),
        midEdit: { hiddenEcus: [0x0a0, 0x7e8], minDlc: 3, maxDlc: 8, hiddenHintTypes: ["negative"] },
      },
    ],
    [
      "frames only searched (Transport Decode off), standard ids only",
      {
        filter: { showExtended: false },
        query: "7F",
        mode: "hex",
        stream: loggerStream(20_000, 4),
        midEdit: { showExtended: true, idFilter: "7E*" },
      },
    ],
    [
      "CCP with Smart Capture",
      {
        filter: { isotpAddressing: "ccp", showIsoTp: true, idFilter: "1*,2*,3*,4*" },
        query: "F190",
        mode: "hex",
        stream: ccpStream(20_000),
      },
    ],
  ];

  it.each(scenarios)("%s", async (_, scenario) => {
    const core = await replay(scenario);
    expect(core.store.messages.length).toBeGreaterThan(100);
    expect(core.store.searchMatches.length).toBeGreaterThan(10);
    expect(JSON.stringify(core.store.messages)).toBe(
      await redecoded(core, editFilter(defaultFilterState, scenario.filter)),
    );
    core.unmount();
  });

  it("sliced rebuilds over more than 50,000 items catch up with frames that arrive meanwhile", async () => {
    const stream = loggerStream(70_000, 5);
    const mirror = inputsMirror();
    mirror.current.filter = editFilter(defaultFilterState, { showIsoTp: true });
    const core = track(new CaptureCore({ inputs: mirror.get, createWorker: () => null }));
    core.mount();
    await vi.advanceTimersByTimeAsync(0);
    for (let pos = 0; pos < 60_000; pos += 4096)
      deliverEvent("can-frame-batch", stream.slice(pos, Math.min(pos + 4096, 60_000)));
    await runFrames(1);
    expect(core.store.frames.length).toBe(60_000);

    // A filter edit and a new query start sliced runs; live batches keep arriving.
    const filter = editFilter(mirror.current.filter, { idFilter: "7E8,18DAF110" });
    mirror.current.filter = filter;
    core.search.setQuery("62 F1 90");
    core.refresh();
    await vi.advanceTimersByTimeAsync(750);
    expect(core.search.state.updating).toBe(true);
    let pos = 60_000;
    while (core.search.state.updating || core.views.busy) {
      if (pos < stream.length) {
        deliverEvent("can-frame-batch", stream.slice(pos, pos + 500));
        pos += 500;
      }
      await runFrames(1);
    }
    await runFrames(1);
    expectDerivedStateCurrent(core, filter, "62 F1 90", "hex");
    expect(core.store.searchMatches.length).toBeGreaterThan(0);
    core.unmount();
  });
});

/** A logger stream with K-Line frames, CAN FD flags and quality-test frames mixed in. */
function mixedStream(count: number, seed: number): CanFrame[] {
  const rnd = seededRandom(seed);
  const out: CanFrame[] = [];
  for (const f of loggerStream(count, seed)) {
    out.push(f);
    const r = rnd();
    if (r < 0.05) {
      const n = 1 + Math.floor(rnd() * 12);
      out.push({
        timestamp_us: f.timestamp_us + 1,
        id: 0x33,
        extended: false,
        is_kline: true,
        dlc: n,
        data: Array.from({ length: n }, () => Math.floor(rnd() * 256)),
      });
    } else if (r < 0.07) {
      out.push(canFrame(0x7e0, [0xca, 0xfe, Math.floor(rnd() * 256), 1, 2, 3, 4, 5], f.timestamp_us + 2));
    } else if (r < 0.08) {
      out.push({ ...canFrame(0x123, [1, 2, 3], f.timestamp_us + 3), error_state_indicator: true, is_fd: true });
    }
  }
  return out;
}

/** A mounted core with the search applied; create every core of a comparison before the clock moves on, so that their statistics ticks coincide. */
function liveCore(inputs: Partial<CaptureInputs>, filter: Partial<FilterFields>, query: string, mode: SearchMode) {
  const mirror = inputsMirror(inputs);
  mirror.current.filter = editFilter(defaultFilterState, filter);
  const packets: string[] = [];
  const core = new CaptureCore<string>({
    inputs: mirror.get,
    createWorker: () => null,
    parseQualityTestFrame: (f) => `${f.id}:${f.data.join(",")}`,
    onQualityPackets: (p) => packets.push(...p),
  });
  track(core);
  core.mount();
  if (mode !== core.search.state.mode) core.search.setMode(mode);
  core.search.open();
  core.search.setQuery(query);
  return { core, packets };
}

/** Everything a view or the statistics read from a core. */
function snapshot(core: CaptureCore<string>, packets: string[]) {
  const store = core.store;
  return {
    frames: store.frames.slice(),
    counters: { ...core.live.counters, lastTickMs: 0, lastKlineArrivalMs: 0 },
    ecuCounts: [...core.ecu.ecuCounts].sort((a, b) => a[0] - b[0]),
    messages: JSON.stringify(store.messages),
    filteredFrames: store.filteredFrames === null ? null : Array.from(store.filteredFrames.indices.view()),
    filteredMessages: Array.from(store.filteredMessages.indices.view()),
    matches: store.searchMatches.toArray(),
    packets: [...packets],
    frameRate: core.live.frameRate,
    busload: core.live.busload,
  };
}

describe("frame batches as records and packed", () => {
  const cases: Array<[string, Partial<CaptureInputs>, Partial<FilterFields>, string, SearchMode]> = [
    ["ISO-TP with an ID filter and a hex search", {}, { idFilter: "7E0,7E8,18DA*", showIsoTp: true }, "F1 90", "hex"],
    [
      "recording filter, quality test and an ASCII search",
      { recordingIdFilter: "7E*,18DA*,33,123", qualityTestEnabled: true, qualityTestTarget: "7E0" },
      { showIsoTp: true, minDlc: 2 },
      "b",
      "ascii",
    ],
    ["K-Line decoding", {}, { isotpAddressing: "kline", showIsoTp: true }, "7F", "hex"],
  ];

  it.each(cases)("%s", async (_, inputs, filter, query, mode) => {
    const stream = mixedStream(12_000, 5);
    const records = liveCore(inputs, filter, query, mode);
    const packed = liveCore(inputs, filter, query, mode);
    const mixed = liveCore(inputs, filter, query, mode);
    await vi.advanceTimersByTimeAsync(800);
    for (const { core } of [records, packed, mixed]) {
      core.onConnectionStatus({
        active: true,
        connected: true,
        host: "can0",
        port: 0,
        frames_received: 0,
        bytes_received: 0,
        connection_type: "socketcan",
      });
      core.setBusloadInputs({ socketcanBitrate: 500_000, j2534BaudRate: 0, j2534Protocol: "can" });
    }
    const rnd = seededRandom(9);
    let pos = 0;
    let frames = 0;
    while (pos < stream.length) {
      // One to three deliveries between two animation frames.
      const deliveries = 1 + Math.floor(rnd() * 3);
      for (let d = 0; d < deliveries && pos < stream.length; d++) {
        const batch = stream.slice(pos, pos + 1 + Math.floor(rnd() * 500));
        pos += batch.length;
        records.core.queue.onFrameBatch(batch);
        packed.core.queue.onFrameBatch(packedPayload(batch));
        mixed.core.queue.onFrameBatch(d % 2 === 0 ? packedPayload(batch) : batch);
      }
      await runFrames(1);
      if (++frames % 10 === 0) {
        const expected = snapshot(records.core, records.packets);
        expect(snapshot(packed.core, packed.packets)).toEqual(expected);
        expect(snapshot(mixed.core, mixed.packets)).toEqual(expected);
      }
    }
    await vi.advanceTimersByTimeAsync(1000);
    const expected = snapshot(records.core, records.packets);
    expect(expected.frames.length).toBeGreaterThan(1000);
    expect(expected.messages.length).toBeGreaterThan(2);
    expect(expected.matches.length).toBeGreaterThan(10);
    expect(snapshot(packed.core, packed.packets)).toEqual(expected);
    expect(snapshot(mixed.core, mixed.packets)).toEqual(expected);
  });

  it("many batches waiting for one drain are stored as their records are, drain after drain", async () => {
    const stream = mixedStream(8_000, 11);
    const records = liveCore({}, { showIsoTp: true }, "", "hex");
    const packed = liveCore({}, { showIsoTp: true }, "", "hex");
    await vi.advanceTimersByTimeAsync(0);
    const rnd = seededRandom(4);
    let pos = 0;
    while (pos < stream.length) {
      // Up to 40 batches of up to 400 frames: more than the room they are first decoded into.
      const deliveries = 1 + Math.floor(rnd() * 40);
      for (let d = 0; d < deliveries && pos < stream.length; d++) {
        const batch = stream.slice(pos, pos + 1 + Math.floor(rnd() * 400));
        pos += batch.length;
        records.core.queue.onFrameBatch(batch);
        packed.core.queue.onFrameBatch(packedPayload(batch));
      }
      await runFrames(1);
      expect(snapshot(packed.core, packed.packets)).toEqual(snapshot(records.core, records.packets));
    }
    expect(packed.core.store.frames.length).toBe(stream.length);
  });

  it("the event layer takes both forms, in order", async () => {
    const { core } = liveCore({}, {}, "", "hex");
    await vi.advanceTimersByTimeAsync(0);
    const stream = loggerStream(300, 2);
    deliverEvent("can-frame-batch", packedPayload(stream.slice(0, 100)));
    deliverEvent("can-frame-batch", stream.slice(100, 200));
    deliverEvent("can-frame-batch", packedPayload(stream.slice(200)));
    expect(core.queue.queuedFrameCount).toBe(300);
    await runFrames(1);
    expect(core.store.frames.slice().map((f) => [f.timestamp_us, f.id, f.data])).toEqual(
      stream.map((f) => [f.timestamp_us, f.id, f.data]),
    );
  });
});

describe("malformed packed batches", () => {
  const good = loggerStream(50, 3);
  const bytes = packFrameColumns(good);
  const data = encodeBase64(bytes);
  const cases: Array<[string, unknown]> = [
    ["bad base64", { packed: "columns-v1", count: 50, data: "*" + data.slice(1) }],
    ["a count that does not match the buffer", { packed: "columns-v1", count: 49, data }],
    ["truncated data", { packed: "columns-v1", count: 50, data: encodeBase64(bytes.subarray(0, bytes.length - 5)) }],
    ["an unknown format", { packed: "rows", count: 50, data }],
  ];

  it.each(cases)("%s: dropped with a warning, nothing stored is lost", async (_, payload) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { core } = liveCore({}, { showIsoTp: true }, "", "hex");
    await vi.advanceTimersByTimeAsync(0);
    core.queue.onFrameBatch(packedPayload(loggerStream(40, 4)));
    await runFrames(1);
    const before = snapshot(core, []);
    core.queue.onFrameBatch(payload);
    core.queue.onFrameBatch(packedPayload(good));
    await runFrames(1);
    expect(warn).toHaveBeenCalledWith(expect.stringMatching(/^Dropped a packed frame batch: /));
    expect(core.store.frames.length).toBe(90);
    expect(core.store.frames.slice(0, 40)).toEqual(before.frames);
    expect(core.live.counters.totalFrames).toBe(90);
    warn.mockRestore();
  });
});
