// The frame table view: title bar with the counts and the Δt chip, the
// selected-frame strip, the column header and the scroll area whose sticky
// canvas the renderer paints at the kept virtual offset.

import { useCallback, useLayoutEffect, useMemo, useRef, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { formatNumber } from "../../app/format";
import { FRAME_KLINE } from "../../logs";
import { klineParts, type FilteredRows, type FrameSource, type IndexSet } from "./cells";
import { formatAsciiBytes, formatDelta, formatHexBytes } from "./format";
import { TableHeader, type HeaderColumn } from "./header";
import { FRAME_COLUMN_TEMPLATE, FRAME_ROW_HEIGHT, centredFrameOffset, frameRowAt, rowOfStoreIndex } from "./layout";
import { FrameTableRenderer } from "./renderer";
import { makeScrollMapping } from "./scrollMapping";
import { useRootClassWatch, useScrollFollower, useViewport } from "./useTableCanvas";

export interface FrameTableProps {
  /** Every stored frame (the store's frame list); an index into it is a store index. */
  frames: FrameSource;
  /** The filtered view, or null when every frame passes. */
  filteredFrames: FilteredRows | null;
  /** Changes whenever the frame list is replaced. */
  datasetRevision: number;
  paused: boolean;
  isLiveMode: boolean;
  isKline: boolean;
  selectedFrameIndex: number | null;
  measureFrameIndex: number | null;
  onSelectFrame: (storeIndex: number, shiftHeld: boolean) => void;
  onManualScroll: () => void;
  searchMatches?: IndexSet;
  searchResultIndex?: number;
}

export function FrameTable(props: FrameTableProps) {
  const {
    frames,
    filteredFrames,
    datasetRevision,
    paused,
    isLiveMode,
    isKline,
    selectedFrameIndex,
    measureFrameIndex,
    onSelectFrame,
    searchMatches,
    searchResultIndex,
  } = props;
  const { t } = useTranslation();
  const scrollRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const rendererRef = useRef<FrameTableRenderer | null>(null);
  const viewport = useViewport(scrollRef);
  const totalFrames = frames.length;
  const visibleCount = filteredFrames === null ? totalFrames : filteredFrames.length;
  const mapping = useMemo(() => makeScrollMapping(visibleCount * FRAME_ROW_HEIGHT, viewport.height), [visibleCount, viewport.height]);

  const latest = useRef(props);
  latest.current = props;
  const countRef = useRef(visibleCount);
  countRef.current = visibleCount;
  const viewportRef = useRef(viewport);
  viewportRef.current = viewport;

  const renderer = useCallback((): FrameTableRenderer | null => {
    if (rendererRef.current) return rendererRef.current;
    const canvas = canvasRef.current;
    if (!canvas) return null;
    rendererRef.current = new FrameTableRenderer(canvas);
    return rendererRef.current;
  }, []);

  const follower = useScrollFollower(
    {
      element: () => scrollRef.current,
      contentHeight: () => countRef.current * FRAME_ROW_HEIGHT,
      viewportHeight: () => viewportRef.current.height,
      rowCount: () => countRef.current,
      paint: (offset) => renderer()?.render(offset),
      onManualScroll: () => latest.current.onManualScroll(),
    },
    isLiveMode,
    paused,
    datasetRevision,
  );

  // Data, size and mapping: hand everything to the renderer and paint in the next frame.
  const sizeRef = useRef({ width: -1, height: -1 });
  useLayoutEffect(() => {
    const r = renderer();
    if (!r) return;
    if (sizeRef.current.width !== viewport.width || sizeRef.current.height !== viewport.height) {
      sizeRef.current = viewport;
      r.resize(viewport.width, viewport.height);
    }
    const base = frames.length > 0 ? frames.timestampAt(0) : 0;
    r.setData(filteredFrames, frames, filteredFrames === null, base, selectedFrameIndex, measureFrameIndex, searchMatches, searchResultIndex, isKline);
    follower.requestPaint();
  }, [renderer, follower, viewport, frames, totalFrames, filteredFrames, visibleCount, selectedFrameIndex, measureFrameIndex, searchMatches, searchResultIndex, isKline]);

  // A new mapping: keep the viewed rows in place while not following, re-centre a current search result.
  useLayoutEffect(() => {
    if (!follower.updateMapping()) return;
    follower.keepPosition();
    const result = latest.current.searchResultIndex;
    if (result !== undefined && !follower.following) centreStoreIndex(result);
  }, [follower, mapping]);

  // New rows: follow them.
  useLayoutEffect(() => {
    follower.followToBottom();
  }, [follower, visibleCount]);

  const centreStoreIndex = (storeIndex: number): boolean => {
    const p = latest.current;
    const row = rowOfStoreIndex(p.filteredFrames, p.frames.length, storeIndex);
    if (row < 0) return false;
    follower.scrollToOffset(centredFrameOffset(row, viewportRef.current.height));
    return true;
  };

  // Selection centring, unless the selection came from a click here.
  const clicked = useRef<number | null>(null);
  const lastSelection = useRef<number | null>(selectedFrameIndex);
  useLayoutEffect(() => {
    if (lastSelection.current === selectedFrameIndex) return;
    lastSelection.current = selectedFrameIndex;
    const fromClick = clicked.current !== null && clicked.current === selectedFrameIndex;
    clicked.current = null;
    if (selectedFrameIndex === null || fromClick) return;
    centreStoreIndex(selectedFrameIndex);
  }, [selectedFrameIndex]);
  // A click that left the selection as it was must not mark a later change as its own.
  useLayoutEffect(() => {
    clicked.current = null;
  });

  // Search result centring.
  useLayoutEffect(() => {
    if (searchResultIndex !== undefined) centreStoreIndex(searchResultIndex);
  }, [searchResultIndex]);

  useRootClassWatch(() => {
    const r = rendererRef.current;
    if (!r) return;
    r.refreshColors();
    r.render(follower.virtualOffset);
  });

  const onCanvasClick = (e: MouseEvent<HTMLCanvasElement>) => {
    const rect = e.currentTarget.getBoundingClientRect();
    const row = frameRowAt(e.clientY - rect.top, follower.virtualOffset, countRef.current);
    if (row < 0) return;
    const storeIndex = filteredFrames === null ? row : filteredFrames.originalIndex(row);
    clicked.current = storeIndex;
    onSelectFrame(storeIndex, e.shiftKey);
  };

  const columns: HeaderColumn[] = [
    { label: null, align: "center" },
    { label: t("frame_table.columns.index"), align: "right" },
    { label: t("frame_table.columns.time"), align: "right" },
    { label: t("frame_table.columns.id"), align: "left" },
    { label: t(isKline ? "frame_table.columns.chk" : "frame_table.columns.ext"), align: "center" },
    { label: t("frame_table.columns.mode"), align: "center" },
    { label: t("frame_table.columns.dlc"), align: "center" },
    { label: t("frame_table.columns.data"), align: "left" },
    { label: t("frame_table.columns.ascii"), align: "left" },
  ];

  const selectedValid = selectedFrameIndex !== null && selectedFrameIndex >= 0 && selectedFrameIndex < totalFrames;
  const measureValid = measureFrameIndex !== null && measureFrameIndex >= 0 && measureFrameIndex < totalFrames;
  const stripBytes = selectedValid ? stripBytesOf(frames, selectedFrameIndex, isKline) : null;

  return (
    <div
      className="flex h-full min-h-0 flex-col overflow-hidden rounded-lg"
      style={{ border: "1px solid var(--border-primary)", background: "var(--table-panel-bg)" }}
      data-table="frames"
    >
      <div className="flex items-center gap-3 px-4 py-2">
        <h2 className="text-sm font-semibold text-white">{t("frame_table.title")}</h2>
        <span className="text-xs text-slate-400" data-role="count">
          {t("frame_table.count", { filtered: formatNumber(visibleCount), total: formatNumber(totalFrames) })}
        </span>
        {selectedValid && measureValid && (
          <span
            className="ml-auto rounded px-2 py-0.5 text-xs text-slate-300"
            style={{ background: "var(--table-chip-bg)" }}
            data-role="delta"
          >
            {t("frame_table.delta_label")}{" "}
            <span className="font-mono">{formatDelta(frames.timestampAt(measureFrameIndex) - frames.timestampAt(selectedFrameIndex))}</span>
          </span>
        )}
      </div>
      {stripBytes !== null && stripBytes.length > 0 && (
        <div className="overflow-y-auto border-t border-slate-700 px-4 py-2 text-xs" style={{ maxHeight: "9rem" }} data-role="selected-frame">
          <div className="font-semibold text-slate-300">{t("frame_table.selected_frame", { index: formatNumber(selectedFrameIndex! + 1) })}</div>
          <div className="break-all">
            <span className="text-slate-500">{t("frame_table.columns.data")}</span>{" "}
            <span className="font-mono" style={{ color: "var(--table-data)" }}>
              {formatHexBytes(stripBytes)}
            </span>
          </div>
          <div className="break-all">
            <span className="text-slate-500">{t("frame_table.columns.ascii")}</span>{" "}
            <span className="font-mono" style={{ color: "var(--table-ascii)" }}>
              {formatAsciiBytes(stripBytes)}
            </span>
          </div>
        </div>
      )}
      <TableHeader template={FRAME_COLUMN_TEMPLATE} columns={columns} />
      <div
        ref={scrollRef}
        data-role="scroll"
        className="relative min-h-0 flex-1 overflow-y-auto overflow-x-hidden"
        onScroll={() => follower.onScroll()}
        onWheel={(e) => follower.onWheel(e.deltaY)}
        onMouseDown={(e) => follower.onMouseDown(e.clientX - e.currentTarget.getBoundingClientRect().left)}
        onTouchMove={() => follower.onTouchMove()}
      >
        <div style={{ height: mapping.scrollContentHeight, position: "relative" }}>
          <canvas
            ref={canvasRef}
            onClick={onCanvasClick}
            style={{ position: "sticky", top: 0, display: "block", width: viewport.width, height: viewport.height }}
          />
        </div>
      </div>
    </div>
  );
}

/** The bytes the strip shows: a K-Line frame's parsed payload in K-Line mode, else the frame's data. */
export function stripBytesOf(frames: FrameSource, storeIndex: number, isKline: boolean): ArrayLike<number> {
  const data = frames.dataAt(storeIndex);
  if (isKline && (frames.flagsAt(storeIndex) & FRAME_KLINE) !== 0) return klineParts(data).payload;
  return data;
}
