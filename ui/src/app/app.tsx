// The root view: owner of the interface's shared state (capture, settings,
// source, filter and search, selection, layout, dialogs), its layout and its
// overlays. Views get what they show as properties and report changes
// through callbacks; timers and event handlers read latest-value mirrors.

import i18next from "i18next";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import {
  DashboardState,
  buildDashboardModel,
  defaultFilterState,
  editFilter,
  isSmartCaptureActive,
  loadJ1939Catalog,
  loadPlugins,
  logJ1939CatalogLoad,
  logPluginLoad,
  parseQualityTestFrame,
  smartCaptureAvailability,
  type FilterState,
  type QualityTestPacket,
  type PluginLoadFailure,
  type RegisteredPlugin,
  type TransferSession,
  type CanFrame,
} from "../engine";
import {
  AboutDialog,
  DeveloperPalette,
  ConnectionPanel,
  FilterPanel,
  ServiceDialog,
  J2534ProgressDialog,
  SendFramesDialog,
  PALETTE_DIGEST,
  FrameTable,
  GoToDialog,
  HelpViewer,
  J1939Dashboard,
  MessageTable,
  PluginInfoDialog,
  LogMetadataDialog,
  QualityTestPanel,
  SearchBar,
  TransportPanel,
  confirmClearCapture,
  emptySelection,
  requestExit,
  sendFeedback,
  selectFrame,
  selectMessage,
  setQualityTestEnabled,
  type TableSelection,
} from "../views";
import {
  PdfExportDialog,
  exportFriendlyLog,
  saveCl1000Log,
  saveQualityTestCsv,
  saveQualityTestJson,
  saveTransferData,
  takePdfSnapshot,
  type PdfExportSource,
} from "../exports";
import { setOpenSource, setViewsSource, type StateViews } from "./automation";
import { MATCH_FRAME, MATCH_ISOTP, frameListSnapshot, type CaptureCore, type CaptureInputs } from "../capture";
import { Header } from "./header";
import {
  WINDOW_EVENTS,
  askDialog,
  getPlatformInfo,
  hostFiles,
  listenEvent,
  openUrl,
  openFileDialog,
  parsePcapng,
  readFileStream,
  statFile,
  type PlatformInfo,
} from "../host";
import { endLiveSource } from "../connection";
import {
  FileChangePoller,
  LoadFlows,
  LoadStateStore,
  POLL_INTERVAL_MS,
  fileVersionKey,
  type PcapngResult,
} from "./loading";
import { updateAddresses } from "../update";
import { resolveUiLanguage } from "./language";
import type { MenuActions, MenuInputs } from "./menuBridge";
import {
  SPLIT_DEFAULT,
  chooseMainArea,
  headerControls,
  overlayOrder,
  statusIndicator,
  type DialogId,
  type HeaderControlId,
  type OverlayId,
} from "./layout";
import { DropOverlay, LoadingOverlay, ReloadBanner } from "./overlays";
import { developerCommands } from "./palette";
import { useSettings, useTheme } from "../settings";
import { SplitView } from "./splitView";
import { LiveCapture, captureSubscription, useCaptureCore } from "./useCapture";
import { useConnectionFlows } from "./connectionFlows";
import { useMenuBridge } from "./useMenuBridge";
import { useUpdateChecker } from "./updateChecker";

/** Actions of features that plug into the header and the window's drop. */
export interface AppActions {
  openLog?: () => void;
  saveLog?: () => void;
  exportPdf?: () => void;
  /** A file was dropped on the window. */
  fileDropped?: (paths: string[]) => void;
  /** The message table's "Save Transfer Data" button. */
  saveTransferData?: (payload: Uint8Array, session: TransferSession) => void;
  /**
   * Native-menu actions of features that live outside the root view; they
   * take precedence over the root view's own. `unhandled` hears the clicks
   * whose action nobody supplies.
   */
  menu?: MenuActions;
}

export type GoToMode = "frame" | "message";

type PanelName = "connection" | "qualityTest" | "filter" | "transport";

// The update site of this build (none: no version history link).
const updateSite = updateAddresses();

const closedDialogs: Record<DialogId, boolean> = {
  pluginInfo: false,
  logMetadata: false,
  about: false,
  help: false,
  loggerList: false,
  passThruProgress: false,
  sendFrames: false,
  pdfExport: false,
  goTo: false,
};

/**
 * The stored frames as an export reads them: a view of the store's columns
 * with the length fixed now, making a frame object only when one is read (the
 * store only appends; replacing the capture makes a new list).
 */
