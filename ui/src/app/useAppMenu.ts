// The native menu of the root view: its labels, marks, states and lists
// follow the view, and its clicks reach the view's flows, dialogs and
// settings (or a caller's own actions, which take precedence).

import { useTranslation } from "react-i18next";
import type { PluginLoadFailure, RegisteredPlugin } from "../engine";
import { confirmClearCapture, sendFeedback } from "../views";
import type { CaptureCore } from "../capture";
import { openUrl } from "../host";
import type { UseSettingsResult } from "../settings";
import { updateAddresses } from "../update";
import type { AppActions } from "./app";
import type { GoToMode, PluginInfoTarget } from "./overlays";
import type { ConnectionFlows } from "./connectionFlows";
import type { LoadFlows } from "./loading";
import type { MenuActions, MenuInputs } from "./menuBridge";
import type { UpdateChecker } from "./updateChecker";
import type { Exports } from "./useExports";
import { useMenuBridge } from "./useMenuBridge";

// The update site of this build (none: no version history link).
const updateSite = updateAddresses();

export interface PluginList {
  loaded: RegisteredPlugin[];
  failed: PluginLoadFailure[];
}

export interface AppMenuInputs<P> {
  core: CaptureCore<P>;
  settingsApi: UseSettingsResult;
  source: { name: string | null; path: string | null; messageOnly: boolean };
  connection: ConnectionFlows;
  plugins: PluginList;
  updates: UpdateChecker;
  flows: LoadFlows;
  exports: Exports;
  actions: AppActions;
  closeRequested: () => void;
  goTo: (mode: GoToMode) => void;
  showAbout: () => void;
  openHelp: (chapter: string) => void;
  showPluginInfo: (info: PluginInfoTarget) => void;
}

export function useAppMenu<P>(m: AppMenuInputs<P>): void {
  const { core, settingsApi, source, connection, plugins, updates, flows, exports, actions } = m;
  const { settings } = settingsApi;
  const { t: menuT, i18n: menuI18n } = useTranslation();
  const menuInputs: MenuInputs = {
    frameCount: core.store.storedFrameCount,
    messageCount: core.store.storedMessageCount,
    messagesOnlySource: source.messageOnly,
    active: core.status.active,
    mode: settings.connectionMode,
    loggers: connection.discoveredServices,
    hostPortValid: connection.hostPortValid,
    theme: settings.theme,
    locale: settings.locale,
    showQualityTest: settings.showQualityTest,
    recentFiles: settings.recentFiles,
    plugins: plugins.loaded,
    failedPlugins: plugins.failed,
    updateInstalling: updates.installing,
    siteLinks: updateSite !== null,
  };
  const menuActions: MenuActions = {
    openLogDialog: actions.openLog ?? (() => flows.openLogDialog()),
    openRecentFile: (path) => flows.openPath(path),
    loadExampleLog: () => flows.loadExampleLog(),
    saveLog: exports.saveLog,
    exportPdf: exports.exportPdf,
    exportFriendlyLog: exports.exportFriendlyLog,
    confirmClearCapture: () => confirmClearCapture(core),
    clearRecentFiles: settingsApi.clearRecentFiles,
    setTheme: settingsApi.setTheme,
    setLocale: settingsApi.setLocale,
    setShowQualityTest: settingsApi.setShowQualityTest,
    goTo: m.goTo,
    exit: m.closeRequested,
    connectJ2534: () => connection.passThru.connect(),
    disconnectJ2534: () => connection.passThru.disconnect(),
    showAbout: m.showAbout,
    openHelp: m.openHelp,
    ...(updateSite ? { openUtilitiesLink: () => openUrl(updateSite.utilities) } : {}),
    runUpdateCheck: () => updates.runUpdateCheck({ manual: true }),
    ...(updateSite ? { openVersionHistoryLink: () => openUrl(updateSite.versionHistory) } : {}),
    sendFeedback: () =>
      sendFeedback({
        version: updates.appVersion,
        platform: navigator.platform,
        userAgent: navigator.userAgent,
        loadedFileName: source.name,
        loadedFilePath: source.path,
      }),
    ...connection.menuActions,
    showPluginInfo: (target) =>
      m.showPluginInfo(
        "pluginId" in target
          ? { plugin: plugins.loaded.find((p) => p.id === target.pluginId) }
          : { failure: plugins.failed.find((f) => f.fileName === target.failedFile) },
      ),
    ...actions.menu,
  };
  useMenuBridge(menuInputs, menuActions, menuI18n.language, menuT);
}
