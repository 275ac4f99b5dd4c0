// The capture core of the root view: it owns the `FrameStore` (see
// frameStore.ts for its representation) and the rooms that work on it (the
// intake of live frames, the live statistics, the filtered views, the search,
// the ECU list and the re-decoding of stored frames), subscribes them to the
// native frame and status events while mounted, replaces or clears the whole
// capture, and tells the view to redraw at most once per task. The connection
// status (with its bus-health poll and busload reference) is a
// `ConnectionMonitor` the core follows.
//
// A loaded log enters through one door, `replaceCapture`; live frames through
// the intake's queue.
//
// Everything runs on the interface's one thread. Values that belong to the
// root view (filter, recording filter, palette, source, quality test) are read
// through `inputs()`, a latest-value mirror, once per batch.

import {
  TransportDecoderManager,
  clearPluginConversations,
  isSmartCaptureRelevant,
  rebuildSmartCapture,
  resetSmartCapture,
  smartCaptureState,
  type CanFrame,
  type SmartCaptureState,
  type TransportMessage,
} from "../engine";
import type { FrameColumns } from "../logs";
import { ConnectionMonitor, type BusloadInputs, type ConnectedService, type StatusRecord } from "../connection";
import { CAPTURE_EVENTS, listenEvent, releasePackedPayload, type ConnectionStatus, type UnlistenFn } from "../host";
import { ChunkSupply, createChunkWorker, type ChunkWorkerLike } from "./chunkSupply";
import { LIVE_TICK_MS, LiveStatistics } from "./counters";
import { EcuCounter, createEcuCountWorker, type EcuWorkerLike } from "./ecuCount";
import { FilteredViews } from "./filterViews";
import { FrameList, FrameStore } from "./frameStore";
import { FrameQueue, Intake, smartCaptureActiveFor, timedIntake, type CaptureInputs } from "./intake";
import { RedecodeController, type LoadingOverlay } from "./redecode";
import { browserScheduler, type Scheduler } from "./scheduler";
import { SearchController } from "./search";

export interface CaptureOptions<P> {
  inputs: () => CaptureInputs;
  scheduler?: Scheduler;
  manager?: TransportDecoderManager;
  smartCapture?: SmartCaptureState;
  /** Quality-test frame reader (CA FE frames of the target id). */
  parseQualityTestFrame?: (frame: CanFrame) => P | undefined;
  /** Packets of one batch, to append to the quality-test list. */
  onQualityPackets?: (packets: P[]) => void;
  /**
   * The root view's own parts of `clearCapture`: supersede a file load in
   * progress and clear its flag, clear the reload error and the file's version
   * key, hide the loading overlay, clear the selections, the source name,
   * path, message-only flag and log metadata, empty `hiddenEcus` of the
   * filter (nothing else of it) and empty the quality-test packets.
   */
  onClearCapture?: () => void;
  /** Events besides the frame and status events, subscribed in the same group (e.g. "tcp-reconnect-status"). */
  extraEvents?: Record<string, (payload: unknown) => void>;
  /** The ECU count worker; defaults to the module worker where the host has workers. */
  createWorker?: () => EcuWorkerLike | null;
  /** The worker that maps the store's next chunk; defaults to the module worker where the host has workers. */
  createChunkWorker?: () => ChunkWorkerLike | null;
  overlay?: LoadingOverlay;
}

/**
 * What a loaded log brings: its frames in columns, or its transport messages
 * only (a network capture, a Vorlix log). A reader's loaded log is one.
 */
export type CaptureContent =
  { kind: "frames"; columns: FrameColumns } | { kind: "messages"; messages: TransportMessage[] };

export class CaptureCore<P = unknown> {
  readonly store = new FrameStore();
  readonly manager: TransportDecoderManager;
  readonly scheduler: Scheduler;
  readonly smartCapture: SmartCaptureState;
  readonly views: FilteredViews;
  readonly search: SearchController;
  readonly ecu: EcuCounter;
  readonly redecode: RedecodeController;
  readonly connection: ConnectionMonitor;
  /** Frame and bit counts, frame rate and busload. */
  readonly live: LiveStatistics;
  /** The processing of live batches and the K-Line flush. */
  readonly intake: Intake<P>;
  /** Where the frame events wait for the next drain into the intake. */
  readonly queue: FrameQueue;

