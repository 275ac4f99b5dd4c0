// What both canvas tables do around their renderer: one renderer made on
// first use, the scroll follower, the viewport and the scroll mapping,
// handing the data over and painting in the next frame, centring a
// selection made elsewhere or the current search result, the theme watch,
// and the scroll area over the canvas.

import { useCallback, useLayoutEffect, useMemo, useRef, type MouseEvent, type RefObject } from "react";
import { makeScrollMapping, type ScrollMapping } from "./scrollMapping";
import type { ScrollFollower } from "./scrollFollow";
import { useRootClassWatch, useScrollFollower, useViewport, type Viewport } from "./useTableCanvas";

/** What the shared part needs of a renderer. */
export interface TableRenderer {
  resize(width: number, height: number): void;
  refreshColors(): void;
  render(virtualOffset: number): void;
}

export interface CanvasTableOptions<R extends TableRenderer> {
  create(canvas: HTMLCanvasElement): R;
  /** Hands the current data to the renderer (after a resize when the viewport changed). */
  setData(renderer: R): void;
  /** What `setData` depends on: a change repaints. */
  dataDeps: readonly unknown[];
  /** Content height of all rows, as the renderer now lays them out. */
  contentHeight: number;
  /** Number of rows; a change follows new rows while following. */
  rowCount: number;
  /** The offset that centres a store index, or null when no row shows it. */
  centreOffset(renderer: R, storeIndex: number, viewportHeight: number): number | null;
  selectedIndex: number | null;
  searchResultIndex: number | undefined;
  isLiveMode: boolean;
  paused: boolean;
  datasetRevision: number;
  onManualScroll(): void;
}

export interface CanvasTable<R extends TableRenderer> {
  scrollRef: RefObject<HTMLDivElement | null>;
  canvasRef: RefObject<HTMLCanvasElement | null>;
  renderer(): R | null;
  follower: ScrollFollower;
  viewport: Viewport;
  mapping: ScrollMapping;
  /** Marks a selection as made by a click in this table (it is then not centred). */
  markClicked(storeIndex: number): void;
}

