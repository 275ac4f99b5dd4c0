// The panels: filter, transport and search, and their building blocks (a
// text field with a clear button, a panel that folds).

export { FilterPanel, type FilterPanelProps } from "./filterPanel";
export { EcuPicker, sortEcus, type EcuPickerProps, type EcuSortOrder } from "./ecuPicker";
export { TransportPanel, smartCaptureTooltipKey, type TransportPanelProps } from "./transportPanel";
export { SearchBar, type SearchBarProps } from "./searchBar";
export { HintTypeChip, type HintTypeChipProps } from "./hintTypeChip";
export {
  addressingOptions,
  addressingOptionsFor,
  formatEcuCount,
  formatEcuId,
  hexDigitsOnly,
  hintTypeOrder,
  parseDlcField,
  searchResultText,
  spliceText,
  type AddressingOption,
} from "./format";
export { panelTexts } from "./texts";
export { ClearableInput, type ClearableInputProps } from "./clearableInput";
export { CollapsiblePanel, type CollapsiblePanelProps } from "./collapsiblePanel";
export {
  DeveloperPalette,
  PALETTE_DIGEST,
  PALETTE_PREFIX,
  matchPaletteCommands,
  sha256Hex,
  stepSelection,
  type PaletteBar,
  type PaletteCommand,
  type PaletteSubmit,
} from "./developerPalette";
export { CanHealthStatus, type CanHealthStatusProps } from "./canHealthStatus";
export {
  ConnectionPanel,
  ReconnectBanner,
  type ConnectionPanelProps,
  type ConnectionTab,
  type SocketcanInputs,
  type ReconnectBannerProps,
} from "./connectionPanel";
export { QualityTestPanel, recordingTargetText, type QualityTestPanelProps } from "./qualityTestPanel";
export { setQualityTestEnabled, type QualityTestControl } from "./qualityTestStart";
export { qualityTestTexts } from "./qualityTestTexts";
