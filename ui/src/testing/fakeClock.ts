// The fake clock of the capture-core tests: timers, clocks, animation frames
// and idle callbacks driven by Vitest's fake timers. Kept apart from the
// other helpers, which do not need Vitest and serve the benchmarks too.

import { vi } from "vitest";

type Host = Record<string, unknown>;

/**
 * Fake timers for setTimeout/setInterval, the clocks and animation frames
 * (every 16 ms). `idle` chooses the idle path: "host" installs an idle
 * callback with a 10 ms budget, "fallback" removes it so the scheduler's
 * zero-delay timer stands in.
 */
export function useFakeClock(idle: "host" | "fallback" = "fallback"): () => void {
  const g = globalThis as Host;
  const saved = {
    raf: g.requestAnimationFrame,
    caf: g.cancelAnimationFrame,
    ric: g.requestIdleCallback,
    cic: g.cancelIdleCallback,
  };
  g.requestAnimationFrame = () => 0;
  g.cancelAnimationFrame = () => {};
  vi.useFakeTimers({
    toFake: [
      "setTimeout",
      "clearTimeout",
      "setInterval",
      "clearInterval",
      "requestAnimationFrame",
      "cancelAnimationFrame",
      "performance",
      "Date",
    ],
  });
  if (idle === "host") {
    g.requestIdleCallback = (cb: (d: { didTimeout: boolean; timeRemaining(): number }) => void) =>
      setTimeout(() => cb({ didTimeout: false, timeRemaining: () => 10 }), 1);
    g.cancelIdleCallback = (h: ReturnType<typeof setTimeout>) => clearTimeout(h);
  } else {
    delete g.requestIdleCallback;
    delete g.cancelIdleCallback;
  }
  return () => {
    vi.useRealTimers();
    g.requestAnimationFrame = saved.raf;
    g.cancelAnimationFrame = saved.caf;
    g.requestIdleCallback = saved.ric;
    g.cancelIdleCallback = saved.cic;
    if (saved.raf === undefined) delete g.requestAnimationFrame;
    if (saved.caf === undefined) delete g.cancelAnimationFrame;
    if (saved.ric === undefined) delete g.requestIdleCallback;
    if (saved.cic === undefined) delete g.cancelIdleCallback;
  };
}

/** Runs animation frames (and the timers due meanwhile) until nothing is left or `limit` frames passed. */
export async function runFrames(count = 1): Promise<void> {
  for (let i = 0; i < count; i++) {
    await vi.advanceTimersByTimeAsync(16);
  }
}
