import type { Scheduler } from "../../src/capture";

/** A scheduler whose animation frames run only when the benchmark says so
 * (`flush`); its timers never fire. `now` is the clock the capture reads. */
export function manualScheduler(now: () => number = () => performance.now()): Scheduler & { flush(): void } {
  let pending: (() => void)[] = [];
  return {
    requestAnimationFrame(cb: () => void) {
      pending.push(cb);
      return pending.length;
    },
    cancelAnimationFrame() {},
    setTimeout: () => 0,
    clearTimeout() {},
    setInterval: () => 0,
    clearInterval() {},
    requestIdleCallback: () => 0,
    cancelIdleCallback() {},
    now,
    wallNow: () => Date.now(),
    flush() {
      const run = pending;
      pending = [];
      for (const cb of run) cb();
    },
  } as Scheduler & { flush(): void };
}
