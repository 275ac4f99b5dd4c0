// The React side shared by both canvas tables: the size of the scroll
// element, the follower that owns the scroll position, the theme watch and
// the mode and dataset resets.

import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { ScrollFollower, type FrameClock, type ScrollHost } from "./scrollFollow";

export interface Viewport {
  width: number;
  height: number;
}

/** The client size of `ref`'s element, kept by a ResizeObserver. */
export function useViewport(ref: RefObject<HTMLElement | null>): Viewport {
  const [size, setSize] = useState<Viewport>({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () =>
      setSize((prev) =>
        prev.width === el.clientWidth && prev.height === el.clientHeight
          ? prev
          : { width: el.clientWidth, height: el.clientHeight },
      );
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return size;
}

/** Calls `onChange` whenever the class attribute of the document root changes (the theme switch). */
export function useRootClassWatch(onChange: () => void): void {
  const latest = useRef(onChange);
  latest.current = onChange;
  useEffect(() => {
    if (typeof MutationObserver === "undefined" || typeof document === "undefined") return;
    const observer = new MutationObserver(() => latest.current());
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
    return () => observer.disconnect();
  }, []);
}

/**
 * One `ScrollFollower` for the table's lifetime, fed with the live and pause
 * switches and reset on every dataset change; pending work is cancelled on
 * unmount. `host` is read through a mirror, so it may be a new object on
 * every drawing.
 */
export function useScrollFollower(
  host: ScrollHost,
  live: boolean,
  paused: boolean,
  datasetRevision: number,
  clock?: FrameClock,
): ScrollFollower {
  const hostRef = useRef(host);
  hostRef.current = host;
  const [follower] = useState(
    () =>
      new ScrollFollower(
        {
          element: () => hostRef.current.element(),
          contentHeight: () => hostRef.current.contentHeight(),
          viewportHeight: () => hostRef.current.viewportHeight(),
          rowCount: () => hostRef.current.rowCount(),
          paint: (offset) => hostRef.current.paint(offset),
          onManualScroll: () => hostRef.current.onManualScroll(),
        },
        live,
        paused,
        clock,
      ),
  );
  const mode = useRef({ live, paused });
  useLayoutEffect(() => {
    if (mode.current.live === live && mode.current.paused === paused) return;
    mode.current = { live, paused };
    follower.setMode(live, paused);
  }, [follower, live, paused]);
  const revision = useRef(datasetRevision);
  useLayoutEffect(() => {
    if (revision.current === datasetRevision) return;
    revision.current = datasetRevision;
    follower.reset();
    follower.requestPaint();
  }, [follower, datasetRevision]);
  useEffect(() => () => follower.cancelAll(), [follower]);
  return follower;
}
