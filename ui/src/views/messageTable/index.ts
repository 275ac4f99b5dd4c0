// Message table: public surface.
//
// Component: `MessageTable` (props `MessageTableProps`: messages,
// filteredMessages, datasetRevision, paused, isLiveMode, showHints,
// smartCaptureEnabled, selectedMessageIndex, onSelectMessage(storeIndex),
// onSaveTransferData?(payload, session), onManualScroll, searchMatches?,
// searchResultIndex?). Selection (`selectMessage`) and the go-to dialog come
// from the frame table's index.
// Renderer and pure parts: `MessageTableRenderer`, `MessageRowLayout` (row
// heights, offsets, `getRowIndexAtY`), `classifyMessageClick`, the texts
// helpers (`formatHex`, `formatHexPreview`, `formatMessageId`, `formatRxId`,
// `calculateDataBytesPerLine`, `getVisibleHint`) and `messageTableTexts`
// (namespace isotp_table).

export { MessageTable, transferAddressText, type MessageTableProps } from "./messageTable";
export {
  MessageTableRenderer,
  MESSAGE_TABLE_COLOR_NAMES,
  DEFAULT_UI_FONT_FAMILY,
  messageRowBackground,
  messageIndicatorColor,
  type FilteredMessageRows,
} from "./renderer";
export {
  MessageRowLayout,
  MessageColumn,
  MESSAGE_COLUMN_TEMPLATE,
  INITIAL_MESSAGE_COLUMN_WIDTHS,
  MAIN_LINE_HEIGHT,
  HINT_LINE_HEIGHT,
  messageColumnWidths,
  getColumnStart,
  hintDetailsHeight,
  dataBlockHeight,
  type LayoutInputs,
} from "./layout";
export { classifyMessageClick, toggled, type MessageClick, type ClickFacts } from "./clickZones";
export {
  formatHex,
  formatHexPreview,
  formatMessageId,
  formatRxId,
  dataCellText,
  calculateDataBytesPerLine,
  getVisibleHint,
  visibleDetailCount,
  PREVIEW_BYTES,
  type HintVisibility,
} from "./format";
export { messageRowCells, type MessageCellText } from "./cells";
export { detailColumns, dataBlockLines, RAW_COLUMN_MIN_CANVAS } from "./blocks";
export { chevronPoints, STATUS_COLORS, LIGHT_BULB_COLOR } from "./icons";
export { messageTableTexts } from "./texts";
