import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ECU_EXTENDED_LIMIT, defaultFilterState, editFilter, type CanFrame, type FilterFields } from "../engine";
import { frame as tframe, hex } from "../testing";
import { CaptureCore } from "./captureCore";
import { DRAIN_FALLBACK_MS, qualityTestTargetId, type CaptureInputs } from "./intake";
import { browserScheduler } from "./scheduler";
import {
  createHostEventChannel,
  deliverEvent,
  listenEvent,
  listenerCount,
  receivePool,
  setHost,
  eventHost,
  type ConnectionStatus,
} from "../host";
import { canFrame, inputsMirror, isotpMessage, packFrameColumns, packedPayload } from "../testing";
import { FrameColumns } from "../logs";
import { runFrames, useFakeClock } from "../testing/fakeClock";

let restoreClock: () => void;

let host: ReturnType<typeof eventHost>;

beforeEach(() => {
  restoreClock = useFakeClock();
  host = eventHost({ get_can_bus_health: () => ({ state: "error_active", tx_errors: 0 }) });
  setHost(host);
});
afterEach(() => {
  restoreClock();
  setHost(null);
});

function coreWith(changes: Partial<CaptureInputs> = {}, filter: Partial<FilterFields> = {}) {
  const mirror = inputsMirror(changes);
  mirror.current.filter = editFilter(defaultFilterState, filter);
  const packets: unknown[] = [];
  const core = new CaptureCore<string>({
    inputs: mirror.get,
    createWorker: () => null,
    parseQualityTestFrame: (f) => `packet ${f.data[2]}`,
    onQualityPackets: (p) => packets.push(...p),
  });
  return { core, mirror, packets };
}

async function mounted<P>(core: CaptureCore<P>) {
  core.mount();
  await vi.advanceTimersByTimeAsync(0); // subscriptions stand
}

describe("bus bits and busload", () => {
  it.each([
    [250_000, 500_000, 50],
    [2_000_000, 500_000, 100],
    [250_000, 0, null],
  ])("%i bits in 1 s at reference %i → %s %", (bits, reference, load) => {
    const { core } = coreWith();
    core.live.counters.busloadReferenceBps = reference;
    core.live.counters.busBits = bits;
    vi.advanceTimersByTime(1000);
    core.tick();
    expect(core.live.busload).toBe(load);
  });

  it("frame rate: counted frames over the elapsed time, rounded", () => {
    const { core } = coreWith();
    core.intake.processFrameBatch(Array.from({ length: 301 }, (_, i) => canFrame(0x100, [i & 0xff], i)));
    vi.advanceTimersByTime(2000);
    core.tick();
    expect(core.live.frameRate).toBe(151);
  });
});

describe("state version: what changed besides the tables' rows", () => {
  const broadcast = (t: number) => canFrame(0x123, hex("0011223344556677"), t);
  const reply = (t: number) => canFrame(0x7e8, hex("0462F19001AAAAAA"), t);
  it.each<[string, (core: CaptureCore<string>) => void, CanFrame[], boolean]>([
    ["first frames into an empty store", () => {}, [broadcast(1)], true],
    [
      "frames behind stored frames",
      (core) => core.intake.processFrameBatch([broadcast(1)]),
      [broadcast(2), broadcast(3)],
      false,
    ],
    [
      "a first transport message behind stored frames",
      (core) => core.intake.processFrameBatch([broadcast(1)]),
      [reply(2)],
      true,
    ],
    [
      "a transport message behind stored messages",
      (core) => core.intake.processFrameBatch([reply(1), broadcast(2)]),
      [reply(3), broadcast(4)],
      false,
    ],
    [
      "frames of an identifier the ECU list lacks",
      (core) => core.intake.processFrameBatch([broadcast(1)]),
      [canFrame(0x456, [1], 2)],
      true,
    ],
    [
      "frames behind stored frames that the applied search matches",
      (core) => {
        core.intake.processFrameBatch([broadcast(1)]);
        core.search.setQuery("F1 90");
        vi.advanceTimersByTime(750);
      },
      [reply(2)],
      true,
    ],
  ])("%s", (_, setup, batch, stateMoves) => {
    const { core } = coreWith({}, { showIsoTp: true });
    core.refresh();
    setup(core);
    const before = { version: core.getVersion(), state: core.getStateVersion(), stored: core.store.storedFrameCount };
    core.intake.processFrameBatch(batch);
    expect(core.store.storedFrameCount).toBe(before.stored + batch.length);
    expect(core.getVersion()).toBeGreaterThan(before.version);
    expect(core.getStateVersion() !== before.state).toBe(stateMoves);
  });

  it("a status change moves both versions", () => {
    const { core } = coreWith();
    core.intake.processFrameBatch([broadcast(1)]);
    const before = { version: core.getVersion(), state: core.getStateVersion() };
    core.onConnectionStatus({
      active: true,
      connected: true,
      host: "h",
      port: 1,
      frames_received: 0,
      bytes_received: 0,
      connection_type: "tcp",
    });
    expect(core.getVersion()).toBeGreaterThan(before.version);
    expect(core.getStateVersion()).toBeGreaterThan(before.state);
  });
});