  /** Memory for the store's next chunk while mounted (where the host has workers). */
  private chunkSupply: ChunkSupply | null = null;
  /** Event deliveries are dropped: not mounted, or unmounted. */
  private disposed = true;
  /** Unmounted: derived work (ECU schedule, re-decoding) is no longer started. */
  private unmounted = false;
  /** Set while a live source is being ended; see `beginLiveEnd`. */
  private endingLive = false;
  private unlisteners: UnlistenFn[] = [];
  private tickTimer: number | null = null;
  private version = 0;
  private stateVersion = 0;
  private notifyScheduled = false;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly options: CaptureOptions<P>) {
    this.scheduler = options.scheduler ?? browserScheduler;
    this.manager = options.manager ?? new TransportDecoderManager();
    this.smartCapture = options.smartCapture ?? smartCaptureState;
    this.live = new LiveStatistics(this.scheduler.now());
    this.connection = new ConnectionMonitor(this.scheduler, {
      onStatus: () => this.afterStatusChange(),
      onHealth: () => this.notify(),
    });
    const relevant = (m: TransportMessage) => isSmartCaptureRelevant(m, this.smartCapture);
    this.views = new FilteredViews(this.store, this.scheduler, () => this.notify(), relevant);
    this.search = new SearchController(
      this.store,
      this.scheduler,
      () => {
        const inp = this.options.inputs();
        return {
          filter: inp.filter,
          messageOnlySource: inp.messageOnlySource,
          paletteActive: inp.commandMode,
          smartCaptureActive: smartCaptureActiveFor(inp),
        };
      },
      () => this.notify(),
      relevant,
    );
    this.ecu = new EcuCounter(this.store, this.scheduler, () => this.notify());
    this.redecode = new RedecodeController({
      store: this.store,
      manager: this.manager,
      scheduler: this.scheduler,
      smartCapture: this.smartCapture,
      overlay: options.overlay,
      replaceMessages: (list, keep) => this.replaceMessages(list, keep),
    });
    this.intake = new Intake<P>({
      store: this.store,
      live: this.live,
      manager: this.manager,
      smartCapture: this.smartCapture,
      views: this.views,
      search: this.search,
      ecu: this.ecu,
      scheduler: this.scheduler,
      inputs: options.inputs,
      parseQualityTestFrame: options.parseQualityTestFrame,
      onQualityPackets: options.onQualityPackets,
      notify: () => this.notify(),
      notifyRows: () => this.notifyRows(),
      afterDataChange: () => this.afterDataChange(),
    });
    this.queue = new FrameQueue(this.scheduler, (items) => this.intake.processBatch(items));
  }

  // -------------------------------------------------------------------------
  // Redraw notifications

  /** Listens for changes of the store, counters or status (at most one call per task). */
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** A number that changes whenever something a view reads has changed. */
  getVersion = (): number => this.version;

  /**
   * Like `getVersion`, but left alone by rows appended behind rows the store
   * already held (see `notifyRows`): it follows what a view shows besides
   * the tables' rows and counts, so a live capture does not redraw all of it
   * with every batch.
   */
  getStateVersion = (): number => this.stateVersion;

  private notify(): void {
    this.stateVersion++;
    this.notifyRows();
  }

  /**
   * Frames or messages were appended behind stored ones, and nothing else
   * changed: only what the tables draw (their rows and counts).
   */
  private notifyRows(): void {
    this.version++;
    if (this.notifyScheduled) return;
    this.notifyScheduled = true;
    queueMicrotask(() => {
      this.notifyScheduled = false;
      for (const l of [...this.listeners]) l();
    });
  }

  // -------------------------------------------------------------------------
  // Mount and unmount

  /** Subscribes to the frame and status events, starts the statistics tick and asks for the status. */
  mount(): void {
    if (!this.disposed) return;
    this.disposed = false;
    this.unmounted = false;
    const handlers: Record<string, (payload: unknown) => void> = {
      [CAPTURE_EVENTS.frameBatch]: (payload) => {
        if (!this.endingLive) timedIntake("batch", () => this.queue.onFrameBatch(payload));
        else releasePackedPayload(payload);
      },
      [CAPTURE_EVENTS.frame]: (payload) => {
        if (this.endingLive || typeof payload !== "object" || payload === null) return;
        this.queue.enqueueFrames([payload as CanFrame]);
      },
      [CAPTURE_EVENTS.connectionStatus]: (payload) => {
        if (typeof payload !== "object" || payload === null) return;
        const status = payload as ConnectionStatus;
        if (this.endingLive) {
          // Still the ended source's own reports, until the inactive one.
          if (status.active) return;
          this.endingLive = false;
        }
        this.onConnectionStatus(status);
      },
      ...this.options.extraEvents,
    };
    for (const [name, handler] of Object.entries(handlers)) {
      listenEvent(name, (event) => {
        if (!this.disposed) handler(event.payload);
      }).then(
        (unlisten) => {
          if (this.disposed) unlisten();
          else this.unlisteners.push(unlisten);
        },
        (err) => console.error(`Failed to listen for ${name}:`, err),
      );
    }
    this.live.startPeriod(this.scheduler.now());
    this.tickTimer = this.scheduler.setInterval(() => this.tick(), LIVE_TICK_MS);
    this.ecu.attachWorker((this.options.createWorker ?? createEcuCountWorker)());
    const chunkWorker = (this.options.createChunkWorker ?? createChunkWorker)();
    this.chunkSupply = chunkWorker === null ? null : new ChunkSupply(chunkWorker);
    this.store.frames.chunkSource = this.chunkSupply;
    this.connection.start();
  }

  /** Ends subscriptions, timers, runs and the worker; later deliveries are dropped. */
  unmount(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.unmounted = true;
    this.queue.clear();
    for (const u of this.unlisteners) u();
    this.unlisteners = [];
    if (this.tickTimer !== null) this.scheduler.clearInterval(this.tickTimer);
    this.tickTimer = null;
    this.connection.stop();
    this.views.cancel();
    this.search.dispose();
    this.ecu.dispose();
    this.redecode.cancel();
    this.chunkSupply?.dispose();
    this.chunkSupply = null;
    this.store.frames.chunkSource = null;
  }

  // -------------------------------------------------------------------------
  // Live statistics

  /** The 1,000 ms statistics tick: frame rate, busload and the K-Line flush. */
  tick(): void {
    const now = this.scheduler.now();
    if (this.live.tick(now)) this.notify();
    const klineTime = this.live.klineDeviceTimeAt(now);
    if (klineTime !== undefined) this.intake.flushKlineTimeouts(klineTime);
    this.afterDataChange();
  }

  // -------------------------------------------------------------------------
  // Status

  /** The status record (the native one plus the polled bus health). */
  get status(): StatusRecord {
    return this.connection.status;
  }

  /** Whether a connection was ever made since start. */
  get hasConnected(): boolean {
    return this.connection.hasConnected;
  }

  /** Grows with every status record taken (events and the connect flows' own). */
  get statusSerial(): number {
    return this.connection.statusSerial;
  }

  /** The mDNS logger of the live TCP connection, or null. */
  get connectedService(): ConnectedService | null {
    return this.connection.connectedService;
  }

  /**
   * Called before the native stop when a file is to replace a live capture.
   * The stop is answered directly, while frames the source sent before it may
   * still be on their way in the event stream; the native side sends an
   * inactive status behind them. Until that status arrives, frame events and
   * the source's active statuses are dropped, so none lands in the loaded file.
   * Frames already received but still waiting for their drain are stored
   * now, in the live capture.
   */
  beginLiveEnd(): void {
    this.endingLive = true;
    this.queue.drain();
  }

  /** The stop failed: the source runs on and its frames are taken again. */
  cancelLiveEnd(): void {
    this.endingLive = false;
  }

  /** A `connection-status` event: replaces the record, keeping the bus health for the same host and type. */
  onConnectionStatus(payload: ConnectionStatus): void {
    this.connection.onConnectionStatus(payload);
  }

  /** The mDNS logger the TCP connection was made to (none for a typed host). */
  setConnectedService(service: ConnectedService | null): void {
    this.connection.setConnectedService(service);
    this.updateBusloadReference();
    this.notify();
  }

  /** The connection panel's SocketCAN bit rate, pass-thru baud rate and protocol. */
  setBusloadInputs(inputs: BusloadInputs): void {
    if (this.connection.setBusloadInputs(inputs)) this.updateBusloadReference();
  }

  private afterStatusChange(): void {
    this.updateBusloadReference();
    this.notify();
    this.afterDataChange();
  }

  private updateBusloadReference(): void {
    this.live.setReference(this.connection.busloadReference(), this.connection.busloadDataPhaseScale());
    if (!this.status.active && this.live.sourceInactive()) this.notify();
  }

  // -------------------------------------------------------------------------
  // Derived state

  /**
   * Re-evaluates what depends on the root view's inputs: the decoder's
   * protocol (set at once when `isotpAddressing` changed), the filtered views,
   * the search, the ECU list schedule and the re-decoding rule. The root view
   * calls it whenever the filter, the search inputs, the source or the
   * connection changes; calls with nothing changed cost a few comparisons.
   */
  refresh(): void {
    const inp = this.options.inputs();
    this.intake.syncAddressing(inp.filter);
    this.views.evaluate(inp.filter, smartCaptureActiveFor(inp));
    this.search.refresh();
    this.afterDataChange(inp);
  }

  private afterDataChange(inp: CaptureInputs = this.options.inputs()): void {
    if (this.unmounted) return;
    this.ecu.evaluate({
      frameRate: this.live.frameRate,
      sourceFileLoaded: inp.sourceFileLoaded,
      connected: this.status.connected,
    });
    this.redecode.evaluate({
      showIsoTp: inp.filter.showIsoTp,
      isotpAddressing: inp.filter.isotpAddressing,
      sourceFileLoaded: inp.sourceFileLoaded,
      connected: this.status.connected,
      frameRate: this.live.frameRate,
    });
  }

  // -------------------------------------------------------------------------
  // Replacing and clearing

  /**
   * The one door for a loaded log: its frames or its messages replace the
   * capture. The decoder and the plug-ins' conversations start afresh, the
   * ECU counts are recounted from the new content, and the frame counters
   * follow the loaded frames (the next tick shows 0 fps). Frames are adopted
   * without copying. Messages bring the Smart Capture state they confirm.
   */
  replaceCapture(content: CaptureContent): void {
    this.manager.reset();
    clearPluginConversations();
    if (content.kind === "frames") {
      this.live.syncToLoaded(content.columns.length);
      this.replaceFrames(content.columns);
      this.replaceMessages([]);
    } else {
      this.live.reset();
      this.replaceFrames([]);
      rebuildSmartCapture(content.messages, this.smartCapture);
      this.replaceMessages(content.messages);
    }
  }

  /**
   * Replaces the frame list (`replaceCapture`, `clearCapture`). Takes a list of
   * frame records, or a reader's `FrameColumns`, which the store adopts
   * without copying.
   */
  replaceFrames(frames: readonly CanFrame[] | FrameColumns): void {
    const store = this.store;
    let list: FrameList;
    if (Array.isArray(frames)) {
      list = new FrameList();
      for (const f of frames as readonly CanFrame[]) list.push(f);
    } else {
      list = FrameList.fromColumns(frames as FrameColumns);
    }
    list.chunkSource = this.chunkSupply;
    store.frames = list;
    this.ecu.resetCounts();
    this.views.forgetFrames();
    this.search.forget();
    store.storedFrameCount = list.length;
    store.framesRevision++;
    this.ecu.ecuRecountRevision++;
    this.notify();
    this.refresh();
  }

  /** Replaces the message list; ECU counts stay when `keepEcuCounts` is set (re-decoding). */
  replaceMessages(messages: TransportMessage[], keepEcuCounts = false): void {
    const store = this.store;
    store.messages = messages;
    if (!keepEcuCounts) this.ecu.resetCounts();
    this.ecu.counting = false;
    this.views.forgetMessages();
    this.search.forget();
    store.storedMessageCount = messages.length;
    store.messagesRevision++;
    if (!keepEcuCounts) this.ecu.ecuRecountRevision++;
    this.notify();
    this.refresh();
  }

  /** Empties the capture; the connection, its status and the busload reference stay. */
  clearCapture(): void {
    this.options.onClearCapture?.();
    this.queue.clear();
    this.redecode.cancel();
    this.replaceFrames([]);
    this.replaceMessages([]);
    this.manager.reset();
    this.live.reset();
    this.ecu.clear();
    clearPluginConversations();
    resetSmartCapture(this.smartCapture);
    this.search.forget();
    this.notify();
  }
}
