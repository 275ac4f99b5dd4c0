// What the root view registers for automated tests: how a path is opened (as
// the recent list does) and the view's state as plain data. Both read the
// latest values when a test asks.

import i18next from "i18next";
import { useEffect, useRef, type MutableRefObject } from "react";
import type { CaptureCore } from "../capture";
import type { TableSelection } from "../views";
import { setOpenSource, setViewsSource, type StateViews } from "./automation";
import type { ConnectionFlows } from "./connectionFlows";
import type { DialogId, MainArea } from "./layout";
import type { LoadFlows, LoadStateStore } from "./loading";

/** Opens a path for a test and tells whether it loaded, or the text shown when it did not. */
export function useAutomationOpener(flows: LoadFlows, lastAlert: MutableRefObject<string | null>): void {
  useEffect(() => {
    setOpenSource(async (path) => {
      lastAlert.current = null;
      const loaded = (await flows.openPath(path)) === true;
      return { loaded, error: loaded ? null : lastAlert.current };
    });
    return () => setOpenSource(null);
  }, [flows, lastAlert]);
}

export interface AutomationInputs<P> {
  core: CaptureCore<P>;
  loadStore: LoadStateStore;
  mainArea: MainArea;
  selection: TableSelection;
  paused: boolean;
  splitPercent: number;
  overlays: { loading: boolean; drop: boolean };
  /** Which dialogs are open, each as the window draws it. */
  dialogs: Record<DialogId, boolean>;
  connection: ConnectionFlows;
  recentFiles: readonly string[];
}

/** The view's state for automated tests, registered while the view is mounted. */
export function useAutomationViews<P>(inputs: AutomationInputs<P>): void {
  const latest = useRef(inputs);
  latest.current = inputs;
  useEffect(() => {
    setViewsSource(() => stateViews(latest.current));
    return () => setViewsSource(null);
  }, []);
}

function stateViews<P>(i: AutomationInputs<P>): StateViews {
  const store = i.core.store;
  const search = i.core.search.state;
  const { connection, selection } = i;
  return {
    mainArea: i.mainArea,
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
    paused: i.paused,
    splitPercent: i.splitPercent,
    overlays: { loading: i.overlays.loading, loadingText: i.loadStore.state.loadingText, drop: i.overlays.drop },
    dialogs: i.dialogs,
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
    recentFiles: [...i.recentFiles],
  };
}