describe("processFrameBatch", () => {
  it("a batch the recording filter drops entirely changes only the counters", () => {
    const { core } = coreWith({ recordingIdFilter: "7E0" });
    core.refresh();
    const before = { rev: core.store.searchRevision, version: core.getVersion() };
    core.intake.processFrameBatch([canFrame(0x123, [1, 2], 0), canFrame(0x18daf110, [1, 2, 3, 4, 5, 6, 7, 8], 1)]);
    expect(core.live.counters.totalFrames).toBe(2);
    expect(core.live.counters.busBits).toBe(75 + 160);
    expect(core.store.frames.length).toBe(0);
    expect(core.store.storedFrameCount).toBe(0);
    expect(core.store.searchRevision).toBe(before.rev);
    expect(core.getVersion()).toBe(before.version);
    expect(core.ecu.ecuCounts.size).toBe(0);
  });

  it("a K-Line frame outside K-Line mode is stored and counted but not decoded nor ECU-counted", () => {
    const { core } = coreWith();
    core.intake.processFrameBatch([tframe(0, "8110F13E", 5, true)]);
    expect(core.store.frames.length).toBe(1);
    expect(core.store.frames.isKlineAt(0)).toBe(true);
    expect(core.live.counters.totalFrames).toBe(1);
    expect(core.store.messages.length).toBe(0);
    expect(core.ecu.ecuCounts.size).toBe(0);
    expect(core.live.counters.lastKlineDeviceTimeUs).toBe(5);
  });

  it("appends frames and messages without bumping revisions", () => {
    const { core } = coreWith();
    core.intake.processFrameBatch([
      canFrame(0x7e0, hex("0322F19000000000"), 1),
      canFrame(0x7e8, hex("0462F1900100AAAA"), 2),
    ]);
    expect(core.store.storedFrameCount).toBe(2);
    expect(core.store.storedMessageCount).toBe(2);
    expect(core.store.framesRevision).toBe(0);
    expect(core.store.messagesRevision).toBe(0);
    expect(core.store.frames.get(1)).toEqual({
      timestamp_us: 2,
      id: 0x7e8,
      extended: false,
      dlc: 8,
      data: hex("0462F1900100AAAA"),
    });
    expect(core.ecu.ecuList.map((e) => e.id)).toEqual([0x7e0, 0x7e8]);
  });

  it.each([
    ["capture on, CA FE, 8 bytes", true, "7E0", 0x7e0, "CAFE010000000000", true],
    ["target with 0x prefix and blanks", true, "  0x7e0", 0x7e0, "CAFE010000000000", true],
    ["7 bytes", true, "7E0", 0x7e0, "CAFE0100000000", false],
    ["not CA FE", true, "7E0", 0x7e0, "CAFF010000000000", false],
    ["other id", true, "7E0", 0x7e1, "CAFE010000000000", false],
    ["capture off", false, "7E0", 0x7e0, "CAFE010000000000", false],
    ["target not a number", true, "zz", 0x7e0, "CAFE010000000000", false],
  ])("quality test: %s", (_, enabled, target, id, data, packet) => {
    const { core, packets } = coreWith({ qualityTestEnabled: enabled, qualityTestTarget: target });
    core.intake.processFrameBatch([canFrame(id, hex(data), 1)]);
    expect(packets.length).toBe(packet ? 1 : 0);
  });

  it("reads the target as leading hex digits", () => {
    expect(qualityTestTargetId(true, " 0x7E0x")).toBe(0x7e0);
    expect(qualityTestTargetId(false, "7E0")).toBeNaN();
  });

  it("a later message that started earlier still leaves the matches in time order", () => {
    const { core } = coreWith({}, { showIsoTp: true });
    core.search.setQuery("F1 90");
    vi.advanceTimersByTime(750);
    // A First Frame at t=10, then a broadcast frame with F1 90 at t=20, then the rest of the message.
    core.intake.processFrameBatch([
      canFrame(0x7e8, hex("100A62F190010203"), 10),
      canFrame(0x7e0, hex("300000AAAAAAAAAA"), 11),
    ]);
    core.intake.processFrameBatch([
      canFrame(0x123, hex("00F1900000000000"), 20),
      canFrame(0x7e8, hex("2104050607AAAAAA"), 30),
    ]);
    const matches = core.store.searchMatches.toArray();
    expect(matches.map((m) => [m.type, m.timestamp])).toEqual([
      ["frame", 10],
      ["isotp", 10],
      ["frame", 20],
    ]);
  });

  it("CCP with Smart Capture: a later batch makes an earlier message visible", () => {
    const { core } = coreWith({}, { isotpAddressing: "ccp", showIsoTp: true });
    core.refresh();
    const cmd = (ctr: number, t: number) => canFrame(0x100, [0x0c, ctr, 0, 0, 0, 0, 0, 0], t);
    const ack = (ctr: number, t: number) => canFrame(0x101, [0xff, 0x00, ctr, 0, 0, 0, 0, 0], t);
    core.intake.processFrameBatch([cmd(5, 1), ack(5, 2)]);
    const visible = () => core.store.filteredMessages.toArray().map((e) => e.originalIndex);
    expect(visible()).toEqual([]);
    core.intake.processFrameBatch([cmd(6, 3), ack(6, 4), cmd(7, 5), ack(7, 6)]);
    expect(visible()).toEqual([0, 1, 2, 3, 4, 5]);
  });

  it("a sent frame gets max(last stored + 1, wall clock)", () => {
    const { core } = coreWith();
    vi.setSystemTime(1_000);
    core.intake.processSentFrame({ id: 0x7e0, extended: false, isFd: false, data: [2, 0x10, 3] });
    expect(core.store.frames.get(0)).toMatchObject({ timestamp_us: 1_000_000, id: 0x7e0, dlc: 3, data: [2, 0x10, 3] });
    core.intake.processFrameBatch([canFrame(0x100, [], 5_000_000)]);
    core.intake.processSentFrame({ id: 0x7e0, extended: false, isFd: true, data: [] });
    expect(core.store.frames.timestampAt(2)).toBe(5_000_001);
    expect(core.store.frames.isFdAt(2)).toBe(true);
  });

  it("tallies every 11-bit identifier and the first 29-bit ones up to the list's limit, also more distinct ones in a batch than its table holds", () => {
    const { core } = coreWith();
    const ids: number[] = [];
    // 7,000 distinct 29-bit identifiers (5,000 in the first batch), 40 others again and again, and 11-bit ones between.
    for (let i = 0; i < 7000; i++) ids.push(0x18da0000 + i * 0x101, 0x18fef100 + (i % 40), 0x700 + (i % 9));
    // 11-bit identifiers that first come when the 29-bit part of the list is long full.
    for (let i = 0; i < 300; i++) ids.push(0x7e0 + (i % 2), 0x18db0000 + i);
    // K-Line rows are not tallied by their identifier.
    const frames = ids.map((id, i) => ({ ...canFrame(id, [1, 2], i), extended: id > 0x7ff, is_kline: i % 97 === 0 }));
    const batches = [frames.slice(0, 15_000), frames.slice(15_000)];
    for (const batch of batches) core.intake.processFrameBatch(batch);
    const expected = new Map<number, number>();
    let listedLarge = 0;
    let unlisted = 0;
    // Per batch the counts take the 29-bit identifiers first, each kind in the order it came; a 29-bit
    // identifier that finds its part of the list full is counted with the unlisted ones.
    for (const batch of batches) {
      for (const large of [true, false]) {
        for (const f of batch) {
          if (f.is_kline || f.id > 0x7ff !== large) continue;
          const count = expected.get(f.id);
          if (count !== undefined) expected.set(f.id, count + 1);
          else if (!large || listedLarge < ECU_EXTENDED_LIMIT) {
            expected.set(f.id, 1);
            if (large) listedLarge++;
          } else unlisted++;
        }
      }
    }
    expect(listedLarge).toBe(ECU_EXTENDED_LIMIT);
    expect(expected.get(0x7e0)).toBeGreaterThan(140);
    expect([...core.ecu.ecuCounts]).toEqual([...expected]);
    expect(core.ecu.ecuCounts.unlisted).toBe(unlisted);
    expect(core.ecu.publishedEcuIds).toEqual(new Set(expected.keys()));
    expect([core.ecu.ecuList.length, core.ecu.moreEcus]).toEqual([ECU_EXTENDED_LIMIT + 11, true]);
  });

  it("drops records that are no frames and keeps the rest", () => {
    const { core } = coreWith();
    core.intake.processFrameBatch([null, { id: 1 }, canFrame(0x100, [1], 1)] as unknown as CanFrame[]);
    expect(core.store.frames.length).toBe(1);
    expect(core.live.counters.totalFrames).toBe(1);
  });
});