function storedFramesView(store: { frames: { get(i: number): CanFrame }; storedFrameCount: number }) {
  const list = store.frames;
  return { length: store.storedFrameCount, get: (i: number) => list.get(i) };
}

function webViewLanguage(): string | undefined {
  return typeof navigator === "undefined" ? undefined : navigator.language;
}

export interface AppProps {
  actions?: AppActions;
  /** The developer palette's pass-phrase digest (the build's by default; "" turns the palette off). */
  paletteDigest?: string;
}

export function App({ actions = {}, paletteDigest = PALETTE_DIGEST }: AppProps) {
  const settingsApi = useSettings();
  const { settings } = settingsApi;
  useTheme(settings.theme);

  // --- loaded source, filter, recording filter, quality test ---------------
  const [loadStore] = useState(() => new LoadStateStore());
  const load = useSyncExternalStore(loadStore.subscribe, loadStore.getLayoutSnapshot);
  const source = useMemo(
    () => ({ name: load.sourceName, path: load.sourcePath, messageOnly: load.messageOnly, metadata: load.metadata }),
    [load.sourceName, load.sourcePath, load.messageOnly, load.metadata],
  );
  const [filter, setFilter] = useState<FilterState>(defaultFilterState);
  const [recordingIdFilter, setRecordingIdFilter] = useState("");
  const [qualityTestEnabled, setQualityTestRunning] = useState(false);
  const [qualityTestTarget, setQualityTestTarget] = useState("7E0");
  const [qualityPackets, setQualityPackets] = useState<QualityTestPacket[]>([]);

  // --- selection -----------------------------------------------------------
  const [selection, setSelection] = useState<TableSelection>(emptySelection);
  const [goToMode, setGoToMode] = useState<GoToMode | null>(null);

  // Selection reads the latest value: the operations copy to the clipboard,
  // so they never run inside a state updater.
  const selectionRef = useRef(selection);
  selectionRef.current = selection;

  // --- layout --------------------------------------------------------------
  const [paused, setPaused] = useState(false);
  const [splitPercent, setSplitPercent] = useState(SPLIT_DEFAULT);
  const [dragging, setDragging] = useState(false);
  const [collapsed, setCollapsed] = useState<Record<PanelName, boolean>>({
    connection: false,
    qualityTest: false,
    filter: false,
    transport: false,
  });
  const dropShown = load.dropActive;
  const loadingShown = load.isLoading;

  // --- dialogs and extras --------------------------------------------------
  const [dialogs, setDialogs] = useState<Record<DialogId, boolean>>(closedDialogs);
  // The chapter the help opens at; a request while it is open changes only this.
  const [helpPage, setHelpPage] = useState("index");
  const [pluginInfo, setPluginInfo] = useState<{ plugin?: RegisteredPlugin; failure?: PluginLoadFailure } | null>(null);
  const [j1939DashboardOpen, setJ1939DashboardOpen] = useState(false);
  const [platform, setPlatform] = useState<PlatformInfo | null>(null);
  const [plugins, setPlugins] = useState<{ loaded: RegisteredPlugin[]; failed: PluginLoadFailure[] }>({
    loaded: [],
    failed: [],
  });

  const isKline = settings.j2534Protocol === "kline";
  const lockIsotpAddressing = source.metadata?.type === "vorlix" && source.metadata.isotpAddressing === "extended";

  // Latest-value mirror read by the capture intake while it runs.
  const inputs = useRef<CaptureInputs>(null as unknown as CaptureInputs);
  const paletteRef = useRef<DeveloperPalette | null>(null);
  const searchQuery = useRef<() => string>(() => "");
  inputs.current = {
    recordingIdFilter,
    filter,
    // Read when the search asks, so a query set a moment ago already counts.
    get commandMode() {
      return paletteRef.current?.isActive(searchQuery.current()) ?? false;
    },
    messageOnlySource: source.messageOnly,
    sourceFileLoaded: source.path !== null,
    qualityTestEnabled,
    qualityTestTarget,
  };

  const overlay = useMemo(
    () => ({
      show: (text: string) => loadStore.update({ isLoading: true, loadingText: text }),
      setText: (text: string) => loadStore.update({ loadingText: text }),
      hide: () => loadStore.update({ isLoading: false, loadingText: "" }),
    }),
    [loadStore],
  );

  const { core } = useCaptureCore<QualityTestPacket>({
    inputs: () => inputs.current,
    overlay,
    parseQualityTestFrame,
    onQualityPackets: (packets) => setQualityPackets((old) => old.concat(packets)),
    onClearCapture: () => {
      setQualityPackets([]);
      loadStore.clear();
      selectionRef.current = emptySelection;
      setSelection(emptySelection);
      setFilter((f) => (f.hiddenEcus.length === 0 ? f : editFilter(f, { hiddenEcus: [] })));
    },
  });
  // Loading logs: the flows read the latest settings and status when they run.
  const settingsRef = useRef(settingsApi);
  settingsRef.current = settingsApi;
  const lastAlert = useRef<string | null>(null);
  const flows = useMemo(
    () =>
      new LoadFlows({
        core,
        loadState: loadStore,
        editFilter: (changes) => setFilter((f) => editFilter(f, changes)),
        updateSelection: (change) => {
          const next = change(selectionRef.current);
          selectionRef.current = next;
          setSelection(next);
        },
        liveActive: () => core.status.active,
        endLiveSource: async () => {
          core.beginLiveEnd();
          try {
            await endLiveSource(core.status.connection_type, () =>
              core.onConnectionStatus({ ...core.status, active: false, connected: false }),
            );
          } catch (err) {
            core.cancelLiveEnd();
            throw err;
          }
        },
        addRecentFile: (path) => settingsRef.current.addRecentFile(path),
        recentFiles: () => settingsRef.current.settings.recentFiles,
        statFile,
        readFileStream,
        parsePcapng: (path) => parsePcapng<PcapngResult>(path),
        listenEvent,
        openFileDialog,
        confirm: (message, title) => askDialog(message, { title, kind: "warning" }),
        alert: (message) => {
          lastAlert.current = message;
          window.alert(message);
        },
      }),
    [core, loadStore],
  );
  const flowsRef = useRef(flows);
  flowsRef.current = flows;

  // Automated tests open a file as the recent list does, and learn the outcome.
  useEffect(() => {
    setOpenSource(async (path) => {
      lastAlert.current = null;
      const loaded = (await flows.openPath(path)) === true;
      return { loaded, error: loaded ? null : lastAlert.current };
    });
    return () => setOpenSource(null);
  }, [flows]);

  // The watch of a loaded file: reloads it after another program changed it.
  const liveActive = core.status.active;
  useEffect(() => {
    const path = load.sourcePath;
    const version = load.fileVersion;
    if (path === null || version === null || liveActive) return;
    const poller = new FileChangePoller({
      version,
      readVersion: async () => fileVersionKey(await statFile(path)),
      canReload: () => {
        const s = loadStore.state;
        return !s.isLoading && !core.status.active && !s.loadInProgress;
      },
      reload: (v, signal) => flows.loadLogFile(path, { automatic: true, version: v, signal }),
      onError: (err) => loadStore.update({ reloadError: err instanceof Error ? err.message : String(err) }),
      onRecovered: () => loadStore.update({ reloadError: null }),
    });
    const timer = window.setInterval(() => void poller.poll(), POLL_INTERVAL_MS);
    return () => {
      window.clearInterval(timer);
      poller.stop();
    };
  }, [core, flows, loadStore, load.sourcePath, load.fileVersion, liveActive]);

  const store = core.store;
  const search = core.search.state;
  searchQuery.current = () => core.search.state.query;
  const connected = core.status.connected;
  const storedFrames = store.storedFrameCount;
  const storedMessages = store.storedMessageCount;
  const hasData = storedFrames > 0 || storedMessages > 0;

  const connection = useConnectionFlows({
    core,
    settingsApi,
    filter,
    setFilter,
    linux: platform?.platform === "linux",
    platform: platform?.platform ?? null,
    hasData,
    recordingIdFilter,
    setRecordingIdFilter,
    collapsed: collapsed.connection,
    onToggleCollapsed: () => setCollapsed((c) => ({ ...c, connection: !c.connection })),
  });

  // --- exit, update check, palette -----------------------------------------
  // Each close request is judged on the state at the moment it arrives.
  const loadedFileName = useRef(source.name);
  loadedFileName.current = source.name;
  const exitState = useCallback(
    () => ({
      connected: core.status.connected,
      storedFrames: core.store.storedFrameCount,
      loadedFileName: loadedFileName.current,
    }),
    [core],
  );
  const closeRequested = useCallback(() => requestExit(exitState()), [exitState]);
  const updates = useUpdateChecker({ overlay, requestClose: closeRequested });
  const updatesRef = useRef(updates);
  updatesRef.current = updates;
  const [, setPaletteRevision] = useState(0);
  const palette = useMemo(
    () =>
      new DeveloperPalette(
        () => developerCommands(updatesRef.current),
        paletteDigest,
        () => setPaletteRevision((r) => r + 1),
      ),
    [paletteDigest],
  );
  paletteRef.current = palette;
  const paletteActive = palette.isActive(search.query);
  const paletteBar = useMemo(
    () => ({
      open: () => core.search.open(),
      setQuery: (q: string) => core.search.setQuery(q),
      close: () => core.search.close(),
    }),
    [core],
  );
  const onSelectFrame = useCallback(
    (storeIndex: number, shiftHeld: boolean) => {
      const next = selectFrame(selectionRef.current, storeIndex, shiftHeld, core.store);
      selectionRef.current = next;
      setSelection(next);
    },
    [core],
  );
  const onSelectMessage = useCallback(
    (messageIndex: number) => {
      const next = selectMessage(selectionRef.current, messageIndex, core.store);
      selectionRef.current = next;
      setSelection(next);
    },
    [core],
  );
  const onManualScroll = useCallback(() => setPaused(true), []);

  // Derived work follows every change of the inputs.
  useEffect(() => core.refresh(), [core, filter, source, recordingIdFilter, paletteActive]);

  // A Vorlix log with extended addressing holds the decoder on "extended".
  useEffect(() => {
    if (lockIsotpAddressing && filter.isotpAddressing !== "extended") {
      setFilter((f) => editFilter(f, { isotpAddressing: "extended" }));
    }
  }, [lockIsotpAddressing, filter.isotpAddressing]);

  // The language follows the setting from the first render on (the settings
  // file, once read, may bring another one). A failed switch keeps the
  // current language.
  useEffect(() => {
    const lang = resolveUiLanguage(settings.locale, webViewLanguage());
    if (i18next.language !== lang) i18next.changeLanguage(lang).catch(() => {});
  }, [settings.locale]);

  // Mount: platform, J1939 catalogue, protocol plug-ins, drag-and-drop reports.
  useEffect(() => {
    let live = true;
    getPlatformInfo().then(
      (p) => live && setPlatform(p),
      (err) => console.error("Failed to get platform info:", err),
    );
    loadJ1939Catalog(hostFiles).then(logJ1939CatalogLoad, (err) =>
      console.error("Failed to load the J1939 catalogue:", err),
    );
    loadPlugins(hostFiles).then(
      (result) => {
        logPluginLoad(result);
        if (live) setPlugins({ loaded: [...result.loaded], failed: [...result.failed] });
      },
      (err) => console.error("Failed to load plugins:", err),
    );
    const unlisten: Array<Promise<() => void>> = [];
    const withPaths = (payload: unknown): string[] => {
      const paths = (payload as { paths?: unknown } | null)?.paths;
      return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === "string") : [];
    };
    const on = (name: string, handler: (payload: unknown) => void) =>
      unlisten.push(
        listenEvent(name, (e) => live && handler(e.payload)).catch((err) => {
          console.error(`Failed to listen for ${name}:`, err);
          return () => {};
        }),
      );
    on(WINDOW_EVENTS.dragEnter, (p) => void flowsRef.current.handleFileDrop({ type: "enter", paths: withPaths(p) }));
    on(WINDOW_EVENTS.dragLeave, () => void flowsRef.current.handleFileDrop({ type: "leave" }));
    // Title-bar close and other close requests: the interface decides.
    on(WINDOW_EVENTS.closeRequested, () => void closeRequested());
    on(WINDOW_EVENTS.dragDrop, (p) => {
      const paths = withPaths(p);
      const dropped = actionsRef.current.fileDropped;
      if (dropped) {
        loadStore.update({ dropActive: false });
        if (paths.length > 0) dropped(paths);
      } else {
        void flowsRef.current.handleFileDrop({ type: "drop", paths });
      }
    });
    return () => {
      live = false;
      for (const u of unlisten) void u.then((f) => f());
    };
  }, [core, loadStore, closeRequested]);
  // Saving the capture and transfer payloads is the root view's own unless a
  // caller supplies its own flow.
  const sourceRef = useRef(source);
  sourceRef.current = source;
  const saveLog =
    actions.saveLog ??
    (() => {
      void saveCl1000Log(storedFramesView(core.store));
    });
  const saveTransfer =
    actions.saveTransferData ??
    ((payload: Uint8Array, session: TransferSession) => {
      const { name, metadata } = sourceRef.current;
      void saveTransferData(payload, session, { sourceName: name, metadata });
    });
  // The PDF export works on a snapshot that lives exactly as long as its dialog.
  const [pdfSource, setPdfSource] = useState<PdfExportSource | null>(null);
  const pdfOpen = useRef(false);
  pdfOpen.current = pdfSource !== null;
  const exportPdf =
    actions.exportPdf ??
    (() => {
      if (pdfOpen.current || (store.storedFrameCount === 0 && store.messages.length === 0)) return;
      pdfOpen.current = true;
      setPdfSource(
        takePdfSnapshot({
          frames: frameListSnapshot(store.frames, store.storedFrameCount),
          messages: store.messages,
          filter,
          smartCaptureEnabled: isSmartCaptureActive(filter.isotpAddressing, filter.smartHints, source.messageOnly),
          sourceName: source.name,
          appVersion: updates.appVersion,
          syntheticTimestamps: source.metadata?.syntheticTimestamps === true,
        }),
      );
    });
  const actionsRef = useRef({ ...actions, saveLog, exportPdf, saveTransferData: saveTransfer });
  actionsRef.current = { ...actions, saveLog, exportPdf, saveTransferData: saveTransfer };

  // The native menu: its labels, marks, states and lists follow this view.
  const { t: menuT, i18n: menuI18n } = useTranslation();
  const menuInputs: MenuInputs = {
    frameCount: storedFrames,
    messageCount: storedMessages,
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
    saveLog,
    exportPdf,
    exportFriendlyLog: () =>
      exportFriendlyLog({
        frames: storedFramesView(core.store),
        messages: core.store.messages,
        sourceName: sourceRef.current.name,
        appVersion: updates.appVersion,
      }),
    confirmClearCapture: () => confirmClearCapture(core),
    clearRecentFiles: settingsApi.clearRecentFiles,
    setTheme: settingsApi.setTheme,
    setLocale: settingsApi.setLocale,
    setShowQualityTest: settingsApi.setShowQualityTest,
    goTo: setGoToMode,
    exit: closeRequested,
    connectJ2534: () => connection.passThru.connect(),
    disconnectJ2534: () => connection.passThru.disconnect(),
    showAbout: () => setDialogs((d) => ({ ...d, about: true })),
    openHelp: (chapter) => {
      setHelpPage(chapter);
      setDialogs((d) => ({ ...d, help: true }));
    },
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
      setPluginInfo(
        "pluginId" in target
          ? { plugin: plugins.loaded.find((p) => p.id === target.pluginId) }
          : { failure: plugins.failed.find((f) => f.fileName === target.failedFile) },
      ),
    ...actions.menu,
  };
  useMenuBridge(menuInputs, menuActions, menuI18n.language, menuT);

  // Ctrl+F opens and closes the search while something is stored.
  const hasDataRef = useRef(hasData);
  hasDataRef.current = hasData;
  // Ctrl+Shift+P (Cmd counts as Ctrl) opens the search bar as the developer palette.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (palette.enabled && (e.ctrlKey || e.metaKey) && e.shiftKey && e.key.toLowerCase() === "p") {
        e.preventDefault();
        palette.open(paletteBar);
        return;
      }
      core.search.handleKeyDown(e, hasDataRef.current);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [core, palette, paletteBar]);

  const mainArea = chooseMainArea({
    j1939DashboardOpen,
    isotpAddressing: filter.isotpAddressing,
    showIsoTp: filter.showIsoTp,
    messageOnlySource: source.messageOnly,
  });
  const controls = headerControls({
    connected,
    paused,
    isotpAddressing: filter.isotpAddressing,
    showIsoTp: filter.showIsoTp,
    j1939DashboardOpen,
    searchOpen: search.open,
    storedFrames,
    storedMessages,
    messageOnlySource: source.messageOnly,
  });
  const status = statusIndicator(connected, source.name, source.metadata !== null);

  // The dashboard consumes only the messages appended since its last update.
  const dashboardState = useRef<DashboardState | null>(null);
  dashboardState.current ??= new DashboardState();
  const isJ1939 = filter.isotpAddressing === "j1939";

  // Start asks before old packets are replaced; stop keeps them.
  const qualityPacketsRef = useRef(qualityPackets);
  qualityPacketsRef.current = qualityPackets;
  const onQualityTestEnabled = useCallback((on: boolean) => {
    void setQualityTestEnabled(on, {
      hasPackets: () => qualityPacketsRef.current.length > 0,
      clearPackets: () => setQualityPackets([]),
      setEnabled: setQualityTestRunning,
    });
  }, []);

  const onControl = useCallback(
    (id: HeaderControlId) => {
      switch (id) {
        case "pause":
          setPaused((p) => !p);
          break;
        case "j1939":
          setJ1939DashboardOpen((o) => !o);
          break;
        case "search":
          core.search.toggle();
          break;
        case "open":
          if (actionsRef.current.openLog) actionsRef.current.openLog();
          else void flowsRef.current.openLogDialog();
          break;
        case "save":
          actionsRef.current.saveLog?.();
          break;
        case "export":
          actionsRef.current.exportPdf?.();
          break;
        case "clear":
          void confirmClearCapture(core);
          break;
      }
    },
    [core],
  );

  const paletteMatches = palette.matches(search.query);
  // Enter: the palette's pass phrase or command first, else the next match.
  const submitSearch = () => {
    void palette.submit(search.query, paletteBar).then((r) => {
      if (r === "search") core.search.submit();
    });
  };

  // One function per panel for the whole life of the view, so that panels drawn
  // only when their properties change are not drawn again for a new one.
  const toggles = useRef(new Map<PanelName, () => void>()).current;
  const toggle = (name: PanelName) => {
    let f = toggles.get(name);
    if (f === undefined) {
      f = () => setCollapsed((c) => ({ ...c, [name]: !c[name] }));
      toggles.set(name, f);
    }
    return f;
  };
  const smartState = smartCaptureAvailability(filter.isotpAddressing, source.messageOnly);
  const smartEnabled = isSmartCaptureActive(filter.isotpAddressing, filter.smartHints, source.messageOnly);
  const isLiveMode = source.name === null;

  // Store indices of the matches per table, and the current match's.
  const searchRevision = store.searchRevision;
  const matchSets = useMemo(() => {
    const frames = new Set<number>();
    const messages = new Set<number>();
    const m = store.searchMatches;
    for (let i = 0; i < m.length; i++) (m.types[i] === MATCH_FRAME ? frames : messages).add(m.indices[i]);
    return { frames, messages };
    // The matches change in place; their revision says when.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store, searchRevision]);
  const current = store.searchMatches.length > 0 ? Math.min(search.currentIndex, store.searchMatches.length - 1) : -1;
  const currentType = current >= 0 ? store.searchMatches.types[current] : -1;
  const currentFrame = currentType === MATCH_FRAME ? store.searchMatches.indices[current] : undefined;
  const currentMessage = currentType === MATCH_ISOTP ? store.searchMatches.indices[current] : undefined;

  // Automated tests read the window through this.
  const viewsState = useRef<() => StateViews>(null as never);
  viewsState.current = () => ({
    mainArea,
    // Read now: new rows of a live capture do not redraw the root view.
    counts: {
      storedFrames: store.storedFrameCount,
      storedMessages: store.storedMessageCount,
      filteredFrames: store.filteredFrames ? store.filteredFrames.length : store.frames.length,
      filteredMessages: store.filteredMessages.length,
    },
    selection: {
      frame: selection.selectedFrameIndex,
      measureFrame: selection.measureFrameIndex,
      message: selection.selectedMessageIndex,
    },
    search: {
      open: search.open,
      query: search.query,
      mode: search.mode,
      matches: store.searchMatches.length,
      currentIndex: search.currentIndex,
    },
    paused,
    splitPercent,
    overlays: { loading: loadingShown, loadingText: loadStore.state.loadingText, drop: dropShown },
    dialogs: {
      ...dialogs,
      logMetadata: load.metadataDialogOpen && source.metadata !== null,
      pdfExport: pdfSource !== null,
      pluginInfo: pluginInfo !== null,
      goTo: goToMode !== null,
      loggerList: connection.serviceDialogOpen,
      passThruProgress: connection.passThru.progress.open,
      sendFrames: connection.sendFramesOpen,
    },
    passThru: {
      offered: connection.passThru.offered,
      devices: connection.passThru.inputs?.devices.map((d) => d.dllPath) ?? [],
      selected: connection.passThru.inputs?.selectedId ?? "",
      steps: connection.passThru.progress.steps.map((p) => ({ step: p.step, status: p.status })),
      connectionMode: connection.panel.connectionMode,
      connecting: connection.panel.connecting,
      error: connection.panel.error,
    },
    language: i18next.language,
    theme: document.documentElement.classList.contains("light") ? "light" : "dark",
    recentFiles: [...settings.recentFiles],
  });
  useEffect(() => {
    setViewsSource(() => viewsState.current());
    return () => setViewsSource(null);
  }, []);

  const renderOverlay = (id: OverlayId) => {
    switch (id) {
      case "loading":
        return loadingShown ? <LoadingOverlay key={id} store={loadStore} /> : null;
      case "drop":
        return dropShown ? <DropOverlay key={id} /> : null;
      case "logMetadata":
        return load.metadataDialogOpen && source.metadata ? (
          <LogMetadataDialog
            key={id}
            metadata={source.metadata}
            onClose={() => loadStore.update({ metadataDialogOpen: false })}
          />
        ) : null;
      case "pluginInfo":
        return pluginInfo ? (
          <PluginInfoDialog
            key={id}
            plugin={pluginInfo.plugin}
            failure={pluginInfo.failure}
            onClose={() => setPluginInfo(null)}
          />
        ) : null;
      case "about":
        return dialogs.about ? (
          <AboutDialog
            key={id}
            versionLabel={updates.versionLabel}
            platform={platform}
            onClose={() => setDialogs((d) => ({ ...d, about: false }))}
          />
        ) : null;
      case "help":
        return dialogs.help ? (
          <HelpViewer
            key={id}
            initialPage={helpPage}
            appVersion={updates.versionLabel}
            onClose={() => setDialogs((d) => ({ ...d, help: false }))}
          />
        ) : null;
      case "loggerList":
        return connection.serviceDialogOpen ? (
          <ServiceDialog
            key={id}
            services={connection.discoveredServices}
            onSelect={connection.connectService}
            onClose={connection.closeServiceDialog}
          />
        ) : null;
      case "goTo":
        return goToMode ? (
          <LiveCapture key={id} core={core}>
            {() => (
              <GoToDialog
                mode={goToMode}
                max={goToMode === "frame" ? store.storedFrameCount : store.storedMessageCount}
                onGo={(index) => (goToMode === "frame" ? onSelectFrame(index, false) : onSelectMessage(index))}
                onClose={() => setGoToMode(null)}
              />
            )}
          </LiveCapture>
        ) : null;
      case "passThruProgress":
        return (
          <J2534ProgressDialog
            key={id}
            open={connection.passThru.progress.open}
            steps={connection.passThru.progress.steps}
            platform={platform?.platform ?? null}
            onCancel={connection.passThru.progress.onCancel}
            onClose={connection.passThru.progress.onClose}
          />
        );
      case "sendFrames":
        return (
          <SendFramesDialog
            key={id}
            open={connection.sendFramesOpen}
            onClose={connection.closeSendFrames}
            fdCapable={connection.sendFdCapable}
            onFrameSent={(frame) => core.intake.processSentFrame(frame)}
          />
        );
      case "pdfExport":
        return pdfSource ? <PdfExportDialog key={id} source={pdfSource} onClose={() => setPdfSource(null)} /> : null;
      default:
        // The other dialogs are drawn by their features in this slot.
        return null;
    }
  };

  // The tables follow new rows without the rest of the view: they read the store when drawn.
  const framesPane = (
    <LiveCapture core={core}>
      {() => (
        <FrameTable
          frames={store.frames}
          filteredFrames={store.filteredFrames}
          datasetRevision={store.framesRevision}
          paused={paused}
          isLiveMode={isLiveMode}
          isKline={isKline}
          selectedFrameIndex={selection.selectedFrameIndex}
          measureFrameIndex={selection.measureFrameIndex}
          onSelectFrame={onSelectFrame}
          onManualScroll={onManualScroll}
          searchMatches={matchSets.frames}
          searchResultIndex={currentFrame}
        />
      )}
    </LiveCapture>
  );
  const messagesPane = (
    <LiveCapture core={core}>
      {() => (
        <MessageTable
          messages={store.messages}
          filteredMessages={store.filteredMessages}
          datasetRevision={store.messagesRevision}
          paused={paused}
          isLiveMode={isLiveMode}
          showHints={filter.showHints}
          smartCaptureEnabled={smartEnabled}
          selectedMessageIndex={selection.selectedMessageIndex}
          onSelectMessage={onSelectMessage}
          onSaveTransferData={saveTransfer}
          onManualScroll={onManualScroll}
          searchMatches={matchSets.messages}
          searchResultIndex={currentMessage}
        />
      )}
    </LiveCapture>
  );
  let main;
  switch (mainArea) {
    case "dashboard":
      main = <LiveDashboard core={core} state={dashboardState.current} isJ1939={isJ1939} />;
      break;
    case "messages":
      main = messagesPane;
      break;
    case "split":
      main = (
        <SplitView
          percent={splitPercent}
          dragging={dragging}
          onPercent={setSplitPercent}
          onDragging={setDragging}
          top={framesPane}
          bottom={messagesPane}
        />
      );
      break;
    default:
      main = framesPane;
  }

  return (
    <div className="relative flex h-full flex-col bg-slate-900 text-slate-100" data-app="" data-main-area={mainArea}>
      <Header
        versionLabel={updates.versionLabel}
        platform={platform}
        controls={controls}
        status={status}
        onControl={onControl}
        onShowMetadata={() => loadStore.update({ metadataDialogOpen: true })}
      />
      {load.reloadError !== null && load.sourcePath !== null && <ReloadBanner message={load.reloadError} />}
      {search.open &&
        (paletteActive ? (
          <SearchBar
            query={search.query}
            onQueryChange={(q) => core.search.setQuery(q)}
            mode={search.mode}
            onModeChange={(m) => core.search.setMode(m)}
            resultCount={paletteMatches.length}
            visibleResultCount={paletteMatches.length}
            currentIndex={palette.selection(search.query)}
            onPrev={() => palette.prev(search.query)}
            onNext={() => palette.next(search.query)}
            onSubmit={submitSearch}
            onClose={() => core.search.close()}
            suggestions={palette.suggestions(search.query)}
            activeSuggestionIndex={palette.selection(search.query)}
            updating={false}
          />
        ) : (
          <SearchBar
            query={search.query}
            onQueryChange={(q) => core.search.setQuery(q)}
            mode={search.mode}
            onModeChange={(m) => core.search.setMode(m)}
            resultCount={store.searchMatches.length}
            visibleResultCount={store.searchMatches.visibleCount}
            currentIndex={search.currentIndex}
            onPrev={() => core.search.prev()}
            onNext={() => core.search.next()}
            onSubmit={submitSearch}
            onClose={() => core.search.close()}
            updating={search.updating}
          />
        ))}
      <div className="flex min-h-0 flex-1 gap-4 p-4">
        <aside className="flex w-72 shrink-0 flex-col gap-4 overflow-y-auto overflow-x-hidden" data-sidebar="">
          <ConnectionPanel {...connection.panel} />
          {settings.showQualityTest && (
            <QualityTestPanel
              connected={connected}
              enabled={qualityTestEnabled}
              onEnabledChange={onQualityTestEnabled}
              targetArbId={qualityTestTarget}
              onTargetArbIdChange={setQualityTestTarget}
              packets={qualityPackets}
              onClearPackets={() => setQualityPackets([])}
              onExportCSV={(text) => void saveQualityTestCsv(text)}
              onExportJSON={(text) => void saveQualityTestJson(text)}
              collapsed={collapsed.qualityTest}
              onToggleCollapsed={toggle("qualityTest")}
            />
          )}
          <FilterPanel
            filter={filter}
            onFilterChange={setFilter}
            detectedEcus={core.ecu.ecuList}
            moreEcus={core.ecu.moreEcus}
            ecusLoading={core.ecu.counting}
            collapsed={collapsed.filter}
            onToggleCollapsed={toggle("filter")}
          />
          <TransportPanel
            filter={filter}
            onFilterChange={setFilter}
            smartCaptureState={smartState}
            smartCaptureEnabled={smartEnabled}
            lockIsotpAddressing={lockIsotpAddressing}
            isKline={isKline}
            collapsed={collapsed.transport}
            onToggleCollapsed={toggle("transport")}
          />
        </aside>
        <main className="flex min-h-0 min-w-0 flex-1 flex-col gap-4 overflow-hidden" data-main="">
          {main}
        </main>
      </div>
      {overlayOrder.map(renderOverlay)}
    </div>
  );
}

/** The J1939 dashboard, following the messages as they arrive; it consumes them only while shown. */
function LiveDashboard<P>({ core, state, isJ1939 }: { core: CaptureCore<P>; state: DashboardState; isJ1939: boolean }) {
  useSyncExternalStore(captureSubscription(core as CaptureCore<unknown>), core.getVersion);
  const messages = core.store.messages;
  const stored = core.store.storedMessageCount;
  const data = useMemo(
    () => buildDashboardModel(state, messages, stored, isJ1939, true),
    [state, messages, stored, isJ1939],
  );
  return <J1939Dashboard data={data} />;
}
