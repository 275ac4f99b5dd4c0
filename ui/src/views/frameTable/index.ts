// Frame table: public surface.
//
// Components: `FrameTable` (props `FrameTableProps`: frames, filteredFrames,
// datasetRevision, paused, isLiveMode, isKline, selectedFrameIndex,
// measureFrameIndex, onSelectFrame(storeIndex, shiftHeld), onManualScroll,
// searchMatches?, searchResultIndex?) and `GoToDialog` (mode, max, onGo,
// onClose).
// Root operations: `selectFrame`, `selectMessage` (pure over `TableSelection`,
// they copy through `copyBytesToClipboard`), `emptySelection`.
// Helpers shared with the message table: `formatHexBytes`, `formatAsciiBytes`,
// `hexPreview`, `asciiPreview`, `formatDelta`, `makeScrollMapping`, the
// scroll follower, canvas and theme helpers, `TableHeader`, and the texts
// `frameTableTexts` (namespaces frame_table and goto).

export { FrameTable, stripBytesOf, type FrameTableProps } from "./frameTable";
export { GoToDialog, parseGoToNumber, type GoToDialogProps } from "./goToDialog";
export { FrameTableRenderer, FRAME_TABLE_COLOR_NAMES, frameRowBackground, frameIndicatorColor } from "./renderer";
export {
  frameRowCells,
  klineParts,
  KLINE_MODE_COLOR,
  type FrameSource,
  type FilteredRows,
  type IndexSet,
} from "./cells";
export {
  formatHexBytes,
  formatAsciiBytes,
  hexPreview,
  asciiPreview,
  formatFrameId,
  formatSeconds,
  formatDelta,
} from "./format";
export {
  makeScrollMapping,
  SCROLL_COMPRESSION_THRESHOLD,
  COMPRESSED_SCROLL_HEIGHT,
  type ScrollMapping,
} from "./scrollMapping";
export {
  ScrollFollower,
  windowClock,
  distanceFromBottom,
  SCROLL_WINDOW_MS,
  FOLLOW_WINDOW_MS,
  WINDOW_CLOSE_DELAY_MS,
  BOTTOM_SLACK_PX,
  type FrameClock,
  type ScrollElement,
  type ScrollHost,
} from "./scrollFollow";
export { useViewport, useRootClassWatch, useScrollFollower, type Viewport } from "./useTableCanvas";
export {
  useCanvasTable,
  TableScrollArea,
  type CanvasTable,
  type CanvasTableOptions,
  type TableRenderer,
} from "./canvasTable";
export {
  CanvasTableBase,
  readThemeColors,
  opaqueContext,
  sizeCanvas,
  devicePixelRatio,
  resolveColor,
  drawCells,
  MISSING_COLOR,
  TABLE_FONT,
  MONO_FAMILY,
  type CanvasLike,
  type CellText,
  type ThemeColors,
} from "./canvas";
export { drawRowChrome, fillPanel, drawEmptyNote, INDICATOR_X, type RowChrome } from "./lines";
export {
  FRAME_ROW_HEIGHT,
  FRAME_COLUMN_TEMPLATE,
  INITIAL_FRAME_COLUMN_WIDTHS,
  FrameColumn,
  TABLE_PADDING_X,
  COLUMN_GAP,
  CELL_INSET,
  frameColumnWidths,
  cellStarts,
  charsThatFit,
  frameRowWindow,
  frameRowAt,
  centredFrameOffset,
  rowOfStoreIndex,
  type RowWindow,
} from "./layout";
export { TableHeader, TablePanel, type HeaderColumn, type TableHeaderProps, type TablePanelProps } from "./header";
export {
  selectFrame,
  selectMessage,
  copyBytesToClipboard,
  messageForFrame,
  emptySelection,
  MESSAGE_NEIGHBOUR_RANGE,
  type TableSelection,
  type SelectionStore,
  type CopyBytes,
} from "./selection";
export { frameTableTexts } from "./texts";
