import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultFilterState, editFilter, type CanFrame, type FilterFields, type TransportMessage } from "../engine";
import { CaptureCore } from "./captureCore";
import { FilteredViews } from "./filterViews";
import { FrameStore, MATCH_FRAME, SearchMatchList, sortMatchesSliced } from "./frameStore";
import { browserScheduler } from "./scheduler";
import { SearchController, findSearchMatches, type SearchInputs } from "./search";
import { canFrame, inputsMirror } from "../testing";
import { runFrames, useFakeClock } from "../testing/fakeClock";

let restoreClock: () => void;
beforeEach(() => {
  restoreClock = useFakeClock();
});
afterEach(() => restoreClock());

function storeWith(
  n: number,
  make: (i: number) => CanFrame = (i) => canFrame(0x100 + (i % 3), [i & 0xff, 0x22, 0xf1], i),
): FrameStore {
  const store = new FrameStore();
  for (let i = 0; i < n; i++) store.frames.push(make(i));
  store.storedFrameCount = n;
  return store;
}

function countingScheduler() {
  let frames = 0;
  return {
    scheduler: {
      ...browserScheduler,
      requestAnimationFrame: (cb: () => void) =>
        browserScheduler.requestAnimationFrame(() => {
          frames++;
          cb();
        }),
    },
    frames: () => frames,
  };
}

describe("full recompute of the filtered views", () => {
  it.each([
    [50_000, 0, 0],
    [50_001, 2, 2],
    [120_000, 3, 3],
  ])("%i frames: %i animation frames", async (n, slices, wait) => {
    const store = storeWith(n);
    const { scheduler, frames } = countingScheduler();
    const views = new FilteredViews(store, scheduler, () => {});
    views.evaluateFrames(editFilter(defaultFilterState, { idFilter: "101" }));
    if (slices === 0) expect(store.filteredFrames?.length).toBe(Math.floor((n + 1) / 3));
    else expect(store.filteredFrames).toBeNull();
    await runFrames(wait + 2);
    expect(frames()).toBe(slices);
    expect(store.filteredFrames?.length).toBe(Math.floor((n + 1) / 3));
  });

  it("a newer edit cancels an unfinished run, which delivers nothing", async () => {
    const store = storeWith(120_000);
    const delivered: number[] = [];
    const views = new FilteredViews(store, browserScheduler, () => delivered.push(store.filteredFrames?.length ?? -1));
    views.evaluateFrames(editFilter(defaultFilterState, { idFilter: "100" }));
    await runFrames(1);
    views.evaluateFrames(editFilter(defaultFilterState, { idFilter: "100,101" }));
    await runFrames(5);
    expect(delivered).toEqual([80_000]);
  });

  it("a neutral filter makes the view absent at once; the message view has no such shortcut", () => {
    const store = storeWith(10);
    const views = new FilteredViews(store, browserScheduler, () => {});
    views.evaluate(editFilter(defaultFilterState, { idFilter: "100" }), false);
    expect(store.filteredFrames).not.toBeNull();
    views.evaluate(editFilter(defaultFilterState, {}), false);
    expect(store.filteredFrames).toBeNull();
    expect(store.filteredMessages).toBeDefined();
  });
});

function searchSetup(n: number, filter: Partial<FilterFields> = {}) {
  const store = storeWith(n);
  const inputs: SearchInputs = {
    filter: editFilter(defaultFilterState, filter),
    messageOnlySource: false,
    paletteActive: false,
    smartCaptureActive: false,
  };
  const { scheduler, frames } = countingScheduler();
  const search = new SearchController(
    store,
    scheduler,
    () => inputs,
    () => {},
  );
  return { store, inputs, search, frames };
}

describe("search runs", () => {
  it.each([
    [50_000, 1],
    [50_001, 6],
  ])("%i frames take %i animation frames", async (n, expected) => {
    const { store, search, frames } = searchSetup(n);
    search.setQuery("22F1");
    await vi.advanceTimersByTimeAsync(750);
    expect(search.state.updating).toBe(true);
    await runFrames(20);
    expect(search.state.updating).toBe(false);
    expect(frames()).toBe(expected);
    expect(store.searchMatches.length).toBe(n);
  });

  it("a cancelled run delivers nothing; updating is on exactly while a run is pending", async () => {
    const { store, search } = searchSetup(60_000);
    search.setQuery("22");
    await vi.advanceTimersByTimeAsync(750);
    await runFrames(2);
    const revision = store.searchRevision;
    search.close();
    expect(search.state.updating).toBe(false);
    await runFrames(10);
    expect(store.searchRevision).toBe(revision + 1); // the close, not the run
    expect(store.searchMatches.length).toBe(0);
  });

  it("waits 750 ms after the last change and never applies an odd number of hex digits", async () => {
    const { store, search } = searchSetup(100);
    search.setQuery("22");
    await vi.advanceTimersByTimeAsync(500);
    search.setQuery("22F1");
    await vi.advanceTimersByTimeAsync(500);
    expect(search.state.appliedQuery).toBe("");
    await vi.advanceTimersByTimeAsync(300);
    expect(search.state.appliedQuery).toBe("22F1");
    await runFrames(1);
    expect(store.searchMatches.length).toBe(100);
    search.setQuery("22F");
    await vi.advanceTimersByTimeAsync(2000);
    expect(search.state.appliedQuery).toBe("22F1");
    expect(store.searchMatches.length).toBe(100);
    search.setQuery("22G");
    await vi.advanceTimersByTimeAsync(800);
    await runFrames(1);
    expect(store.searchMatches.length).toBe(0);
  });

  it("with the palette active, the applied query follows at once and no byte search runs", async () => {
    const { store, search, inputs } = searchSetup(100);
    inputs.paletteActive = true;
    search.refresh();
    search.setQuery("> clear");
    expect(search.state.appliedQuery).toBe("> clear");
    await runFrames(1);
    expect(store.searchMatches.length).toBe(0);
    expect(search.submit()).toBe("palette");
  });

  it("switching to hex keeps the hex digits, goes back to the first match and reruns", async () => {
    const { search } = searchSetup(10);
    search.setMode("ascii");
    search.setQuery("a-1 g:F");
    search.setMode("hex");
    expect(search.state.query).toBe("A1F");
    expect(search.state.currentIndex).toBe(0);
  });
});

