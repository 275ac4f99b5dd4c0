import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  defaultFilterState,
  editFilter,
  sortEcuCounts,
  ECU_EXTENDED_LIMIT,
  EcuCountAccumulator,
  EcuTally,
  type EcuCountReply,
  type EcuCountRequest,
} from "../engine";
import { frame as tframe } from "../testing";
import { CaptureCore } from "./captureCore";
import { ECU_RECOUNT_PART_IDS, EcuCounter, type EcuWorkerLike } from "./ecuCount";
import { FrameStore } from "./frameStore";
import { deliverEvent, setHost, eventHost } from "../host";
import { browserScheduler } from "./scheduler";
import { canFrame, inputsMirror } from "../testing";
import { useFakeClock } from "../testing/fakeClock";

/** A worker that answers when told to, in any order. */
class FakeWorker implements EcuWorkerLike {
  onmessage: ((event: { data: EcuCountReply }) => void) | null = null;
  readonly posted: EcuCountRequest[] = [];
  terminate(): void {}
  postMessage(message: EcuCountRequest): void {
    this.posted.push(message);
  }
  answer(i: number): void {
    const reply = new EcuCountAccumulator().take(this.posted[i]);
    if (reply) this.onmessage?.({ data: reply });
  }
  /** Counts every part posted so far as the real worker does, answering after each request's last. */
  answerParts(): void {
    const tally = new EcuCountAccumulator();
    for (const part of this.posted) {
      const reply = tally.take(part);
      if (reply) this.onmessage?.({ data: reply });
    }
  }
}

function storeWithIds(ids: number[]): FrameStore {
  const store = new FrameStore();
  ids.forEach((id, i) => store.frames.push(canFrame(id, [1], i)));
  return store;
}

/** A recount of `store` through a fake worker, `ms` of fake time on, and the list the same count makes on this thread. */
async function recountThroughWorker(store: FrameStore, ms: number) {
  const onThread = new EcuCounter(store, browserScheduler, () => {});
  onThread.countEcusSync();
  const counter = new EcuCounter(store, browserScheduler, () => {});
  const worker = new FakeWorker();
  counter.attachWorker(worker);
  counter.recountEcus();
  await vi.advanceTimersByTimeAsync(ms);
  return { counter, worker, expected: onThread.ecuList };
}

