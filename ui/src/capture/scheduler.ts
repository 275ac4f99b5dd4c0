// Clocks, timers, animation frames and idle callbacks of the capture core,
// behind one small interface. The browser scheduler looks the host functions
// up at each call, so tests that install fake timers (also for
// requestAnimationFrame and requestIdleCallback) drive it as they drive the
// page.

export interface IdleDeadlineLike {
  readonly didTimeout: boolean;
  timeRemaining(): number;
}

export interface Scheduler {
  requestAnimationFrame(callback: () => void): number;
  cancelAnimationFrame(handle: number): void;
  setTimeout(callback: () => void, ms: number): number;
  clearTimeout(handle: number): void;
  setInterval(callback: () => void, ms: number): number;
  clearInterval(handle: number): void;
  /** Runs work in idle time; where the host has no idle callback a zero-delay timer with a 4 ms budget stands in. */
  requestIdleCallback(callback: (deadline: IdleDeadlineLike) => void): number;
  cancelIdleCallback(handle: number): void;
  /** Monotonic clock, milliseconds. */
  now(): number;
  /** Wall clock, milliseconds since the Unix epoch. */
  wallNow(): number;
}

/**
 * Keeps `value` as input i of a rule's last inputs; true when it differs
 * (`!==`, so NaN always does). Rules evaluated after every drain compare their
 * inputs this way, without a new list per call.
 */
export function swapInput(kept: unknown[], i: number, value: unknown): boolean {
  if (kept[i] === value) return false;
  kept[i] = value;
  return true;
}

/** Budget of an idle slice when the host offers no idle callback. */
export const FALLBACK_IDLE_BUDGET_MS = 4;

type Host = typeof globalThis & {
  requestIdleCallback?: (cb: (d: IdleDeadlineLike) => void) => number;
  cancelIdleCallback?: (h: number) => void;
};

// Handles of the fallback idle path are negative so that they never collide with
// the host's own idle handles.
const fallbackIdle = new Map<number, number>();
let nextFallbackIdle = -1;

export const browserScheduler: Scheduler = {
  requestAnimationFrame(callback) {
    const host = globalThis as Host;
    if (typeof host.requestAnimationFrame === "function") return host.requestAnimationFrame(() => callback());
    return host.setTimeout(callback, 16) as unknown as number;
  },
  cancelAnimationFrame(handle) {
    const host = globalThis as Host;
    if (typeof host.cancelAnimationFrame === "function") host.cancelAnimationFrame(handle);
    else host.clearTimeout(handle as unknown as ReturnType<typeof setTimeout>);
  },
  setTimeout(callback, ms) {
    return globalThis.setTimeout(callback, ms) as unknown as number;
  },
  clearTimeout(handle) {
    globalThis.clearTimeout(handle as unknown as ReturnType<typeof setTimeout>);
  },
  setInterval(callback, ms) {
    return globalThis.setInterval(callback, ms) as unknown as number;
  },
  clearInterval(handle) {
    globalThis.clearInterval(handle as unknown as ReturnType<typeof setInterval>);
  },
  requestIdleCallback(callback) {
    const host = globalThis as Host;
    if (typeof host.requestIdleCallback === "function") return host.requestIdleCallback(callback);
    const handle = nextFallbackIdle--;
    const timer = globalThis.setTimeout(() => {
      fallbackIdle.delete(handle);
      const start = browserScheduler.now();
      callback({
        didTimeout: false,
        timeRemaining: () => Math.max(0, FALLBACK_IDLE_BUDGET_MS - (browserScheduler.now() - start)),
      });
    }, 0) as unknown as number;
    fallbackIdle.set(handle, timer);
    return handle;
  },
  cancelIdleCallback(handle) {
    const timer = fallbackIdle.get(handle);
    if (timer !== undefined) {
      fallbackIdle.delete(handle);
      globalThis.clearTimeout(timer as unknown as ReturnType<typeof setTimeout>);
      return;
    }
    const host = globalThis as Host;
    if (typeof host.cancelIdleCallback === "function") host.cancelIdleCallback(handle);
  },
  now() {
    return globalThis.performance?.now() ?? Date.now();
  },
  wallNow() {
    return Date.now();
  },
};

/**
 * A piece of long work cut into slices, one slice per animation frame. The
 * work is a generator that yields between slices; cancelling stops it before
 * its next slice, so it delivers nothing.
 */
export class SliceRun {
  cancelled = false;
  done = false;
  private handle: number | null = null;

  constructor(
    private readonly scheduler: Scheduler,
    private readonly work: Generator<void, void>,
    /** Called when the run has ended, by completion or cancellation. */
    private readonly onEnd?: () => void,
  ) {}

  /** Schedules the first slice at the next animation frame. */
  start(): this {
    this.schedule();
    return this;
  }

  /** Runs the whole work now, without yielding to the page. */
  runToEnd(): this {
    while (!this.cancelled && !this.done) this.step();
    return this;
  }

  cancel(): void {
    if (this.cancelled || this.done) return;
    this.cancelled = true;
    if (this.handle !== null) this.scheduler.cancelAnimationFrame(this.handle);
    this.handle = null;
    this.onEnd?.();
  }

  private schedule(): void {
    this.handle = this.scheduler.requestAnimationFrame(() => {
      this.handle = null;
      if (this.cancelled) return;
      this.step();
      if (!this.done && !this.cancelled) this.schedule();
    });
  }

  private step(): void {
    const r = this.work.next();
    if (r.done) {
      this.done = true;
      this.onEnd?.();
    }
  }
}
