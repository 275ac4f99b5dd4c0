// The message table view: title bar with the counts and the "Save Transfer
// Data" button, the column header, and the scroll area over the canvas the
// renderer paints; clicks select, or unfold a hint or a data block.

import { useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { formatNumber } from "../../i18n";
import { extractTransferData, isTransferDataMessage, type TransferSession, type TransportMessage } from "../../engine";
import {
  TableHeader,
  TablePanel,
  TableScrollArea,
  rowOfStoreIndex,
  useCanvasTable,
  type HeaderColumn,
  type IndexSet,
} from "../frameTable";
import { classifyMessageClick, toggled } from "./clickZones";
import { MESSAGE_COLUMN_TEMPLATE, MessageColumn } from "./layout";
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
  const [expandedHints, setExpandedHints] = useState<ReadonlySet<number>>(EMPTY);
  const [expandedData, setExpandedData] = useState<ReadonlySet<number>>(EMPTY);
  const [totalHeight, setTotalHeight] = useState(0);
  const filteredCount = filteredMessages.length;
  const totalMessages = messages.length;

  // A new message list: everything folds.
  const revision = useRef(datasetRevision);
  useLayoutEffect(() => {
    if (revision.current === datasetRevision) return;
    revision.current = datasetRevision;
    setExpandedHints(EMPTY);
    setExpandedData(EMPTY);
  }, [datasetRevision]);

  const firstFiltered = filteredCount > 0 ? filteredMessages.msgAt(0) : undefined;
  const baseTimestamp = firstFiltered ? firstFiltered.timestamp_us : 0;
  // What the renderer draws from; the table hands it over again whenever one of
  // these, or the lists' lengths (they grow in place while live), changes.
  const rendererData = [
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
  ] as const;
  const table = useCanvasTable<MessageTableRenderer>({
    create: (canvas) => new MessageTableRenderer(canvas),
    setData: (r) => {
      r.setData(...rendererData);
      // The view takes the renderer's new total height when it changed.
      setTotalHeight(r.getTotalHeight());
    },
    dataDeps: [...rendererData, totalMessages, filteredCount],
    contentHeight: totalHeight,
    rowCount: filteredCount,
    centreOffset: (r, storeIndex, viewportHeight) => {
      const row = rowOfStoreIndex(filteredMessages, filteredMessages.length, storeIndex);
      return row < 0 ? null : Math.max(0, r.rowOffset(row) - (viewportHeight - r.getRowHeight(row)) / 2);
    },
    selectedIndex: selectedMessageIndex,
    searchResultIndex,
    isLiveMode,
    paused,
    datasetRevision,
    onManualScroll: props.onManualScroll,
  });

  const onCanvasClick = (e: MouseEvent<HTMLElement>, rect: DOMRect) => {
    const r = table.renderer();
    if (!r) return;
    const y = e.clientY - rect.top + table.follower.virtualOffset;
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
      table.markClicked(storeIndex);
      onSelectMessage(storeIndex);
    }
  };

  const transfer = useMemo(() => {
    if (!onSaveTransferData || selectedMessageIndex === null) return null;
    const selected = messages[selectedMessageIndex];
    if (!selected || !isTransferDataMessage(selected)) return null;
    const result = extractTransferData(messages, selectedMessageIndex);
    return result.isTransferData && result.session ? { payload: result.payload, session: result.session } : null;
    // The message list grows in place; its length says when.
    // eslint-disable-next-line react-hooks/exhaustive-deps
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

  const save =
    transfer && onSaveTransferData ? (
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
    ) : null;

  return (
    <TablePanel
      name="messages"
      title={t("isotp_table.title")}
      count={t("isotp_table.count", { filtered: formatNumber(filteredCount), total: formatNumber(totalMessages) })}
      actions={save}
    >
      <TableHeader template={MESSAGE_COLUMN_TEMPLATE} columns={columns} />
      <TableScrollArea table={table} onCanvasClick={onCanvasClick} />
    </TablePanel>
  );
}
