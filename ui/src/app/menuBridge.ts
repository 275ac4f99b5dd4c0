// The interface's side of the native menu: it decides what the menu says and
// which entries can be used, and carries out every click (`menu-event`).
//
// Pushes are fire-and-forget: each sets a whole state (a mark, an enabled
// state, a complete submenu), so the last one to arrive decides and a lost
// one is repaired by the next. A label push rebuilds the native menu from its
// defaults; `menuGeneration` then rises and every other push runs again.
//
// The Recent and Connection entries are addressed by index. Each push of those
// lists gets a list generation of its own, carried in the entry ids
// ("recent_<n>@<generation>"), and the bridge keeps the list it pushed: a
// click resolves against exactly the list whose labels the user saw, and a
// click on an entry of a list replaced since does nothing.

import {
  setCheckMenuItem,
  setMenuItemEnabled,
  setMenuLabels,
  updateConnectionsMenu,
  updatePluginsMenu,
  updateRecentFilesMenu,
  type MenuPluginEntry,
} from "../host";
import type { ConnectionMode, LocaleSetting, ThemeSetting } from "../settings";
import { MENU_LABEL_FIELDS } from "./menuTexts";

/** A network logger as the Connection menu lists it. */
export interface MenuLogger {
  instanceName: string;
  host: string;
  port: number;
}

export interface MenuPlugin {
  id: string;
  name: string;
  title?: string;
}

export interface MenuPluginFailure {
  fileName: string;
}

/** What the pushes and the click dispatch read, taken fresh at each use. */
export interface MenuInputs {
  frameCount: number;
  messageCount: number;
  /** The loaded source holds transport messages but no frames. */
  messagesOnlySource: boolean;
  /** A connection runs. */
  active: boolean;
  mode: ConnectionMode;
  loggers: readonly MenuLogger[];
  /** The TCP form's host and port are both valid. */
  hostPortValid: boolean;
  theme: ThemeSetting;
  locale: LocaleSetting;
  showQualityTest: boolean;
  recentFiles: readonly string[];
  plugins: readonly MenuPlugin[];
  failedPlugins: readonly MenuPluginFailure[];
  /** An update package is being downloaded and installed. */
  updateInstalling: boolean;
  /**
   * The build has an update site, where the utilities and version-history
   * pages are; without it Help > Utilities and Help > Version History have
   * nothing to open.
   */
  siteLinks: boolean;
}

/**
 * What the clicks do, supplied by the root view. An action the root view does
 * not supply (its feature is not in this build) leaves the click to
 * `unhandled`.
 */
export interface MenuActions {
  /** Ends whatever source is live, with the stop of its connection type. */
  endLiveSource?: () => Promise<void>;
  /** Marks the connection status inactive and disconnected. */
  markDisconnected?: () => void;
  loadLogFile?: (path: string) => unknown;
  /**
   * Opens a recent file, ending a live source itself after asking the user;
   * when supplied it takes the place of `loadLogFile` with the ending above.
   */
  openRecentFile?: (path: string) => unknown;
  connectService?: (logger: MenuLogger, index: number) => unknown;
  showPluginInfo?: (target: { pluginId: string } | { failedFile: string }) => unknown;
  openLogDialog?: () => unknown;
  saveLog?: () => unknown;
  exportPdf?: () => unknown;
  exportFriendlyLog?: () => unknown;
  confirmClearCapture?: () => unknown;
  clearRecentFiles?: () => unknown;
  exit?: () => unknown;
  connectJ2534?: () => unknown;
  connectSocketcan?: () => unknown;
  openServiceDialog?: () => unknown;
  connectTcp?: () => unknown;
  disconnectJ2534?: () => unknown;
  disconnectSession?: () => unknown;
  setTheme?: (theme: ThemeSetting) => unknown;
  setLocale?: (locale: LocaleSetting) => unknown;
  setShowQualityTest?: (show: boolean) => unknown;
  openHelp?: (chapter: string) => unknown;
  openUtilitiesLink?: () => Promise<unknown>;
  openVersionHistoryLink?: () => Promise<unknown>;
  loadExampleLog?: () => unknown;
  runUpdateCheck?: () => unknown;
  sendFeedback?: () => unknown;
  showAbout?: () => unknown;
  goTo?: (mode: "frame" | "message") => unknown;
  /** A click whose action is not supplied. */
  unhandled?: (id: string) => void;
}