describe.each(["host", "fallback"] as const)("recount with the %s idle path", (idle) => {
  let restore: () => void;
  beforeEach(() => {
    restore = useFakeClock(idle);
  });
  afterEach(() => restore());

  it("gathers identifiers in slices of 2,000 and publishes the worker's sorted count", async () => {
    const ids = Array.from({ length: 5000 }, (_, i) => [0x7e8, 0x7e0, 0x100][i % 3]);
    const store = storeWithIds(ids);
    let slices = 0;
    const scheduler = {
      ...browserScheduler,
      requestIdleCallback: (cb: Parameters<typeof browserScheduler.requestIdleCallback>[0]) =>
        browserScheduler.requestIdleCallback((d) => {
          slices++;
          cb(d);
        }),
    };
    const counter = new EcuCounter(store, scheduler, () => {});
    const worker = new FakeWorker();
    counter.attachWorker(worker);
    counter.recountEcus();
    await vi.advanceTimersByTimeAsync(100);
    expect(slices).toBe(3);
    expect(worker.posted).toHaveLength(1);
    expect(worker.posted[0]).toMatchObject({ kind: "frames", length: 5000 });
    worker.answer(0);
    expect(counter.ecuList).toEqual(
      [
        { id: 0x7e8, count: 1667 },
        { id: 0x7e0, count: 1667 },
        { id: 0x100, count: 1666 },
      ].sort((a, b) => b.count - a.count || a.id - b.id),
    );
    expect(counter.counting).toBe(false);
  });

  it("counts on the worker exactly what it counts on this thread when K-Line frames leave room unused", async () => {
    // K-Line frames carry no identifier to count: the request holds fewer ids than the store has frames.
    const store = new FrameStore();
    for (let i = 0; i < 4500; i++)
      store.frames.push(i % 3 === 0 ? tframe(0x33, [0x81], i, true) : canFrame(0x100 + (i % 4), [1], i));
    const { counter, worker, expected } = await recountThroughWorker(store, 100);
    expect(worker.posted[0]).toMatchObject({ kind: "frames", length: 3000 });
    worker.answer(0);
    expect(counter.ecuList).toEqual(expected);
    expect(counter.ecuList.reduce((n, e) => n + e.count, 0)).toBe(3000);
  });

  it("posts a large capture's identifiers in parts and publishes the count of all of them", async () => {
    const n = 2 * ECU_RECOUNT_PART_IDS + 1000;
    const store = storeWithIds(Array.from({ length: n }, (_, i) => (i * 7) % 300));
    const { counter, worker, expected } = await recountThroughWorker(store, 10_000);
    expect(worker.posted.map((p) => p.kind === "frames" && [p.length, p.more])).toEqual([
      [ECU_RECOUNT_PART_IDS, true],
      [ECU_RECOUNT_PART_IDS, true],
      [1000, false],
    ]);
    worker.answerParts();
    expect(counter.ecuList).toEqual(expected);
  });

  it("a capture with more 29-bit identifiers than the list holds lists the same first ones on the worker as on this thread", async () => {
    // Distinct 29-bit identifiers across two parts, every tenth frame one of a few again.
    const n = ECU_RECOUNT_PART_IDS + 5000;
    const store = storeWithIds(Array.from({ length: n }, (_, i) => (i % 10 === 0 ? 0x7e0 + (i % 3) : 0x10000000 + i)));
    const { counter, worker, expected } = await recountThroughWorker(store, 10_000);
    worker.answerParts();
    expect(counter.ecuList).toEqual(expected);
    expect([counter.ecuList.length, counter.moreEcus, counter.publishedEcuIds.size]).toEqual([
      ECU_EXTENDED_LIMIT + 3,
      true,
      ECU_EXTENDED_LIMIT + 3,
    ]);
    // The three repeated 11-bit ones with all their frames.
    const repeated = counter.ecuList.slice(0, 3);
    expect(repeated.map((e) => e.id).sort()).toEqual([0x7e0, 0x7e1, 0x7e2]);
    expect(repeated.reduce((sum, e) => sum + e.count, 0)).toBe(Math.ceil(n / 10));
  });

  it("notes more identifiers only when 29-bit ones were left out", async () => {
    const standard = Array.from({ length: 0x800 }, (_, id) => id);
    const extended = (n: number) => Array.from({ length: n }, (_, i) => 0x18000000 + i * 7);
    const cases: Array<[what: string, ids: number[], listed: number, more: boolean]> = [
      ["ordinary traffic", [0x7e0, 0x7e8, 0x7e0, 0x18daf110, 0x18da10f1, 0x123], 5, false],
      [
        "every 11-bit identifier and the 29-bit ones to the limit",
        [...extended(ECU_EXTENDED_LIMIT), ...standard],
        0x800 + ECU_EXTENDED_LIMIT,
        false,
      ],
      [
        "and one 29-bit identifier more",
        [...standard, ...extended(ECU_EXTENDED_LIMIT + 1)],
        0x800 + ECU_EXTENDED_LIMIT,
        true,
      ],
    ];
    for (const [what, ids, listed, more] of cases) {
      const { counter, worker, expected } = await recountThroughWorker(storeWithIds(ids), 1000);
      worker.answerParts();
      expect(counter.ecuList, what).toEqual(expected);
      expect([counter.ecuList.length, counter.moreEcus], what).toEqual([listed, more]);
    }
  });
});

