// Loading logs inside the root view: the flows (dialog, drop, recent list,
// example) built once per capture, the watch that reloads a loaded file after
// another program changed it, and the window's drag-and-drop and close events.

import { useEffect, useMemo, useRef, type Dispatch, type MutableRefObject, type SetStateAction } from "react";
import { editFilter, type FilterState } from "../engine";
import type { TableSelection } from "../views";
import type { CaptureCore } from "../capture";
import { WINDOW_EVENTS, askDialog, listenEvent, openFileDialog, parsePcapng, readFileStream, statFile } from "../host";
import { endLiveSource } from "../connection";
import type { UseSettingsResult } from "../settings";
import {
  FileChangePoller,
  LoadFlows,
  POLL_INTERVAL_MS,
  fileVersionKey,
  type LoadStateStore,
  type PcapngResult,
} from "./loading";

export interface LoadFlowInputs<P> {
  core: CaptureCore<P>;
  loadStore: LoadStateStore;
  settingsApi: UseSettingsResult;
  setFilter: Dispatch<SetStateAction<FilterState>>;
  /** The selection's latest value, written together with the state. */
  selectionRef: MutableRefObject<TableSelection>;
  setSelection: (next: TableSelection) => void;
}

export interface LoadFlowHandle {
  flows: LoadFlows;
  /** The flows as the window's event handlers read them. */
  flowsRef: MutableRefObject<LoadFlows>;
  /** The text of the last failure shown, for automated tests. */
  lastAlert: MutableRefObject<string | null>;
}

export function useLoadFlows<P>(inp: LoadFlowInputs<P>): LoadFlowHandle {
  const { core, loadStore, setFilter, selectionRef, setSelection } = inp;
  // The flows read the latest settings and status when they run.
  const settingsRef = useRef(inp.settingsApi);
  settingsRef.current = inp.settingsApi;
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
    [core, loadStore, setFilter, selectionRef, setSelection],
  );
  const flowsRef = useRef(flows);
  flowsRef.current = flows;
  return { flows, flowsRef, lastAlert };
}

/** The watch of a loaded file: reloads it after another program changed it. */
export function useFileWatch<P>(
  core: CaptureCore<P>,
  flows: LoadFlows,
  loadStore: LoadStateStore,
  path: string | null,
  version: string | null,
): void {
  const liveActive = core.status.active;
  useEffect(() => {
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
  }, [core, flows, loadStore, path, version, liveActive]);
}

export interface WindowEventInputs {
  flowsRef: MutableRefObject<LoadFlows>;
  loadStore: LoadStateStore;
  /** A caller's own handling of dropped files, read at each drop; the load flows' otherwise. */
  fileDropped: () => ((paths: string[]) => void) | undefined;
  closeRequested: () => void;
}

/** Drag-and-drop over the window and the title bar's close requests. */
export function useWindowEvents({ flowsRef, loadStore, fileDropped, closeRequested }: WindowEventInputs): void {
  const droppedRef = useRef(fileDropped);
  droppedRef.current = fileDropped;
  useEffect(() => {
    let live = true;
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
      const dropped = droppedRef.current();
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
  }, [flowsRef, loadStore, closeRequested]);
}
