// The window's overlays and dialogs: the loading and drop overlays, the
// reload banner, which dialog is open, and all of them drawn in their order.

import { FolderOpen } from "lucide-react";
import { useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { PluginLoadFailure, RegisteredPlugin } from "../engine";
import {
  AboutDialog,
  GoToDialog,
  HelpViewer,
  J2534ProgressDialog,
  LogMetadataDialog,
  PluginInfoDialog,
  SendFramesDialog,
  ServiceDialog,
} from "../views";
import { PdfExportDialog, type PdfExportSource } from "../exports";
import type { CaptureCore } from "../capture";
import type { PlatformInfo } from "../host";
import type { ConnectionFlows } from "./connectionFlows";
import { overlayOrder, type DialogId, type OverlayId } from "./layout";
import type { LoadState, LoadStateStore } from "./loading";
import { LiveCapture } from "./useCapture";

/** Progress display for long work: covers the window, blocks input. Draws the text of `store` as it changes. */
export function LoadingOverlay({ store }: { store: LoadStateStore }) {
  const { t } = useTranslation();
  const text = useSyncExternalStore(store.subscribe, () => store.state.loadingText);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/70" data-overlay="loading">
      <div className="flex flex-col items-center gap-3 rounded-lg bg-slate-800 px-8 py-6 shadow-xl">
        <div className="h-12 w-12 animate-spin rounded-full border-4 border-blue-500 border-t-transparent" />
        <div className="text-lg font-semibold text-white">{t("app.loading.title")}</div>
        <div className="text-sm text-slate-400" data-loading-text="">
          {text}
        </div>
      </div>
    </div>
  );
}

/** Shown while a file is dragged over the window; mouse events pass through it. */
export function DropOverlay() {
  const { t } = useTranslation();
  return (
    <div
      className="pointer-events-none fixed inset-0 z-50 flex items-center justify-center border-4 border-dashed border-blue-500 bg-blue-500/20"
      data-overlay="drop"
    >
      <div className="flex flex-col items-center gap-2 rounded-lg bg-slate-800 px-8 py-6 text-center shadow-xl">
        <FolderOpen size={64} className="text-blue-400" aria-hidden="true" />
        <div className="text-lg font-semibold text-white">{t("app.drop.title")}</div>
        <div className="text-sm text-slate-400">{t("app.drop.subtitle")}</div>
      </div>
    </div>
  );
}

/** Under the header while automatic reloading of the loaded file is paused by a failure. */
export function ReloadBanner({ message }: { message: string }) {
  const { t } = useTranslation();
  return (
    <div className="log-file-reload-status" role="status">
      {t("app.file_reload.error", { message, interpolation: { escapeValue: false } })}
    </div>
  );
}

export type GoToMode = "frame" | "message";

export interface PluginInfoTarget {
  plugin?: RegisteredPlugin;
  failure?: PluginLoadFailure;
}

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

/** The dialogs the root view opens itself: about, help (at a chapter), plug-in information and go-to. */
export interface DialogState {
  open: Record<DialogId, boolean>;
  /** The chapter the help opens at; a request while it is open changes only this. */
  helpPage: string;
  pluginInfo: PluginInfoTarget | null;
  goToMode: GoToMode | null;
  showAbout: () => void;
  closeAbout: () => void;
  openHelp: (chapter: string) => void;
  closeHelp: () => void;
  setPluginInfo: (info: PluginInfoTarget | null) => void;
  setGoToMode: (mode: GoToMode | null) => void;
}