describe("the worker's tally", () => {
  const part = (requestId: number, ids: number[], more: boolean): EcuCountRequest => ({
    requestId,
    kind: "frames",
    ids: Uint32Array.from(ids).buffer,
    length: ids.length,
    more,
  });

  it("answers after a request's last part, and drops the parts of a request a newer one replaced", () => {
    const tally = new EcuCountAccumulator();
    expect(tally.take(part(1, [5, 5, 6], true))).toBeNull();
    // The interface started a newer count before the first one ended.
    expect(tally.take(part(2, [7], true))).toBeNull();
    expect(tally.take(part(2, [7, 8], false))).toEqual({
      requestId: 2,
      ecus: [
        { id: 7, count: 2 },
        { id: 8, count: 1 },
      ],
      unlisted: 0,
    });
    expect(tally.take(part(3, [9], false))).toEqual({ requestId: 3, ecus: [{ id: 9, count: 1 }], unlisted: 0 });
  });
});

describe("ECU counting", () => {
  let restore: () => void;
  beforeEach(() => {
    restore = useFakeClock();
    setHost(eventHost());
  });
  afterEach(() => {
    restore();
    setHost(null);
  });

  it("drops a worker reply that arrives after a newer request was posted", async () => {
    const store = storeWithIds([1, 2, 2]);
    const counter = new EcuCounter(store, browserScheduler, () => {});
    const worker = new FakeWorker();
    counter.attachWorker(worker);
    counter.recountEcus();
    await vi.advanceTimersByTimeAsync(10);
    store.frames.push(canFrame(3, [], 9));
    counter.recountEcus();
    await vi.advanceTimersByTimeAsync(10);
    worker.answer(0);
    expect(counter.ecuList).toEqual([]);
    worker.answer(1);
    expect(counter.ecuList.map((e) => e.id)).toEqual([2, 1, 3]);
  });

  it("without a worker counts on the calling thread: message endpoints when no frames are stored", () => {
    const store = new FrameStore();
    store.messages.push({
      timestamp_us: 0,
      txId: 0x7e0,
      rxId: 0x7e8,
      direction: "request",
      data: Uint8Array.of(0x22),
      frameCount: 1,
      complete: true,
      frameIndices: [],
      dlc: 1,
    });
    store.messages.push({
      timestamp_us: 1,
      txId: 0x7e0,
      direction: "request",
      data: Uint8Array.of(0x3e),
      frameCount: 1,
      complete: true,
      frameIndices: [],
      dlc: 1,
    });
    const counter = new EcuCounter(store, browserScheduler, () => {});
    counter.recountEcus();
    expect(counter.ecuList).toEqual([
      { id: 0x7e0, count: 2 },
      { id: 0x7e8, count: 1 },
    ]);
  });

  it("live: republishes at most once per max(1000 / fps, 200) ms, waiting at least 50 ms", () => {
    const store = storeWithIds([1]);
    const counter = new EcuCounter(store, browserScheduler, () => {});
    counter.ecuCounts.set(1, 1);
    const live = (fps: number) => counter.evaluate({ frameRate: fps, sourceFileLoaded: false, connected: true });
    live(10);
    expect(counter.ecuList.map((e) => e.id)).toEqual([1]);
    vi.advanceTimersByTime(180);
    counter.ecuCounts.set(2, 1);
    store.frames.push(canFrame(2, [], 1));
    live(10);
    expect(counter.ecuList).toHaveLength(1);
    vi.advanceTimersByTime(49);
    expect(counter.ecuList).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(counter.ecuList).toHaveLength(2);
    // Counts of an unchanged identifier set are not republished.
    counter.ecuCounts.set(2, 50);
    vi.advanceTimersByTime(1000);
    store.frames.push(canFrame(2, [], 2));
    live(10);
    expect(counter.ecuList.find((e) => e.id === 2)?.count).toBe(1);
  });

  it("after a live K-Line session ends, the recount 2 s later still lists tester and ECU", async () => {
    const mirror = inputsMirror();
    mirror.current.filter = editFilter(defaultFilterState, { isotpAddressing: "kline" });
    const core = new CaptureCore({ inputs: mirror.get, createWorker: () => null });
    core.mount();
    await vi.advanceTimersByTimeAsync(0);
    const status = {
      active: true,
      connected: true,
      host: "PassThru",
      port: 0,
      frames_received: 0,
      bytes_received: 0,
      connection_type: "j2534",
    };
    deliverEvent("connection-status", status);
    deliverEvent("can-frame-batch", [
      tframe(0, "8210F11A90BF", 1_000_000, true),
      tframe(0, "83F1105A9041F0", 1_030_000, true),
    ]);
    await vi.advanceTimersByTimeAsync(3000);
    const live = core.ecu.ecuList.map((e) => e.id).sort();
    expect(live).toEqual([0x10, 0xf1]);
    deliverEvent("connection-status", { ...status, active: false, connected: false });
    expect(core.ecu.counting).toBe(true);
    await vi.advanceTimersByTimeAsync(1999);
    expect(core.ecu.counting).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(core.ecu.counting).toBe(false);
    expect(core.ecu.ecuList.map((e) => e.id).sort()).toEqual([0x10, 0xf1]);
    core.unmount();
  });
});

