// The main area's panes: the frame table, the message table, both split, or
// the J1939 dashboard. The tables follow new rows without the rest of the
// view: they read the store when drawn.

import { useMemo, useRef, useSyncExternalStore } from "react";
import { DashboardState, buildDashboardModel, type TransferSession } from "../engine";
import { FrameTable, J1939Dashboard, MessageTable, type TableSelection } from "../views";
import { MATCH_FRAME, MATCH_ISOTP, type CaptureCore } from "../capture";
import type { MainArea } from "./layout";
import { SplitView } from "./splitView";
import { LiveCapture, captureSubscription } from "./useCapture";

export interface PanesProps<P> {
  core: CaptureCore<P>;
  mainArea: MainArea;
  paused: boolean;
  isLiveMode: boolean;
  isKline: boolean;
  isJ1939: boolean;
  showHints: boolean;
  smartCaptureEnabled: boolean;
  selection: TableSelection;
  onSelectFrame: (storeIndex: number, shiftHeld: boolean) => void;
  onSelectMessage: (messageIndex: number) => void;
  onManualScroll: () => void;
  onSaveTransferData: (payload: Uint8Array, session: TransferSession) => void;
  splitPercent: number;
  dragging: boolean;
  onSplitPercent: (percent: number) => void;
  onDragging: (dragging: boolean) => void;
}

export function MainPanes<P>(props: PanesProps<P>) {
  const { core, paused, isLiveMode, selection } = props;
  const store = core.store;
  const search = core.search.state;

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

  // The dashboard consumes only the messages appended since its last update.
  const dashboardState = useRef<DashboardState | null>(null);
  dashboardState.current ??= new DashboardState();

  const framesPane = (
    <LiveCapture core={core}>
      {() => (
        <FrameTable
          frames={store.frames}
          filteredFrames={store.filteredFrames}
          datasetRevision={store.framesRevision}
          paused={paused}
          isLiveMode={isLiveMode}
          isKline={props.isKline}
          selectedFrameIndex={selection.selectedFrameIndex}
          measureFrameIndex={selection.measureFrameIndex}
          onSelectFrame={props.onSelectFrame}
          onManualScroll={props.onManualScroll}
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
          showHints={props.showHints}
          smartCaptureEnabled={props.smartCaptureEnabled}
          selectedMessageIndex={selection.selectedMessageIndex}
          onSelectMessage={props.onSelectMessage}
          onSaveTransferData={props.onSaveTransferData}
          onManualScroll={props.onManualScroll}
          searchMatches={matchSets.messages}
          searchResultIndex={currentMessage}
        />
      )}
    </LiveCapture>
  );
  switch (props.mainArea) {
    case "dashboard":
      return <LiveDashboard core={core} state={dashboardState.current} isJ1939={props.isJ1939} />;
    case "messages":
      return messagesPane;
    case "split":
      return (
        <SplitView
          percent={props.splitPercent}
          dragging={props.dragging}
          onPercent={props.onSplitPercent}
          onDragging={props.onDragging}
          top={framesPane}
          bottom={messagesPane}
        />
      );
    default:
      return framesPane;
  }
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