/** The 17 enabled states, in the order they are sent. */
export function menuItemStates(i: MenuInputs): Array<[id: string, enabled: boolean]> {
  const frames = i.frameCount > 0;
  const messages = i.messageCount > 0;
  const held = frames || messages;
  return [
    ["open", true],
    ["save", frames && !i.messagesOnlySource],
    ["export_friendly_log", held],
    ["export_pdf", held],
    ["clear", held],
    ["connect", !i.active && canConnect(i)],
    ["disconnect", i.active],
    ["goto_frame", frames],
    ["goto_message", messages],
    ["Plugins", true],
    ["documentation", true],
    ["utilities", i.siteLinks],
    ["example_log", true],
    ["check_updates", !i.updateInstalling],
    ["version_history", i.siteLinks],
    ["feedback", true],
    ["about", true],
  ];
}

/** A connection could be started from the menu. */
export function canConnect(i: Pick<MenuInputs, "mode" | "loggers" | "hostPortValid">): boolean {
  return i.mode !== "tcp" || i.loggers.length > 0 || i.hostPortValid;
}

/** The label record from the `menu` texts of the current language. */
export function menuLabels(t: (key: string) => string): Record<string, string> {
  const labels: Record<string, string> = {};
  for (const [key, field] of MENU_LABEL_FIELDS) labels[field] = t(`menu.${key}`);
  return labels;
}

const FAILED_PREFIX = "failed_";

/** The Plugins entries: the loaded plug-ins, then the files that failed. */
export function pluginMenuEntries(
  plugins: readonly MenuPlugin[],
  failed: readonly MenuPluginFailure[],
): MenuPluginEntry[] {
  return [
    ...plugins.map((p) =>
      p.title === undefined ? { id: p.id, name: p.name } : { id: p.id, name: p.name, title: p.title },
    ),
    ...failed.map((f) => ({ id: FAILED_PREFIX + f.fileName, name: f.fileName, title: `\u26a0\ufe0f ${f.fileName}` })),
  ];
}

const THEMES: ReadonlyArray<[string, ThemeSetting]> = [
  ["theme_dark", "dark"],
  ["theme_light", "light"],
  ["theme_system", "system"],
];
const LOCALES: ReadonlyArray<[string, LocaleSetting]> = [
  ["lang_system", "system"],
  ["lang_en", "en"],
  ["lang_de", "de"],
];

/** A decimal index and list generation ("3@7"), or null. */
function indexedId(rest: string): { index: number; generation: number } | null {
  const m = /^(\d+)@(\d+)$/.exec(rest);
  return m ? { index: Number(m[1]), generation: Number(m[2]) } : null;
}

interface PushedList<T> {
  generation: number;
  items: readonly T[];
}

export class MenuBridge {
  /** Raised after every successful label push. */
  menuGeneration = 0;
  private listGeneration = 0;
  private recent: PushedList<string> = { generation: -1, items: [] };
  private services: PushedList<MenuLogger> = { generation: -1, items: [] };

  /** Sends one push; failures are ignored (the native menu keeps what it showed). */
  private send(push: Promise<void>): void {
    push.catch(() => {});
  }

  /** Sends the labels; resolves true (and raises the generation) on success. */
  async pushMenuLabels(t: (key: string) => string): Promise<boolean> {
    try {
      await setMenuLabels(menuLabels(t));
    } catch {
      return false;
    }
    this.menuGeneration += 1;
    return true;
  }

  pushMenuStates(i: MenuInputs): void {
    for (const [itemId, enabled] of menuItemStates(i)) this.send(setMenuItemEnabled(itemId, enabled));
  }

  syncThemeMenu(theme: ThemeSetting): void {
    for (const [itemId, value] of THEMES) this.send(setCheckMenuItem(itemId, theme === value));
  }

  syncLanguageMenu(locale: LocaleSetting): void {
    for (const [itemId, value] of LOCALES) this.send(setCheckMenuItem(itemId, locale === value));
  }

  pushQualityTestCheck(show: boolean): void {
    this.send(setCheckMenuItem("quality_test", show));
  }

  pushRecentFilesMenu(files: readonly string[]): void {
    const generation = ++this.listGeneration;
    this.recent = { generation, items: [...files] };
    this.send(updateRecentFilesMenu(files, generation));
  }

  pushPluginsMenu(plugins: readonly MenuPlugin[], failed: readonly MenuPluginFailure[]): void {
    this.send(updatePluginsMenu(pluginMenuEntries(plugins, failed)));
  }