describe("navigation", () => {
  it("wraps both ways, ignores an empty list and clamps when the list shrinks", async () => {
    const { store, search } = searchSetup(10);
    search.next();
    expect(search.state.currentIndex).toBe(0);
    search.setQuery("22");
    await vi.advanceTimersByTimeAsync(750);
    await runFrames(1);
    search.prev();
    expect(search.state.currentIndex).toBe(9);
    search.next();
    expect(search.state.currentIndex).toBe(0);
    expect(search.submit()).toBe("next");
    expect(search.state.currentIndex).toBe(1);
    search.state.currentIndex = 7;
    store.searchMatches = SearchMatchList.fromArray(store.searchMatches.toArray().slice(0, 3));
    search.clampCurrentIndex();
    expect(search.state.currentIndex).toBe(2);
  });

  it("Enter does not move while a run is pending", async () => {
    const { search } = searchSetup(10);
    search.setQuery("22");
    await vi.advanceTimersByTimeAsync(750);
    expect(search.submit()).toBe("none");
  });

  it.each([
    [{ key: "f", ctrlKey: true, metaKey: false }, true, [true, false]],
    [{ key: "f", ctrlKey: false, metaKey: true }, true, [true, false]],
    [{ key: "F", ctrlKey: true, metaKey: false }, true, [false, false]],
    [{ key: "f", ctrlKey: true, metaKey: false }, false, [false, false]],
    [{ key: "g", ctrlKey: true, metaKey: false }, true, [false, false]],
  ])("Ctrl+F %j with data %s", (key, hasData, openAfter) => {
    const { search } = searchSetup(1);
    const prevent = vi.fn();
    const seen: boolean[] = [];
    for (let i = 0; i < 2; i++) {
      search.handleKeyDown({ ...key, preventDefault: prevent }, hasData);
      seen.push(search.state.open);
    }
    expect(seen).toEqual(openAfter);
    expect(prevent).toHaveBeenCalledTimes(key.key === "f" ? 2 : 0);
  });
});

describe("match order", () => {
  it("a full search orders by time, frames before messages at equal times", () => {
    const store = storeWith(0);
    store.frames.push(canFrame(0x100, [0xaa], 20));
    store.frames.push(canFrame(0x100, [0xaa], 10));
    const msg: TransportMessage = {
      timestamp_us: 10,
      txId: 0x7e8,
      direction: "response",
      data: Uint8Array.of(0xaa),
      frameCount: 1,
      complete: true,
      frameIndices: [0],
      dlc: 1,
    };
    const list = findSearchMatches(
      "AA",
      "hex",
      store.frames,
      [msg, { ...msg, timestamp_us: 5 }],
      false,
      editFilter(defaultFilterState, { showIsoTp: true }),
      false,
      false,
    );
    expect(list.toArray().map((m) => `${m.type}${m.index}@${m.timestamp}`)).toEqual([
      "isotp1@5",
      "frame1@10",
      "isotp0@10",
      "frame0@20",
    ]);
  });

  it("the sliced sort equals a plain sort over many runs", () => {
    const list = new SearchMatchList();
    for (let i = 0; i < 5000; i++) list.push(MATCH_FRAME, i, (i * 7919) % 997, i % 2 === 0);
    const gen = sortMatchesSliced(list, 100);
    let r = gen.next();
    let yields = 0;
    while (!r.done) {
      yields++;
      r = gen.next();
    }
    const plain = SearchMatchList.fromArray(list.toArray());
    plain.sort();
    expect(r.value.toArray()).toEqual(plain.toArray());
    expect(r.value.visibleCount).toBe(2500);
    expect(yields).toBeGreaterThan(10);
  });
});

describe("the capture core wires search and views", () => {
  it("the intake extends matches only for the applied query; palette mode collects none", () => {
    const mirror = inputsMirror();
    const core = new CaptureCore({ inputs: mirror.get, createWorker: () => null });
    core.search.setQuery("01");
    core.intake.processFrameBatch([canFrame(0x100, [1], 1)]);
    expect(core.store.searchMatches.length).toBe(0);
    vi.advanceTimersByTime(750);
    core.intake.processFrameBatch([canFrame(0x100, [1], 2)]);
    expect(core.store.searchMatches.length).toBe(1);
    mirror.current = { ...mirror.current, commandMode: true };
    core.intake.processFrameBatch([canFrame(0x100, [1], 3)]);
    expect(core.store.searchMatches.length).toBe(1);
  });
});