export function useDialogState(): DialogState {
  const [open, setOpen] = useState<Record<DialogId, boolean>>(closedDialogs);
  const [helpPage, setHelpPage] = useState("index");
  const [pluginInfo, setPluginInfo] = useState<PluginInfoTarget | null>(null);
  const [goToMode, setGoToMode] = useState<GoToMode | null>(null);
  return {
    open,
    helpPage,
    pluginInfo,
    goToMode,
    showAbout: () => setOpen((d) => ({ ...d, about: true })),
    closeAbout: () => setOpen((d) => ({ ...d, about: false })),
    openHelp: (chapter) => {
      setHelpPage(chapter);
      setOpen((d) => ({ ...d, help: true }));
    },
    closeHelp: () => setOpen((d) => ({ ...d, help: false })),
    setPluginInfo,
    setGoToMode,
  };
}

export interface OverlayProps<P> {
  core: CaptureCore<P>;
  loadStore: LoadStateStore;
  load: Pick<LoadState, "isLoading" | "dropActive" | "metadataDialogOpen" | "metadata">;
  dialogs: DialogState;
  connection: ConnectionFlows;
  versionLabel: string;
  platform: PlatformInfo | null;
  pdfSource: PdfExportSource | null;
  closePdf: () => void;
  onSelectFrame: (storeIndex: number, shiftHeld: boolean) => void;
  onSelectMessage: (messageIndex: number) => void;
}

/** Which dialogs are open, each as `AppOverlays` draws it. */
export function shownDialogs<P>({ load, dialogs, connection, pdfSource }: OverlayProps<P>): Record<DialogId, boolean> {
  return {
    ...dialogs.open,
    logMetadata: load.metadataDialogOpen && load.metadata !== null,
    pdfExport: pdfSource !== null,
    pluginInfo: dialogs.pluginInfo !== null,
    goTo: dialogs.goToMode !== null,
    loggerList: connection.serviceDialogOpen,
    passThruProgress: connection.passThru.progress.open,
    sendFrames: connection.sendFramesOpen,
  };
}

/** The overlays and dialogs, each later one over the earlier ones. */
export function AppOverlays<P>(props: OverlayProps<P>) {
  const { core, loadStore, load, dialogs, connection, platform } = props;
  const store = core.store;
  const renderOverlay = (id: OverlayId) => {
    switch (id) {
      case "loading":
        return load.isLoading ? <LoadingOverlay key={id} store={loadStore} /> : null;
      case "drop":
        return load.dropActive ? <DropOverlay key={id} /> : null;
      case "logMetadata":
        return load.metadataDialogOpen && load.metadata ? (
          <LogMetadataDialog
            key={id}
            metadata={load.metadata}
            onClose={() => loadStore.update({ metadataDialogOpen: false })}
          />
        ) : null;
      case "pluginInfo":
        return dialogs.pluginInfo ? (
          <PluginInfoDialog
            key={id}
            plugin={dialogs.pluginInfo.plugin}
            failure={dialogs.pluginInfo.failure}
            onClose={() => dialogs.setPluginInfo(null)}
          />
        ) : null;
      case "about":
        return dialogs.open.about ? (
          <AboutDialog key={id} versionLabel={props.versionLabel} platform={platform} onClose={dialogs.closeAbout} />
        ) : null;
      case "help":
        return dialogs.open.help ? (
          <HelpViewer
            key={id}
            initialPage={dialogs.helpPage}
            appVersion={props.versionLabel}
            onClose={dialogs.closeHelp}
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
      case "goTo": {
        const mode = dialogs.goToMode;
        return mode ? (
          <LiveCapture key={id} core={core}>
            {() => (
              <GoToDialog
                mode={mode}
                max={mode === "frame" ? store.storedFrameCount : store.storedMessageCount}
                onGo={(index) => (mode === "frame" ? props.onSelectFrame(index, false) : props.onSelectMessage(index))}
                onClose={() => dialogs.setGoToMode(null)}
              />
            )}
          </LiveCapture>
        ) : null;
      }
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
        return props.pdfSource ? <PdfExportDialog key={id} source={props.pdfSource} onClose={props.closePdf} /> : null;
      default:
        // The other dialogs are drawn by their features in this slot.
        return null;
    }
  };
  return <>{overlayOrder.map(renderOverlay)}</>;
}