describe("K-Line timeout flush", () => {
  it("the tick flushes a K-Line response once the bus falls silent", async () => {
    const { core } = coreWith({}, { isotpAddressing: "kline" });
    core.manager.setAddressingMode("kline");
    await mounted(core);
    deliverEvent("connection-status", {
      active: true,
      connected: true,
      host: "KL",
      port: 0,
      frames_received: 0,
      bytes_received: 0,
      connection_type: "j2534",
    });
    // Request, then the first part of a multi-frame Transfer Data answer; nothing follows.
    deliverEvent("can-frame-batch", [
      tframe(0, "8210F1360102", 1_000_000, true),
      tframe(0, "84F110760102033F", 1_020_000, true),
    ]);
    await runFrames(1);
    const before = core.store.messages.length;
    await vi.advanceTimersByTimeAsync(1000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(core.store.messages.length).toBeGreaterThan(before);
    expect(core.store.messages.at(-1)).toMatchObject({ transportProtocol: "kline", direction: "response" });
    expect(core.ecu.ecuCounts.get(0xf1)).toBeGreaterThan(0);
    core.unmount();
  });
});

describe("queue, events and status", () => {
  it("ten deliveries between two animation frames make one batch", async () => {
    const { core } = coreWith();
    const spy = vi.spyOn(core.intake, "processBatch");
    await mounted(core);
    for (let i = 0; i < 10; i++) deliverEvent("can-frame-batch", [canFrame(0x100, [i], i)]);
    deliverEvent("can-frame", canFrame(0x101, [10], 10));
    expect(spy).not.toHaveBeenCalled();
    await runFrames(1);
    expect(spy).toHaveBeenCalledTimes(1);
    // One run of all eleven records.
    expect(spy.mock.calls[0][0]).toHaveLength(1);
    expect(spy.mock.calls[0][0][0]).toHaveLength(11);
    await runFrames(2);
    expect(spy).toHaveBeenCalledTimes(1);
    core.unmount();
  });

  it("without animation frames (hidden window) the queue is drained by a timer, once", async () => {
    const mirror = inputsMirror();
    const core = new CaptureCore({
      inputs: mirror.get,
      createWorker: () => null,
      scheduler: { ...browserScheduler, requestAnimationFrame: () => 1, cancelAnimationFrame: () => {} },
    });
    const spy = vi.spyOn(core.intake, "processBatch");
    await mounted(core);
    deliverEvent("can-frame-batch", [canFrame(0x100, [1], 1), canFrame(0x100, [2], 2)]);
    deliverEvent("can-frame-batch", [canFrame(0x100, [3], 3)]);
    await vi.advanceTimersByTimeAsync(DRAIN_FALLBACK_MS);
    expect(core.store.frames.length).toBe(3);
    expect(spy).toHaveBeenCalledTimes(1);
    deliverEvent("can-frame-batch", [canFrame(0x100, [4], 4)]);
    await vi.advanceTimersByTimeAsync(DRAIN_FALLBACK_MS * 3);
    expect(core.store.frames.length).toBe(4);
    expect(spy).toHaveBeenCalledTimes(2);
    core.unmount();
  });

  it("a drain at the animation frame leaves nothing for the timer", async () => {
    const { core } = coreWith();
    const spy = vi.spyOn(core.queue, "drain");
    await mounted(core);
    deliverEvent("can-frame-batch", [canFrame(0x100, [1], 1)]);
    await runFrames(1);
    expect(core.store.frames.length).toBe(1);
    await vi.advanceTimersByTimeAsync(DRAIN_FALLBACK_MS * 2);
    expect(spy).toHaveBeenCalledTimes(1);
    core.unmount();
  });

  it("deliveries after unmount are dropped", async () => {
    const { core } = coreWith();
    await mounted(core);
    deliverEvent("can-frame-batch", [canFrame(0x100, [1], 1)]);
    core.unmount();
    deliverEvent("can-frame-batch", [canFrame(0x100, [1], 2)]);
    await runFrames(2);
    expect(core.store.frames.length).toBe(0);
    expect(core.queue.queuedFrameCount).toBe(0);
  });

  it("bus health stays for the same host and type and is dropped otherwise; polled while active", async () => {
    const { core } = coreWith();
    await mounted(core);
    const status = {
      active: true,
      connected: true,
      host: "10.0.0.2",
      port: 2518,
      frames_received: 0,
      bytes_received: 0,
      connection_type: "tcp",
    };
    deliverEvent("connection-status", status);
    await vi.advanceTimersByTimeAsync(0);
    expect(core.status.bus_health).toEqual({ state: "error_active", tx_errors: 0 });
    deliverEvent("connection-status", { ...status, frames_received: 10 });
    expect(core.status.bus_health).toBeDefined();
    expect(core.hasConnected).toBe(true);
    const polls = host.count("get_can_bus_health");
    await vi.advanceTimersByTimeAsync(3000);
    expect(host.count("get_can_bus_health")).toBe(polls + 3);
    deliverEvent("connection-status", { ...status, host: "10.0.0.3" });
    expect(core.status.bus_health).toBeUndefined();
    deliverEvent("connection-status", { ...status, active: false, connected: false });
    const stopped = host.count("get_can_bus_health");
    await vi.advanceTimersByTimeAsync(3000);
    expect(host.count("get_can_bus_health")).toBe(stopped);
    expect(core.hasConnected).toBe(true);
    core.unmount();
  });

  it("while a live source is ended, its late frames and statuses are dropped until its inactive status", async () => {
    const { core } = coreWith();
    await mounted(core);
    const status: ConnectionStatus = {
      active: true,
      connected: true,
      host: "10.0.0.2",
      port: 2518,
      frames_received: 0,
      bytes_received: 0,
      connection_type: "tcp",
    };
    deliverEvent("connection-status", status);
    deliverEvent("can-frame-batch", [canFrame(0x100, [1], 1)]);
    // Received, not drawn yet: it belongs to the live capture.
    core.beginLiveEnd();
    expect(core.store.frames.length).toBe(1);
    expect(core.queue.queuedFrameCount).toBe(0);
    core.onConnectionStatus({ ...status, active: false, connected: false });
    deliverEvent("can-frame-batch", [canFrame(0x100, [2], 2)]);
    deliverEvent("can-frame-batch", packedPayload([canFrame(0x100, [3], 3)]));
    deliverEvent("can-frame", canFrame(0x100, [4], 4));
    deliverEvent("connection-status", { ...status, frames_received: 4 });
    await runFrames(2);
    expect(core.store.frames.length).toBe(1);
    expect(core.status.active).toBe(false);

    // The native end of the stream; a new connection's frames are taken again.
    deliverEvent("connection-status", { ...status, active: false, connected: false });
    deliverEvent("connection-status", status);
    deliverEvent("can-frame-batch", [canFrame(0x100, [5], 5)]);
    await runFrames(1);
    expect(core.store.frames.length).toBe(2);
    expect(core.status.active).toBe(true);

    // A stop that failed leaves the source running and its frames taken.
    core.beginLiveEnd();
    core.cancelLiveEnd();
    deliverEvent("can-frame-batch", [canFrame(0x100, [6], 6)]);
    await runFrames(1);
    expect(core.store.frames.length).toBe(3);
    core.unmount();
  });

  it("takes the result of get_status at mount", async () => {
    const { core } = coreWith();
    await mounted(core);
    expect(core.status).toMatchObject({ host: "192.168.4.1", port: 2518, connection_type: "tcp" });
    core.unmount();
  });
});

describe("batches in pooled receive room", () => {
  /** Copies the packed frames into room from the channel, as the shell's extension does, and delivers them. */
  function arrive(channel: ReturnType<typeof createHostEventChannel>, frames: CanFrame[]): ArrayBuffer {
    const bytes = packFrameColumns(frames);
    const room = channel.receiveRoom(bytes.length)!;
    new Uint8Array(room).set(bytes);
    channel.emitBinaryList([["can-frame-batch", room, frames.length, bytes.length]]);
    return room;
  }
  const plain = (frames: CanFrame[]) => frames.map((f) => [f.timestamp_us, f.id, f.dlc, Array.from(f.data)]);
  const batchOf = (first: number) => [
    canFrame(0x7e0, hex("0322F19000000000"), first),
    canFrame(0x123, [first & 0xff, 2, 3], first + 1),
  ];

  it("stores each batch as sent, and its room is used for the next batch only after the drain", async () => {
    const { core } = coreWith();
    await mounted(core);
    expect(listenerCount("can-frame-batch")).toBe(1);
    while (receivePool.freeBuffers > 0) receivePool.take(0);
    const channel = createHostEventChannel();
    const first = arrive(channel, batchOf(10));
    // Queued, not stored: the room is still read by the coming drain.
    expect(arrive(channel, batchOf(20))).not.toBe(first);
    await runFrames(1);
    expect(arrive(channel, batchOf(30))).toBe(first);
    await runFrames(1);
    expect(plain(core.store.frames.slice())).toEqual(plain([...batchOf(10), ...batchOf(20), ...batchOf(30)]));
    core.unmount();
  });

  it("a batch another listener also received keeps its room, and that listener its frames", async () => {
    const { core } = coreWith();
    await mounted(core);
    const seen: { bytes: ArrayBuffer; length: number }[] = [];
    const unlisten = await listenEvent<{ bytes: ArrayBuffer; length: number }>("can-frame-batch", (e) =>
      seen.push(e.payload),
    );
    while (receivePool.freeBuffers > 0) receivePool.take(0);
    const channel = createHostEventChannel();
    const sent = packFrameColumns(batchOf(10));
    const first = arrive(channel, batchOf(10));
    await runFrames(1);
    expect(arrive(channel, batchOf(20))).not.toBe(first);
    await runFrames(1);
    expect(Array.from(new Uint8Array(seen[0].bytes, 0, seen[0].length))).toEqual(Array.from(sent));
    expect(plain(core.store.frames.slice())).toEqual(plain([...batchOf(10), ...batchOf(20)]));
    unlisten();
    core.unmount();
  });
});

describe("replacing and clearing", () => {
  it("replaceFrames and replaceMessages bump their revisions and empty views, matches and ECU counts", () => {
    const { core } = coreWith({}, { idFilter: "7E0" });
    core.intake.processFrameBatch([canFrame(0x7e0, hex("0322F19000000000"), 1)]);
    core.replaceFrames([canFrame(0x7e8, [1], 5), canFrame(0x7e0, [2], 6)]);
    expect(core.store.framesRevision).toBe(1);
    expect(core.store.storedFrameCount).toBe(2);
    expect(core.ecu.ecuCounts.size).toBe(0);
    expect(core.store.filteredFrames?.toArray().map((e) => e.originalIndex)).toEqual([1]);
    const recount = core.ecu.ecuRecountRevision;
    core.replaceMessages([], true);
    expect(core.store.messagesRevision).toBe(1);
    expect(core.ecu.ecuRecountRevision).toBe(recount);
    core.replaceMessages([]);
    expect(core.ecu.ecuRecountRevision).toBe(recount + 1);
  });

  it("replaceCapture: a loaded log's frames, then its messages, replace a live capture in one call", () => {
    const { core } = coreWith({}, { showIsoTp: true });
    // A live First Frame waits in the decoder for its Consecutive Frame; its ECUs are counted.
    core.intake.processFrameBatch([
      canFrame(0x7e8, hex("100A62F190010203"), 1),
      canFrame(0x7e0, hex("300000AAAAAAAAAA"), 2),
    ]);
    expect(core.ecu.ecuCounts.size).toBe(2);
    const recount = core.ecu.ecuRecountRevision;
    const columns = new FrameColumns(4);
    for (const f of [canFrame(0x7e8, hex("2104050607AAAAAA"), 10), canFrame(0x100, [1], 11)]) columns.push(f);
    core.replaceCapture({ kind: "frames", columns });
    expect(core.store.frames.length).toBe(2);
    expect(core.store.messages.length).toBe(0);
    expect(core.ecu.ecuCounts.size).toBe(0);
    expect(core.ecu.ecuRecountRevision).toBeGreaterThan(recount);
    expect(core.live.counters).toMatchObject({ totalFrames: 2, totalFramesAtLastTick: 2, nextFrameIndex: 2 });
    // The decoder started afresh: a later Consecutive Frame completes nothing.
    core.intake.processFrameBatch([canFrame(0x7e8, hex("2104050607AAAAAA"), 20)]);
    expect(core.store.messages.length).toBe(0);
    expect(core.live.counters.nextFrameIndex).toBe(3);

    const messages = [isotpMessage(0x7e0, 0x7e8, "request", "22F190", { timestamp_us: 30 })];
    core.replaceCapture({ kind: "messages", messages });
    expect(core.store.frames.length).toBe(0);
    expect(core.store.messages).toBe(messages);
    expect(core.live.counters).toMatchObject({ totalFrames: 0, totalFramesAtLastTick: 0, nextFrameIndex: 0 });
  });

  it.each([
    ["frame records", (frames: CanFrame[]) => frames],
    ["packed columns", (frames: CanFrame[]) => packedPayload(frames)],
  ] as const)("a bit-rate-switching CAN FD frame counts its data phase at the data rate (%s)", async (_, form) => {
    const core = new CaptureCore({ inputs: inputsMirror().get, createWorker: () => null });
    await mounted(core);
    deliverEvent("connection-status", {
      active: true,
      connected: true,
      host: "can0",
      port: 0,
      frames_received: 0,
      bytes_received: 0,
      connection_type: "socketcan",
    });
    core.setBusloadInputs({
      socketcanBitrate: 500_000,
      socketcanMode: "fd",
      socketcanDataBitrate: 2_000_000,
      j2534BaudRate: 0,
      j2534Protocol: "can",
    });
    const fd = { ...canFrame(0x123, new Array<number>(64).fill(0), 1), is_fd: true, bitrate_switch: true };
    const fdSlow = { ...canFrame(0x123, new Array<number>(12).fill(0), 2), is_fd: true };
    core.queue.onFrameBatch(form([fd, fdSlow, canFrame(0x123, new Array<number>(8).fill(0), 3)]));
    await runFrames(1);
    // 64 bytes at a quarter of a nominal bit time each; 12 bytes without the switch at the nominal rate; classic 8 bytes.
    expect(core.live.counters.busBits).toBe(55 + 160 + (55 + 120) + 135);
    core.unmount();
  });

  it("clearCapture empties the capture and leaves status and busload reference alone", async () => {
    const cleared = vi.fn();
    const mirror = inputsMirror();
    const core = new CaptureCore({ inputs: mirror.get, createWorker: () => null, onClearCapture: cleared });
    await mounted(core);
    deliverEvent("connection-status", {
      active: true,
      connected: true,
      host: "can0",
      port: 0,
      frames_received: 0,
      bytes_received: 0,
      connection_type: "socketcan",
    });
    core.setBusloadInputs({ socketcanBitrate: 500_000, j2534BaudRate: 0, j2534Protocol: "can" });
    core.intake.processFrameBatch([canFrame(0x7e0, hex("0322F19000000000"), 1)]);
    core.queue.enqueueFrames([canFrame(0x7e0, [1], 2)]);
    core.clearCapture();
    await runFrames(1);
    expect(cleared).toHaveBeenCalledTimes(1);
    expect(core.store.frames.length).toBe(0);
    expect(core.store.messages.length).toBe(0);
    expect(core.live.counters).toMatchObject({
      totalFrames: 0,
      busBits: 0,
      nextFrameIndex: 0,
      busloadReferenceBps: 500_000,
    });
    expect(core.status.active).toBe(true);
    expect(core.ecu.ecuList).toEqual([]);
    core.unmount();
  });
});
