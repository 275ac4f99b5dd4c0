// The frame table view: title bar with the counts and the Δt chip, the
// selected-frame strip, the column header and the scroll area over the
// canvas the renderer paints at the kept virtual offset.

import type { MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { formatNumber } from "../../i18n";
import { FRAME_KLINE } from "../../logs";
import { klineParts, type FilteredRows, type FrameSource, type IndexSet } from "./cells";
import { formatAsciiBytes, formatDelta, formatHexBytes } from "./format";
import { TableHeader, TablePanel, type HeaderColumn } from "./header";
import { FRAME_COLUMN_TEMPLATE, FRAME_ROW_HEIGHT, centredFrameOffset, frameRowAt, rowOfStoreIndex } from "./layout";
import { TableScrollArea, useCanvasTable } from "./canvasTable";
import { FrameTableRenderer } from "./renderer";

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
  const totalFrames = frames.length;
  const visibleCount = filteredFrames === null ? totalFrames : filteredFrames.length;
  const table = useCanvasTable<FrameTableRenderer>({
    create: (canvas) => new FrameTableRenderer(canvas),
    setData: (r) =>
      r.setData(
        filteredFrames,
        frames,
        filteredFrames === null,
        frames.length > 0 ? frames.timestampAt(0) : 0,
        selectedFrameIndex,
        measureFrameIndex,
        searchMatches,
        searchResultIndex,
        isKline,
      ),
    dataDeps: [
      frames,
      totalFrames,
      filteredFrames,
      visibleCount,
      selectedFrameIndex,
      measureFrameIndex,
      searchMatches,
      searchResultIndex,
      isKline,
    ],
    contentHeight: visibleCount * FRAME_ROW_HEIGHT,
    rowCount: visibleCount,
    centreOffset: (_, storeIndex, viewportHeight) => {
      const row = rowOfStoreIndex(filteredFrames, frames.length, storeIndex);
      return row < 0 ? null : centredFrameOffset(row, viewportHeight);
    },
    selectedIndex: selectedFrameIndex,
    searchResultIndex,
    isLiveMode,
    paused,
    datasetRevision,
    onManualScroll: props.onManualScroll,
  });

  const onCanvasClick = (e: MouseEvent<HTMLElement>, rect: DOMRect) => {
    const row = frameRowAt(e.clientY - rect.top, table.follower.virtualOffset, visibleCount);
    if (row < 0) return;
    const storeIndex = filteredFrames === null ? row : filteredFrames.originalIndex(row);
    table.markClicked(storeIndex);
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
  const delta =
    selectedValid && measureValid ? (
      <span
        className="ml-auto rounded px-2 py-0.5 text-xs text-slate-300"
        style={{ background: "var(--table-chip-bg)" }}
        data-role="delta"
      >
        {t("frame_table.delta_label")}{" "}
        <span className="font-mono">
          {formatDelta(frames.timestampAt(measureFrameIndex) - frames.timestampAt(selectedFrameIndex))}
        </span>
      </span>
    ) : null;

  return (
    <TablePanel
      name="frames"
      title={t("frame_table.title")}
      count={t("frame_table.count", { filtered: formatNumber(visibleCount), total: formatNumber(totalFrames) })}
      actions={delta}
    >
      {stripBytes !== null && stripBytes.length > 0 && (
        <div
          className="overflow-y-auto border-t border-slate-700 px-4 py-2 text-xs"
          style={{ maxHeight: "9rem" }}
          data-role="selected-frame"
        >
          <div className="font-semibold text-slate-300">
            {t("frame_table.selected_frame", { index: formatNumber(selectedFrameIndex! + 1) })}
          </div>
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
      <TableScrollArea table={table} onCanvasClick={onCanvasClick} />
    </TablePanel>
  );
}

/** The bytes the strip shows: a K-Line frame's parsed payload in K-Line mode, else the frame's data. */
export function stripBytesOf(frames: FrameSource, storeIndex: number, isKline: boolean): ArrayLike<number> {
  const data = frames.dataAt(storeIndex);
  if (isKline && (frames.flagsAt(storeIndex) & FRAME_KLINE) !== 0) return klineParts(data).payload;
  return data;
}
