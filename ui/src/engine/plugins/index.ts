export type {
  PluginField,
  PluginFieldFormat,
  PluginHintResult,
  PluginLoadFailure,
  PluginLoadResult,
  PluginNegativeResponseCode,
  PluginPrefix,
  PluginService,
  PluginSubfunction,
  ProtocolPlugin,
  RegisteredPlugin,
} from "./types";
export {
  clearPluginConversations,
  clearPluginRegistry,
  findPlugin,
  forgetPluginConversation,
  listPlugins,
  lookupPluginConversation,
  pluginConversations,
  registerPlugin,
  rememberPluginConversation,
} from "./registry";
export { decodeCarrier, decodePrefixed, formatPluginField, pluginHint, prefixMatches } from "./decode";
export type { PluginFieldValue } from "./decode";
export {
  EXAMPLE_PLUGIN_FILE,
  INVALID_PLUGIN_ERROR,
  PLUGIN_FOLDER,
  ensurePluginFolder,
  examplePluginText,
  loadPlugins,
  logPluginLoad,
  parsePlugin,
  readPluginFiles,
  writeExamplePlugin,
} from "./loader";
export { pluginMenuEntries, pluginSelectionForMenuItem } from "./menu";
export type { PluginMenuEntry, PluginSelection } from "./menu";
