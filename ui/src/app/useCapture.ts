// The capture core as the root view holds it: created once, mounted with the
// view (event subscriptions, statistics tick, status), unmounted with it, and
// redrawn at most once per task when the store, counters or status change.
// New rows of a live capture redraw only the parts inside `LiveCapture`: the
// tables and what else shows rows as they arrive.

import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { CaptureCore, type CaptureOptions } from "../capture";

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
  const version = useSyncExternalStore(core.subscribe, core.getStateVersion);
  return { core, version };
}

/**
 * Draws `children()` again with every change of the capture, new rows
 * included, also when the root view is not redrawn. `children` reads the
 * store when it is called, not values captured when the root view drew.
 */
export function LiveCapture<P>({ core, children }: { core: CaptureCore<P>; children: () => ReactNode }): ReactNode {
  useSyncExternalStore(core.subscribe, core.getVersion);
  return children();
}
