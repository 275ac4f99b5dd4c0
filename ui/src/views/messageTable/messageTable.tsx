// The message table view: title bar with the counts and the "Save Transfer
// Data" button, the column header, and the scroll area whose sticky canvas
// the renderer paints; clicks select, or unfold a hint or a data block.

import { useCallback, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { formatNumber } from "../../app/format";
import { extractTransferData, isTransferDataMessage, type TransferSession, type TransportMessage } from "../../engine";
import {
  TableHeader,
  makeScrollMapping,
  rowOfStoreIndex,
  useRootClassWatch,
  useScrollFollower,
  useViewport,
  type HeaderColumn,
  type IndexSet,
} from "../frameTable";
import { classifyMessageClick, toggled } from "./clickZones";
import { MAIN_LINE_HEIGHT, MESSAGE_COLUMN_TEMPLATE, MessageColumn } from "./layout";
import { MessageTableRenderer, type FilteredMessageRows } from "./renderer";

export interface MessageTableProps {
  /** Every stored message; an index into it is a store index. */
  messages: readonly TransportMessage[];
  /** The filtered message view: the table's rows. */
  filteredMessages: FilteredMessageRows;
  /** Changes whenever the message list is replaced. */
  datasetRevision: number;
  paused: boolean;
  isLiveMode: boolean;
  showHints: boolean;
  smartCaptureEnabled: boolean;
  selectedMessageIndex: number | null;
  onSelectMessage: (storeIndex: number) => void;
  onSaveTransferData?: (payload: Uint8Array, session: TransferSession) => void;
  onManualScroll: () => void;
  searchMatches?: IndexSet;
  searchResultIndex?: number;
}

const EMPTY: ReadonlySet<number> = new Set();

/** The " @ 0x…" part of the save button's tooltip, or nothing without an address. */
export function transferAddressText(session: TransferSession): string {
  return session.targetAddress === undefined ? "" : ` @ 0x${session.targetAddress.toString(16).toUpperCase()}`;
}

export function MessageTable(props: MessageTableProps) {
  const {
    messages,
    filteredMessages,
    datasetRevision,
    paused,
    isLiveMode,
    showHints,
    smartCaptureEnabled,
    selectedMessageIndex,
    onSelectMessage,
    onSaveTransferData,
    searchMatches,
    searchResultIndex,
  } = props;
  const { t } = useTranslation();
  const scrollRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const rendererRef = useRef<MessageTableRenderer | null>(null);
  const viewport = useViewport(scrollRef);
  const [expandedHints, setExpandedHints] = useState<ReadonlySet<number>>(EMPTY);
  const [expandedData, setExpandedData] = useState<ReadonlySet<number>>(EMPTY);
  const [totalHeight, setTotalHeight] = useState(0);
  const filteredCount = filteredMessages.length;
  const totalMessages = messages.length;
  const mapping = useMemo(() => makeScrollMapping(totalHeight, viewport.height), [totalHeight, viewport.height]);

  const latest = useRef(props);
  latest.current = props;
  const totalRef = useRef(totalHeight);
  const viewportRef = useRef(viewport);
  viewportRef.current = viewport;

  const renderer = useCallback((): MessageTableRenderer | null => {
    if (rendererRef.current) return rendererRef.current;
    const canvas = canvasRef.current;
    if (!canvas) return null;
    rendererRef.current = new MessageTableRenderer(canvas);
    return rendererRef.current;
  }, []);

  const follower = useScrollFollower(
    {
      element: () => scrollRef.current,
      contentHeight: () => totalRef.current,
      viewportHeight: () => viewportRef.current.height,
      rowCount: () => latest.current.filteredMessages.length,
      paint: (offset) => renderer()?.render(offset),
      onManualScroll: () => latest.current.onManualScroll(),
    },
    isLiveMode,
    paused,
    datasetRevision,
  );

  // A new message list: everything folds.
  const revision = useRef(datasetRevision);
  useLayoutEffect(() => {
    if (revision.current === datasetRevision) return;
    revision.current = datasetRevision;
    setExpandedHints(EMPTY);
    setExpandedData(EMPTY);
  }, [datasetRevision]);

  // Data, size and layout: hand everything to the renderer, take its total height, paint in the next frame.
  const sizeRef = useRef({ width: -1, height: -1 });
  const firstFiltered = filteredCount > 0 ? filteredMessages.msgAt(0) : undefined;
  const baseTimestamp = firstFiltered ? firstFiltered.timestamp_us : 0;
  useLayoutEffect(() => {
    const r = renderer();
    if (!r) return;
    if (sizeRef.current.width !== viewport.width || sizeRef.current.height !== viewport.height) {
      sizeRef.current = viewport;
      r.resize(viewport.width, viewport.height);
    }
    r.setData(
      filteredMessages,
      messages,
      baseTimestamp,
      selectedMessageIndex,
      searchMatches,
      searchResultIndex,
      showHints,
      smartCaptureEnabled,
      expandedHints,
      expandedData,
    );
    const total = r.getTotalHeight();
    totalRef.current = total;
    if (total !== totalHeight) setTotalHeight(total);
    follower.requestPaint();
  }, [
    renderer,
    follower,
    viewport,
    messages,
    totalMessages,
    filteredMessages,
    filteredCount,
    baseTimestamp,
    selectedMessageIndex,
    searchMatches,
    searchResultIndex,
    showHints,
    smartCaptureEnabled,
    expandedHints,
    expandedData,
    totalHeight,
  ]);

  const centreStoreIndex = (storeIndex: number): boolean => {
    const r = rendererRef.current;
    const p = latest.current;
    if (!r) return false;
    const row = rowOfStoreIndex(p.filteredMessages, p.filteredMessages.length, storeIndex);
    if (row < 0) return false;
    follower.scrollToOffset(Math.max(0, r.rowOffset(row) - (viewportRef.current.height - MAIN_LINE_HEIGHT) / 2));
    return true;
  };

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
  }, [follower, filteredCount]);

  // Selection centring, unless the selection came from a click here.
  const clicked = useRef<number | null>(null);
  const lastSelection = useRef<number | null>(selectedMessageIndex);
  useLayoutEffect(() => {
    if (lastSelection.current === selectedMessageIndex) return;
    lastSelection.current = selectedMessageIndex;
    const fromClick = clicked.current !== null && clicked.current === selectedMessageIndex;
    clicked.current = null;
    if (selectedMessageIndex === null || fromClick) return;
    centreStoreIndex(selectedMessageIndex);
  }, [selectedMessageIndex]);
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
    const r = rendererRef.current;
    if (!r) return;
    const rect = e.currentTarget.getBoundingClientRect();
    const y = e.clientY - rect.top + follower.virtualOffset;
    const x = e.clientX - rect.left;
    const row = r.getRowIndexAtY(y);
    if (row < 0 || row >= filteredMessages.length) return;
    const storeIndex = filteredMessages.originalIndex(row);
    const msg = filteredMessages.msgAt(row);
    const zone = classifyMessageClick({
      d: y - r.rowOffset(row),
      x,
      showHints,
      hasHintDetails: () => (r.getVisibleHint(msg)?.details?.length ?? 0) > 0,
      dataLength: msg.data.length,
      dataColumnStart: r.getColumnStart(MessageColumn.Data),
    });
    if (zone === "toggle-hint") setExpandedHints((s) => toggled(s, storeIndex));
    else if (zone === "toggle-data") setExpandedData((s) => toggled(s, storeIndex));
    else {
      clicked.current = storeIndex;
      onSelectMessage(storeIndex);
    }
  };

  const transfer = useMemo(() => {
    if (!onSaveTransferData || selectedMessageIndex === null) return null;
    const selected = messages[selectedMessageIndex];
    if (!selected || !isTransferDataMessage(selected)) return null;
    const result = extractTransferData(messages, selectedMessageIndex);
    return result.isTransferData && result.session ? { payload: result.payload, session: result.session } : null;
  }, [onSaveTransferData, messages, totalMessages, selectedMessageIndex]);

  const columns: HeaderColumn[] = [
    { label: null, align: "center" },
    { label: t("isotp_table.columns.index"), align: "right" },
    { label: t("isotp_table.columns.time"), align: "right" },
    { label: t("isotp_table.columns.tx_id"), align: "left" },
    { label: t("isotp_table.columns.rx_id"), align: "left" },
    { label: t("isotp_table.columns.cea"), align: "center" },
    { label: t("isotp_table.columns.dir"), align: "center" },
    { label: t("isotp_table.columns.len"), align: "center" },
    { label: t("isotp_table.columns.data"), align: "left" },
  ];

  return (
    <div
      className="flex h-full min-h-0 flex-col overflow-hidden rounded-lg"
      style={{ border: "1px solid var(--border-primary)", background: "var(--table-panel-bg)" }}
      data-table="messages"
    >
      <div className="flex items-center gap-3 px-4 py-2">
        <h2 className="text-sm font-semibold text-white">{t("isotp_table.title")}</h2>
        <span className="text-xs text-slate-400" data-role="count">
          {t("isotp_table.count", { filtered: formatNumber(filteredCount), total: formatNumber(totalMessages) })}
        </span>
        {transfer && onSaveTransferData && (
          <button
            type="button"
            className="ml-auto rounded bg-blue-600 px-2 py-0.5 text-xs text-white hover:bg-blue-700"
            title={t("isotp_table.save_transfer_title", {
              direction: t(`isotp_table.transfer_direction.${transfer.session.direction}`),
              bytes: formatNumber(transfer.payload.length),
              messages: formatNumber(transfer.session.transferDataIndices.length),
              address: transferAddressText(transfer.session),
            })}
            onClick={() => onSaveTransferData(transfer.payload, transfer.session)}
          >
            ⬇ {t("isotp_table.save_transfer_data")}
          </button>
        )}
      </div>
      <TableHeader template={MESSAGE_COLUMN_TEMPLATE} columns={columns} />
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
