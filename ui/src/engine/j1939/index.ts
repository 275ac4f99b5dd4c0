export type {
  J1939Catalog,
  J1939CatalogLoadResult,
  J1939FieldDef,
  J1939FieldType,
  J1939PgnEntry,
  J1939TextLayout,
} from "./types";
export { builtinJ1939Catalog, BUILTIN_ADDRESS_COUNT, BUILTIN_PGN_COUNT } from "./builtin";
export {
  convertJ1939Db,
  getJ1939Catalog,
  j1939CatalogRevision,
  loadJ1939Catalog,
  logJ1939CatalogLoad,
  mergeIntoCatalog,
  pgnCatalogText,
  pgnHex,
  resetJ1939Catalog,
  sourceAddressName,
} from "./catalog";
export {
  appendJ1939Fields,
  decodeJ1939Field,
  decodeJ1939Fields,
  decodeJ1939Name,
  decodeJ1939Text,
  formatScaledValue,
  isErrorIndicator,
} from "./decode";
export {
  DashboardState,
  buildDashboardModel,
  buildSparkline,
  dashboardSourceName,
  formatDashboardValue,
  unitStyle,
  DASHBOARD_HISTORY,
  DASHBOARD_SAMPLE_GAP_US,
  SPARKLINE_HEIGHT,
  SPARKLINE_WIDTH,
} from "./dashboard";
export type {
  DashboardField,
  DashboardGroup,
  DashboardModel,
  DashboardSample,
  Sparkline,
  UnitStyle,
} from "./dashboard";