  pushConnectionsMenu(i: Pick<MenuInputs, "loggers" | "active" | "mode" | "hostPortValid">): void {
    const generation = ++this.listGeneration;
    this.services = { generation, items: [...i.loggers] };
    this.send(
      updateConnectionsMenu(
        i.loggers.map((l) => ({ instanceName: l.instanceName, host: l.host, port: l.port })),
        i.active,
        canConnect(i),
        generation,
      ),
    );
  }

  /** Carries out a click of the native menu. */
  async handleMenuEvent(id: string, i: MenuInputs, a: MenuActions): Promise<void> {
    const run = (action: (() => unknown) | undefined): void => {
      if (action) void action();
      else a.unhandled?.(id);
    };

    if (id.startsWith("recent_")) {
      const ref = indexedId(id.slice("recent_".length));
      if (!ref || ref.generation !== this.recent.generation || ref.index >= this.recent.items.length) return;
      const path = this.recent.items[ref.index];
      if (a.openRecentFile) {
        await a.openRecentFile(path);
        return;
      }
      if (!a.loadLogFile) return a.unhandled?.(id);
      if (i.active) {
        if (!a.endLiveSource) return a.unhandled?.(id);
        await a.endLiveSource();
        a.markDisconnected?.();
      }
      await a.loadLogFile(path);
      return;
    }
    if (id.startsWith("service_")) {
      const ref = indexedId(id.slice("service_".length));
      if (!ref || ref.generation !== this.services.generation || ref.index >= this.services.items.length) return;
      const logger = this.services.items[ref.index];
      return run(a.connectService && (() => a.connectService?.(logger, ref.index)));
    }
    if (id.startsWith("plugin_")) {
      const rest = id.slice("plugin_".length);
      if (rest.startsWith(FAILED_PREFIX)) {
        const fileName = rest.slice(FAILED_PREFIX.length);
        if (i.failedPlugins.some((f) => f.fileName === fileName))
          run(a.showPluginInfo && (() => a.showPluginInfo?.({ failedFile: fileName })));
      } else if (i.plugins.some((p) => p.id === rest)) {
        run(a.showPluginInfo && (() => a.showPluginInfo?.({ pluginId: rest })));
      }
      return;
    }

    const theme = THEMES.find(([itemId]) => itemId === id);
    if (theme) {
      this.syncThemeMenu(theme[1]);
      return run(a.setTheme && (() => a.setTheme?.(theme[1])));
    }
    const locale = LOCALES.find(([itemId]) => itemId === id);
    if (locale) {
      this.syncLanguageMenu(locale[1]);
      return run(a.setLocale && (() => a.setLocale?.(locale[1])));
    }

    switch (id) {
      case "open":
        return run(a.openLogDialog);
      case "save":
        return run(a.saveLog);
      case "export_pdf":
        return run(a.exportPdf);
      case "export_friendly_log":
        return run(a.exportFriendlyLog);
      case "clear":
        return run(a.confirmClearCapture);
      case "clear_recent":
        return run(a.clearRecentFiles);
      case "exit":
        return run(a.exit);
      case "connect":
        if (i.mode === "j2534") return run(a.connectJ2534);
        if (i.mode === "socketcan") return run(a.connectSocketcan);
        if (i.loggers.length > 0) return run(a.openServiceDialog);
        return run(a.connectTcp);
      case "disconnect":
        return run(i.mode === "j2534" ? a.disconnectJ2534 : a.disconnectSession);
      case "quality_test":
        return run(a.setShowQualityTest && (() => a.setShowQualityTest?.(!i.showQualityTest)));
      case "documentation":
        return run(a.openHelp && (() => a.openHelp?.("index")));
      case "show_plugins":
      case "no_plugins":
        return run(a.openHelp && (() => a.openHelp?.("plugins")));
      case "utilities":
        return run(
          a.openUtilitiesLink &&
            (() =>
              a.openUtilitiesLink?.().catch((err: unknown) => console.error("Failed to open utilities link:", err))),
        );
      case "version_history":
        return run(
          a.openVersionHistoryLink &&
            (() =>
              a
                .openVersionHistoryLink?.()
                .catch((err: unknown) => console.error("Failed to open version history link:", err))),
        );
      case "example_log":
        return run(a.loadExampleLog);
      case "check_updates":
        return run(a.runUpdateCheck);
      case "feedback":
        return run(a.sendFeedback);
      case "about":
        return run(a.showAbout);
      case "goto_frame":
        if (i.frameCount > 0) run(a.goTo && (() => a.goTo?.("frame")));
        return;
      case "goto_message":
        if (i.messageCount > 0) run(a.goTo && (() => a.goTo?.("message")));
        return;
      default:
        return;
    }
  }
}
