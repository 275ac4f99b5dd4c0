// The capture core as the root view holds it: created once, mounted with the
// view (event subscriptions, statistics tick, status), unmounted with it, and
// redrawn at most once per task when the store, counters or status change.
// New rows of a live capture redraw only the parts inside `LiveCapture`: the
// tables and what else shows rows as they arrive, at most every
// `LIVE_ROWS_INTERVAL_MS` while rows keep coming.

import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { CaptureCore, type CaptureOptions } from "../capture";

/**
 * Shortest time between two drawings of the live parts for rows appended
 * behind stored rows. Each drawing repaints the tables and makes the web view
 * composite the window again, which costs far more than the rows themselves
 * when batches arrive every few milliseconds; ten drawings a second still show
 * the latest rows at once to the eye.
 */
export const LIVE_ROWS_INTERVAL_MS = 100;

/**
 * Drawings the capture asks for, held while automation measures what the
 * intake alone costs the page (`holdCaptureDrawings`): frames are still
 * stored, counted and decoded, only the views are not drawn again for them.
 * Off for users; then every change is drawn as it comes.
 */
let drawingsHeld = false;
const heldDrawings = new Set<() => void>();

/**
 * Holds (true) or lets go (false) the drawings the capture's changes ask
 * for. Letting go draws at once whatever changed while they were held.
 */
export function holdCaptureDrawings(on: boolean): void {
  drawingsHeld = on;
  if (on) return;
  const waiting = [...heldDrawings];
  heldDrawings.clear();
  for (const draw of waiting) draw();
}

/** `subscribe` whose listeners wait while drawings are held. */
function holdable(subscribe: (listener: () => void) => () => void): (listener: () => void) => () => void {
  return (listener) => {
    const unsubscribe = subscribe(() => {
      if (drawingsHeld) heldDrawings.add(listener);
      else listener();
    });
    return () => {
      heldDrawings.delete(listener);
      unsubscribe();
    };
  };
}

// One holdable subscription per core, so that the views keep the same
// subscribe function from one drawing to the next.
const holdableSubscriptions = new WeakMap<object, (listener: () => void) => () => void>();

/** The core's `subscribe`, held with the capture's drawings. */
export function captureSubscription(
  core: Pick<CaptureCore<unknown>, "subscribe">,
): (listener: () => void) => () => void {
  let subscribe = holdableSubscriptions.get(core);
  if (!subscribe) {
    subscribe = holdable(core.subscribe);
    holdableSubscriptions.set(core, subscribe);
  }
  return subscribe;
}

/** The clock the pacing reads; tests replace the timers with fake ones. */
const pacingClock = {
  now: () => (typeof performance !== "undefined" ? performance.now() : Date.now()),
};

/**
 * The version the live parts draw: it follows the core's at once when
 * anything besides appended rows changed, or when the last drawing is at
 * least the interval ago; otherwise a timer catches up at the end of the
 * interval. No change is ever left undrawn.
 */
export class LiveRowsPacer {
  private shown: number;
  private shownState: number;
  private lastAt = Number.NEGATIVE_INFINITY;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly listeners = new Set<() => void>();
  private unsubscribe: (() => void) | null = null;

  constructor(
    private readonly core: Pick<CaptureCore<unknown>, "subscribe" | "getVersion" | "getStateVersion">,
    private readonly intervalMs = LIVE_ROWS_INTERVAL_MS,
  ) {
    this.shown = core.getVersion();
    this.shownState = core.getStateVersion();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    this.unsubscribe ??= captureSubscription(this.core)(this.onChange);
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size > 0) return;
      this.unsubscribe?.();
      this.unsubscribe = null;
      this.cancel();
    };
  };

  getVersion = (): number => this.shown;

  private onChange = (): void => {
    if (this.core.getStateVersion() !== this.shownState) {
      this.publish();
      return;
    }
    if (this.core.getVersion() === this.shown || this.timer !== null) return;
    const wait = this.lastAt + this.intervalMs - pacingClock.now();
    if (wait <= 0) this.publish();
    else
      this.timer = setTimeout(() => {
        this.timer = null;
        this.publish();
      }, wait);
  };

  private publish(): void {
    this.cancel();
    this.shown = this.core.getVersion();
    this.shownState = this.core.getStateVersion();
    this.lastAt = pacingClock.now();
    for (const l of [...this.listeners]) l();
  }

  private cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

// One pacer per core, so that every live part draws in the same task.
const pacers = new WeakMap<object, LiveRowsPacer>();

function pacerOf(core: CaptureCore<unknown>): LiveRowsPacer {
  let pacer = pacers.get(core);
  if (!pacer) {
    pacer = new LiveRowsPacer(core);
    pacers.set(core, pacer);
  }
  return pacer;
}

export interface CaptureHandle<P> {
  core: CaptureCore<P>;
  /** Changes whenever something the views read has changed, except rows appended behind stored rows. */
  version: number;
}

/**
 * `options` are read once; pass functions that read the root view's
 * latest-value mirrors (`inputs`), not values captured at the first drawing.
 */
export function useCaptureCore<P = unknown>(options: CaptureOptions<P>): CaptureHandle<P> {
  const [core] = useState(() => new CaptureCore<P>(options));
  useEffect(() => {
    core.mount();
    return () => core.unmount();
  }, [core]);
  const version = useSyncExternalStore(captureSubscription(core as CaptureCore<unknown>), core.getStateVersion);
  return { core, version };
}

/**
 * Draws `children()` again with every change of the capture, new rows
 * included (paced, see `LiveRowsPacer`), also when the root view is not
 * redrawn. `children` reads the store when it is called, not values captured
 * when the root view drew.
 */
export function LiveCapture<P>({ core, children }: { core: CaptureCore<P>; children: () => ReactNode }): ReactNode {
  const pacer = pacerOf(core as CaptureCore<unknown>);
  useSyncExternalStore(pacer.subscribe, pacer.getVersion);
  return children();
}