export function useCanvasTable<R extends TableRenderer>(o: CanvasTableOptions<R>): CanvasTable<R> {
  const scrollRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const rendererRef = useRef<R | null>(null);
  const viewport = useViewport(scrollRef);
  const latest = useRef(o);
  latest.current = o;
  const viewportRef = useRef(viewport);
  viewportRef.current = viewport;
  const mapping = useMemo(
    () => makeScrollMapping(o.contentHeight, viewport.height),
    [o.contentHeight, viewport.height],
  );

  // A canvas without a 2D context leaves this table blank instead of taking the window down with it.
  const failed = useRef(false);
  const renderer = useCallback((): R | null => {
    if (rendererRef.current) return rendererRef.current;
    const canvas = canvasRef.current;
    if (!canvas || failed.current) return null;
    try {
      rendererRef.current = latest.current.create(canvas);
    } catch (err) {
      failed.current = true;
      console.error("Table:", err instanceof Error ? err.message : err);
    }
    return rendererRef.current;
  }, []);

  const follower = useScrollFollower(
    {
      element: () => scrollRef.current,
      contentHeight: () => latest.current.contentHeight,
      viewportHeight: () => viewportRef.current.height,
      rowCount: () => latest.current.rowCount,
      paint: (offset) => renderer()?.render(offset),
      onManualScroll: () => latest.current.onManualScroll(),
    },
    o.isLiveMode,
    o.paused,
    o.datasetRevision,
  );

  // Data and size: hand everything to the renderer and paint in the next frame.
  const sizeRef = useRef({ width: -1, height: -1 });
  useLayoutEffect(() => {
    const r = renderer();
    if (!r) return;
    if (sizeRef.current.width !== viewport.width || sizeRef.current.height !== viewport.height) {
      sizeRef.current = viewport;
      r.resize(viewport.width, viewport.height);
    }
    latest.current.setData(r);
    follower.requestPaint();
    // The table's caller names what its data depend on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [renderer, follower, viewport, ...o.dataDeps]);

  const centre = (storeIndex: number) => {
    const r = renderer();
    const offset = r ? latest.current.centreOffset(r, storeIndex, viewportRef.current.height) : null;
    if (offset !== null) follower.scrollToOffset(offset);
  };

  // A new mapping: keep the viewed rows in place while not following, and
  // re-centre a current search result (also while following; new rows then
  // bring the view back to the bottom in their own step).
  useLayoutEffect(() => {
    if (!follower.updateMapping()) return;
    follower.keepPosition();
    const result = latest.current.searchResultIndex;
    if (result !== undefined) centre(result);
    // centre reads the latest renderer and sizes; only a new mapping runs this.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [follower, mapping]);

  // New rows: follow them.
  useLayoutEffect(() => {
    follower.followToBottom();
  }, [follower, o.rowCount]);

  // Selection centring, unless the selection came from a click here.
  const clicked = useRef<number | null>(null);
  const lastSelection = useRef<number | null>(o.selectedIndex);
  useLayoutEffect(() => {
    const selected = latest.current.selectedIndex;
    if (lastSelection.current === selected) return;
    lastSelection.current = selected;
    const fromClick = clicked.current !== null && clicked.current === selected;
    clicked.current = null;
    if (selected !== null && !fromClick) centre(selected);
    // Only a new selection runs this; centre reads the latest renderer and sizes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [o.selectedIndex]);
  // A click that left the selection as it was must not mark a later change as its own.
  useLayoutEffect(() => {
    clicked.current = null;
  });

  // Search result centring.
  useLayoutEffect(() => {
    if (o.searchResultIndex !== undefined) centre(o.searchResultIndex);
    // Only a new search result runs this; centre reads the latest renderer and sizes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [o.searchResultIndex]);

  useRootClassWatch(() => {
    const r = rendererRef.current;
    if (!r) return;
    r.refreshColors();
    r.render(follower.virtualOffset);
  });

  return {
    scrollRef,
    canvasRef,
    renderer,
    follower,
    viewport,
    mapping,
    markClicked: (storeIndex) => {
      clicked.current = storeIndex;
    },
  };
}

/**
 * The canvas the renderer paints, and over it the scroll element with its
 * spacer. The canvas is not inside the scrolled content: a canvas painted
 * there (kept in view with `position: sticky`) made the web view repaint the
 * scrolled layer whenever the spacer grew, which live rows do on every
 * drawing, and under WebKit's GPU renderer that cost the web process over a
 * hundred megabytes more than the same drawing beside the scroll element.
 * The scroll element lies on top, transparent, so the wheel, the scrollbar,
 * touch and keys scroll it as before; a click on it is a click on the canvas
 * beneath, at the same place.
 */
export function TableScrollArea<R extends TableRenderer>({
  table,
  onCanvasClick,
}: {
  table: CanvasTable<R>;
  /** A click on the table's rows, with the canvas's place on screen. */
  onCanvasClick: (e: MouseEvent<HTMLElement>, canvasRect: DOMRect) => void;
}) {
  const { follower, viewport } = table;
  return (
    <div
      className="relative min-h-0 flex-1"
      onClick={(e) => {
        const canvas = table.canvasRef.current;
        if (!canvas) return;
        const rect = canvas.getBoundingClientRect();
        // The scrollbar lies beside the canvas: a click there is none on a row.
        if (rect.width > 0 && e.clientX - rect.left >= rect.width) return;
        onCanvasClick(e, rect);
      }}
    >
      <canvas
        ref={table.canvasRef}
        style={{
          position: "absolute",
          top: 0,
          left: 0,
          display: "block",
          width: viewport.width,
          height: viewport.height,
        }}
      />
      <div
        ref={table.scrollRef}
        data-role="scroll"
        className="absolute inset-0 overflow-y-auto overflow-x-hidden"
        onScroll={() => follower.onScroll()}
        onWheel={(e) => follower.onWheel(e.deltaY)}
        onMouseDown={(e) => follower.onMouseDown(e.clientX - e.currentTarget.getBoundingClientRect().left)}
        onTouchMove={() => follower.onTouchMove()}
      >
        <div style={{ height: table.mapping.scrollContentHeight }} />
      </div>
    </div>
  );
}