describe("republishing", () => {
  it("tells the view only when the list or the counting flag changed", () => {
    const store = storeWithIds([0x7e0]);
    let changes = 0;
    const counter = new EcuCounter(store, browserScheduler, () => changes++);
    const steps: Array<[what: string, act: () => void, told: number]> = [
      ["a new identifier", () => counter.ecuCounts.set(0x7e0, 1), 1],
      ["the same identifiers, other counts", () => counter.ecuCounts.set(0x7e0, 9), 0],
      ["while counting", () => (counter.counting = true), 1],
      ["another new identifier", () => counter.ecuCounts.set(0x7e8, 1), 1],
    ];
    for (const [what, change, told] of steps) {
      changes = 0;
      change();
      counter.republishEcuCounts();
      expect(changes, what).toBe(told);
      expect(counter.counting).toBe(false);
    }
    expect(counter.ecuList.map((e) => e.id)).toEqual([0x7e0, 0x7e8]);
  });
});

describe("many distinct identifiers", () => {
  it("the tally lists ordinary traffic exactly as a map counts it, every 11-bit identifier, and of the others the first up to its limit", () => {
    let seed = 7;
    const random = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0);
    const ordinary = Array.from({ length: 50_000 }, () => [0x7e0, 0x7e8, 0x18daf110][random() % 3] + (random() % 700));
    const tally = new EcuTally();
    const map = new Map<number, number>();
    for (const id of ordinary) {
      tally.add(id);
      map.set(id, (map.get(id) ?? 0) + 1);
    }
    expect(tally.list()).toEqual(sortEcuCounts(map));
    expect([...tally]).toEqual([...map]);
    expect([...tally.keysInOrder()]).toEqual([...map.keys()]);
    expect([tally.size, tally.unlisted, tally.cut]).toEqual([map.size, 0, false]);

    const small = new EcuTally(3);
    const ids = [0x1005, 0x1006, 0x005, 0x1005, 0x1007, 0x1008, 0x1006, 0x7ff, 0x1009, 0x1008, 0x006, 0x800];
    expect(ids.map((id) => small.add(id))).toEqual([
      true,
      true,
      true,
      false,
      true,
      false,
      false,
      true,
      false,
      false,
      true,
      false,
    ]);
    expect([...small]).toEqual([
      [0x1005, 2],
      [0x1006, 2],
      [0x005, 1],
      [0x1007, 1],
      [0x7ff, 1],
      [0x006, 1],
    ]);
    expect([small.size, small.unlisted, small.cut]).toEqual([6, 4, true]);
    expect([small.has(0x1008), small.get(0x1008), small.has(0x800), small.get(0x7ff), small.has(0)]).toEqual([
      false,
      undefined,
      false,
      1,
      false,
    ]);
    // Setting a count keeps the identifier's place; an 11-bit one is listed whatever the limit.
    small.set(0x005, 9).set(0x100a, 4).set(0x10, 2);
    expect(small.list()).toEqual([
      { id: 0x005, count: 9 },
      { id: 0x10, count: 2 },
      { id: 0x1005, count: 2 },
      { id: 0x1006, count: 2 },
      { id: 0x006, count: 1 },
      { id: 0x7ff, count: 1 },
      { id: 0x1007, count: 1 },
    ]);
    expect(small.unlisted).toBe(8);
  });

  it("live, 200,000 distinct 29-bit identifiers keep the ECU structures bounded, and ECUs that speak after them are listed with their counts, as a recount lists them", async () => {
    const restore = useFakeClock();
    setHost(eventHost());
    try {
      const mirror = inputsMirror();
      let told = 0;
      const core = new CaptureCore({ inputs: mirror.get, createWorker: () => null });
      core.subscribe(() => told++);
      core.mount();
      await vi.advanceTimersByTimeAsync(0);
      deliverEvent("connection-status", {
        active: true,
        connected: true,
        host: "127.0.0.1",
        port: 1,
        frames_received: 0,
        bytes_received: 0,
        connection_type: "tcp",
      });
      let seed = 99;
      const random = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0);
      // Random 29-bit identifiers above 0x7FF, the flood a fuzzer makes.
      const flood = () => 0x800 + (random() % (0x20000000 - 0x800));
      const lists = new Set<unknown>();
      const seen = new Set<number>();
      const BATCH = 4000;
      for (let b = 0; b < 50; b++) {
        const batch = Array.from({ length: BATCH }, (_, i) => {
          const id = flood();
          seen.add(id);
          return canFrame(id, [], b * BATCH + i, true);
        });
        core.intake.processFrameBatch(batch);
        lists.add(core.ecu.ecuList);
        await vi.advanceTimersByTimeAsync(200);
      }
      expect(seen.size).toBeGreaterThan(195_000);
      expect(core.store.frames.length).toBe(200_000);
      const ecu = core.ecu;
      expect([ecu.ecuCounts.size, ecu.publishedEcuIds.size, ecu.ecuList.length, ecu.moreEcus]).toEqual([
        ECU_EXTENDED_LIMIT,
        ECU_EXTENDED_LIMIT,
        ECU_EXTENDED_LIMIT,
        true,
      ]);
      expect(ecu.ecuCounts.unlisted + ecu.ecuList.reduce((n, e) => n + e.count, 0)).toBe(200_000);
      // The list was published while it filled (two batches) and once more with its note; not again after.
      expect(lists.size).toBeLessThanOrEqual(3);
      expect(told).toBeGreaterThan(0);

      // The flood goes on, and a tester, its engine controller and a body controller speak (the body
      // controller's frames half standard, half extended with the same value: one row, as the list shows it).
      const speakers = [0x7e0, 0x7e8, 0x123];
      const after = Array.from({ length: BATCH }, (_, i) => {
        const t = 200_000 + i;
        if (i % 10 >= 3) return canFrame(flood(), [], t, true);
        const id = speakers[i % 10];
        return canFrame(id, [0x02, 0x10, 0x03], t, id === 0x123 && i % 20 === 2);
      });
      core.intake.processFrameBatch(after);
      // Equal counts list by identifier.
      const counts = [0x123, 0x7e0, 0x7e8].map((id) => ({ id, count: BATCH / 10 }));
      expect(ecu.ecuList.filter((e) => e.id <= 0x7ff)).toEqual(counts);
      expect([ecu.ecuList.length, ecu.moreEcus]).toEqual([ECU_EXTENDED_LIMIT + 3, true]);

      // A recount of the same store, on this thread and on the worker, lists what the live count holds.
      const live = ecu.ecuCounts.list();
      const { counter, worker, expected } = await recountThroughWorker(core.store, 10_000);
      worker.answerParts();
      expect(expected).toEqual(live);
      expect(counter.ecuList).toEqual(live);
      expect([counter.moreEcus, counter.ecuCounts.unlisted]).toEqual([true, ecu.ecuCounts.unlisted]);
      core.unmount();
    } finally {
      setHost(null);
      restore();
    }
  });
});
