// The capture core as the root view holds it: created once, mounted with the
// view (event subscriptions, statistics tick, status), unmounted with it, and
// redrawn at most once per task when the store, counters or status change.

import { useEffect, useState, useSyncExternalStore } from "react";
import { CaptureCore, type CaptureOptions } from "../capture";

export interface CaptureHandle<P> {
  core: CaptureCore<P>;
  /** Changes whenever something the views read has changed. */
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
  const version = useSyncExternalStore(core.subscribe, core.getVersion);
  return { core, version };
}
