// The root view: owner of the interface's shared state (capture, settings,
// source, filter and search, selection, layout, dialogs), its layout and its
// overlays. Views get what they show as properties and report changes
// through callbacks; timers and event handlers read latest-value mirrors.

import i18next from "i18next";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import {
  defaultFilterState,
  editFilter,
  isSmartCaptureActive,
  parseQualityTestFrame,
  smartCaptureAvailability,
  type FilterState,
  type QualityTestPacket,
  type TransferSession,
} from "../engine";
import {
  DeveloperPalette,
  ConnectionPanel,
  FilterPanel,
  PALETTE_DIGEST,
  QualityTestPanel,
  SearchBar,
  TransportPanel,
  confirmClearCapture,
  emptySelection,
  requestExit,
  selectFrame,
  selectMessage,
  setQualityTestEnabled,
  type TableSelection,
} from "../views";
import { saveQualityTestCsv, saveQualityTestJson } from "../exports";
import type { CaptureInputs } from "../capture";
import { Header } from "./header";
import { LoadStateStore } from "./loading";
import { resolveUiLanguage } from "./language";
import type { MenuActions } from "./menuBridge";
import { SPLIT_DEFAULT, chooseMainArea, headerControls, statusIndicator, type HeaderControlId } from "./layout";
import { AppOverlays, ReloadBanner, shownDialogs, useDialogState, type OverlayProps } from "./overlays";
import { MainPanes } from "./panes";
import { developerCommands } from "./palette";
import { useSettings, useTheme } from "../settings";
import { useCaptureCore } from "./useCapture";
import { useConnectionFlows } from "./connectionFlows";
import { useUpdateChecker } from "./updateChecker";
import { useFileWatch, useLoadFlows, useWindowEvents } from "./useLoadFlows";
import { useExports } from "./useExports";
import { useAppMenu } from "./useAppMenu";
import { useAutomationOpener, useAutomationViews } from "./useAutomation";
import { useStartup } from "./useStartup";

export type { GoToMode } from "./overlays";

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

type PanelName = "connection" | "qualityTest" | "filter" | "transport";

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

  // --- dialogs and extras --------------------------------------------------
  const dialogs = useDialogState();
  const [j1939DashboardOpen, setJ1939DashboardOpen] = useState(false);
  const { platform, plugins } = useStartup();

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
  const { flows, flowsRef, lastAlert } = useLoadFlows({
    core,
    loadStore,
    settingsApi,
    setFilter,
    selectionRef,
    setSelection,
  });
  useAutomationOpener(flows, lastAlert);
  useFileWatch(core, flows, loadStore, load.sourcePath, load.fileVersion);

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

  const exports = useExports({ core, source, filter, appVersion: updates.appVersion, actions });
  const { saveLog, exportPdf, saveTransfer } = exports;
  const actionsRef = useRef({ ...actions, saveLog, exportPdf, saveTransferData: saveTransfer });
  actionsRef.current = { ...actions, saveLog, exportPdf, saveTransferData: saveTransfer };
  useWindowEvents({
    flowsRef,
    loadStore,
    fileDropped: () => actionsRef.current.fileDropped,
    closeRequested,
  });

  useAppMenu({
    core,
    settingsApi,
    source,
    connection,
    plugins,
    updates,
    flows,
    exports,
    actions,
    closeRequested,
    goTo: dialogs.setGoToMode,
    showAbout: dialogs.showAbout,
    openHelp: dialogs.openHelp,
    showPluginInfo: dialogs.setPluginInfo,
  });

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
    [core, flowsRef],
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

  const overlays: OverlayProps<QualityTestPacket> = {
    core,
    loadStore,
    load,
    dialogs,
    connection,
    versionLabel: updates.versionLabel,
    platform,
    pdfSource: exports.pdfSource,
    closePdf: exports.closePdf,
    onSelectFrame,
    onSelectMessage,
  };
  useAutomationViews({
    core,
    loadStore,
    mainArea,
    selection,
    paused,
    splitPercent,
    overlays: { loading: load.isLoading, drop: load.dropActive },
    dialogs: shownDialogs(overlays),
    connection,
    recentFiles: settings.recentFiles,
  });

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
          <MainPanes
            core={core}
            mainArea={mainArea}
            paused={paused}
            isLiveMode={source.name === null}
            isKline={isKline}
            isJ1939={filter.isotpAddressing === "j1939"}
            showHints={filter.showHints}
            smartCaptureEnabled={smartEnabled}
            selection={selection}
            onSelectFrame={onSelectFrame}
            onSelectMessage={onSelectMessage}
            onManualScroll={onManualScroll}
            onSaveTransferData={saveTransfer}
            splitPercent={splitPercent}
            dragging={dragging}
            onSplitPercent={setSplitPercent}
            onDragging={setDragging}
          />
        </main>
      </div>
      <AppOverlays {...overlays} />
    </div>
  );
}
