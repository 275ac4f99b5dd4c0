// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deliverEvent, setHost, eventHost } from "../host";
import { canFrame, inputsMirror } from "../testing";
import { useFakeClock } from "../testing/fakeClock";
import {
  LIVE_ROWS_INTERVAL_MS,
  LiveCapture,
  LiveRowsPacer,
  holdCaptureDrawings,
  useCaptureCore,
  type CaptureHandle,
} from "./useCapture";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let restore: () => void;
beforeEach(() => {
  restore = useFakeClock();
  setHost(eventHost());
});
afterEach(() => {
  restore();
  setHost(null);
});

it("mounts with the view, redraws once per batch and drops events after unmount", async () => {
  const mirror = inputsMirror();
  let renders = 0;
  let handle: CaptureHandle<unknown> | undefined;
  function Probe() {
    handle = useCaptureCore({ inputs: mirror.get, createWorker: () => null });
    renders++;
    return null;
  }
  const root = createRoot(document.createElement("div"));
  await act(async () => {
    root.render(createElement(Probe));
    await vi.advanceTimersByTimeAsync(0);
  });
  const before = renders;
  await act(async () => {
    for (let i = 0; i < 10; i++) deliverEvent("can-frame-batch", [canFrame(0x100 + i, [i], i)]);
    await vi.advanceTimersByTimeAsync(16);
  });
  expect(handle!.core.store.storedFrameCount).toBe(10);
  expect(renders - before).toBe(1);
  const core = handle!.core;
  act(() => root.unmount());
  deliverEvent("can-frame-batch", [canFrame(0x200, [1], 99)]);
  await vi.advanceTimersByTimeAsync(32);
  expect(core.store.storedFrameCount).toBe(10);
});

describe("LiveRowsPacer", () => {
  /** A core whose versions the test moves: rows only, or state too. */
  function fakeCore() {
    let version = 0;
    let state = 0;
    const listeners = new Set<() => void>();
    return {
      subscribe: (l: () => void) => {
        listeners.add(l);
        return () => listeners.delete(l);
      },
      getVersion: () => version,
      getStateVersion: () => state,
      rows() {
        version++;
        for (const l of [...listeners]) l();
      },
      change() {
        version++;
        state++;
        for (const l of [...listeners]) l();
      },
      get listening() {
        return listeners.size;
      },
    };
  }

  it("draws appended rows at once after a quiet interval, then at most once per interval, ending on the latest rows", () => {
    const core = fakeCore();
    const pacer = new LiveRowsPacer(core);
    const drawn: number[] = [];
    pacer.subscribe(() => drawn.push(pacer.getVersion()));

    core.rows();
    expect(drawn).toEqual([1]);
    // Batches every 10 ms: held until the interval since the last drawing is over.
    for (let i = 0; i < 5; i++) {
      vi.advanceTimersByTime(10);
      core.rows();
    }
    expect(drawn).toEqual([1]);
    vi.advanceTimersByTime(LIVE_ROWS_INTERVAL_MS - 50);
    expect(drawn).toEqual([1, 6]);
    // Nothing new: nothing drawn.
    vi.advanceTimersByTime(5 * LIVE_ROWS_INTERVAL_MS);
    expect(drawn).toEqual([1, 6]);
  });

  it("draws a change besides rows at once, also within the interval", () => {
    const core = fakeCore();
    const pacer = new LiveRowsPacer(core);
    const drawn: number[] = [];
    pacer.subscribe(() => drawn.push(pacer.getVersion()));
    core.rows();
    vi.advanceTimersByTime(10);
    core.rows();
    core.change();
    expect(drawn).toEqual([1, 3]);
    // The held rows went with it: no second drawing for them.
    vi.advanceTimersByTime(LIVE_ROWS_INTERVAL_MS);
    expect(drawn).toEqual([1, 3]);
  });

  it("lets go of the core and its timer when the last listener leaves", () => {
    const core = fakeCore();
    const pacer = new LiveRowsPacer(core);
    const calls: string[] = [];
    const a = pacer.subscribe(() => calls.push("a"));
    const b = pacer.subscribe(() => calls.push("b"));
    expect(core.listening).toBe(1);
    core.rows();
    core.rows();
    a();
    b();
    expect(core.listening).toBe(0);
    vi.advanceTimersByTime(LIVE_ROWS_INTERVAL_MS);
    expect(calls).toEqual(["a", "b"]);
  });
});

describe("held drawings (automation measuring the intake alone)", () => {
  afterEach(() => holdCaptureDrawings(false));

  it("stores and counts every batch while the views are not drawn, and draws the latest once let go", async () => {
    const mirror = inputsMirror();
    let rootDrawings = 0;
    const tableRows: number[] = [];
    let handle: CaptureHandle<unknown> | undefined;
    function Probe() {
      handle = useCaptureCore({ inputs: mirror.get, createWorker: () => null });
      rootDrawings++;
      return createElement(LiveCapture, {
        core: handle.core,
        children: () => {
          tableRows.push(handle!.core.store.storedFrameCount);
          return null;
        },
      });
    }
    const root = createRoot(document.createElement("div"));
    await act(async () => {
      root.render(createElement(Probe));
      await vi.advanceTimersByTimeAsync(0);
    });
    // A first row changes more than the tables: it is there before the hold.
    await act(async () => {
      deliverEvent("can-frame-batch", [canFrame(0x100, [0], 0)]);
      await vi.advanceTimersByTimeAsync(LIVE_ROWS_INTERVAL_MS);
    });
    const roots = rootDrawings;
    const tables = tableRows.length;
    holdCaptureDrawings(true);
    await act(async () => {
      for (let i = 1; i <= 30; i++) {
        deliverEvent("can-frame-batch", [canFrame(0x100 + i, [i], i), canFrame(0x200 + i, [i, i], i)]);
        await vi.advanceTimersByTimeAsync(10);
      }
      await vi.advanceTimersByTimeAsync(3 * LIVE_ROWS_INTERVAL_MS);
    });
    const core = handle!.core;
    expect(core.store.storedFrameCount).toBe(61);
    expect(rootDrawings).toBe(roots);
    expect(tableRows.length).toBe(tables);
    await act(async () => {
      holdCaptureDrawings(false);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(tableRows.at(-1)).toBe(61);
    // Let go as users run: each batch asks for drawings again.
    await act(async () => {
      deliverEvent("can-frame-batch", [canFrame(0x300, [1], 99)]);
      await vi.advanceTimersByTimeAsync(LIVE_ROWS_INTERVAL_MS);
    });
    expect(tableRows.at(-1)).toBe(62);
    act(() => root.unmount());
  });

  it("draws nothing for a view that went away while held", () => {
    let version = 0;
    const listeners = new Set<() => void>();
    const core = {
      subscribe: (l: () => void) => {
        listeners.add(l);
        return () => listeners.delete(l);
      },
      getVersion: () => version,
      getStateVersion: () => 0,
    };
    const pacer = new LiveRowsPacer(core);
    const drawn: string[] = [];
    const leave = pacer.subscribe(() => drawn.push("gone"));
    const other = new LiveRowsPacer({ ...core });
    other.subscribe(() => drawn.push("stays"));
    holdCaptureDrawings(true);
    version++;
    for (const l of [...listeners]) l();
    leave();
    holdCaptureDrawings(false);
    expect(drawn).toEqual(["stays"]);
  });
});
