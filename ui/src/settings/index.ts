// The user's settings (browser storage and the settings file) and the colour
// theme that follows them.

export {
  defaultSettings,
  mergeSettings,
  loadStoredSettings,
  settingsPaths,
  loadSettingsFile,
  SettingsFileWriter,
  SettingsStore,
  useSettings,
  SETTINGS_STORAGE_KEY,
  SETTINGS_FOLDER,
  SETTINGS_FILE,
  SETTINGS_BAD_FILE,
  RECENT_FILES_MAX,
} from "./settings";
export type {
  Settings,
  ThemeSetting,
  LocaleSetting,
  ConnectionMode,
  J2534ProtocolSetting,
  CanModeSetting,
  AccessModeSetting,
  SettingsStorage,
  SettingsPaths,
  SettingsFileResult,
  SettingsStoreOptions,
  SettingsOperations,
  UseSettingsResult,
} from "./settings";
export { effectiveTheme, applyThemeClass, followTheme, useTheme, DARK_SCHEME_QUERY } from "./theme";
export type { EffectiveTheme, SchemeQuery } from "./theme";
