// The capture core of the root view: the frame queue fed by the native
// frame events and drained once per animation frame, the intake of one batch
// (`processFrameBatch`), the K-Line timeout flush, the live statistics and
// the operations that replace or clear the capture. The connection status
// (with its bus-health poll and busload reference) is a `ConnectionMonitor`
// the core follows. It owns the `FrameStore` (see frameStore.ts
// for its representation), the filtered views, the search state, the ECU list
// and the re-decoding of stored frames, and tells the view to redraw at most
// once per task.
//
// Everything runs on the interface's one thread. Values that belong to the
// root view (filter, recording filter, palette, source, quality test) are read
// through `inputs()`, a latest-value mirror, once per batch.

import {
  TransportDecoderManager,
  calibrationConfirmationCount,
  clearPluginConversations,
  frameDataLength,
  idFilterMatcher,
  isSmartCaptureRelevant,
  isSmartCaptureActive,
  prepareFilter,
  recordSmartCaptureMessage,
  resetSmartCapture,
  smartCaptureState,
  buildSearchPattern,
  payloadContainsRange,
  type CanFrame,
  type FilterState,
  type IdFilterMatcher,
  type SearchPattern,
  type SmartCaptureState,
  type TransportMessage,
} from "../engine";
import { FRAME_BRS, FRAME_ESI, FRAME_EXTENDED, FRAME_FD, FRAME_KLINE, type FrameColumns } from "../logs";
import {
  ConnectionMonitor,
  busBits,
  busloadPercent,
  frameBusBits,
  type BusloadInputs,
  type ConnectedService,
  type StatusRecord,
} from "../connection";
import {
  CAPTURE_EVENTS,
  DecodeArena,
  decodePackedFrames,
  isPackedPayload,
  listenEvent,
  releasePackedPayload,
  type ConnectionStatus,
  type PackedFrames,
  type UnlistenFn,
} from "../host";
import { ChunkSupply, createChunkWorker, type ChunkWorkerLike } from "./chunkSupply";
import { EcuCounter, createEcuCountWorker, type EcuWorkerLike } from "./ecuCount";
import { FilteredViews } from "./filterViews";
import {
  FRAME_CHUNK,
  FRAME_CHUNK_MASK,
  FrameList,
  FrameStore,
  MATCH_FRAME,
  MATCH_ISOTP,
  SearchMatchList,
} from "./frameStore";
import { RedecodeController, type LoadingOverlay } from "./redecode";
import { browserScheduler, type Scheduler } from "./scheduler";
import { timedIntake } from "./intakeTimes";
import { SearchController, searchesFrames, searchesMessages } from "./search";

export const LIVE_TICK_MS = 1_000;

/**
 * Longest wait for an animation frame before queued frames are drained from a
 * timer instead. A page gets no animation frames while its window is hidden,
 * and some renderers hand them out only when something else repaints; the
 * queue must not wait for either.
 */
export const DRAIN_FALLBACK_MS = 100;

export interface LiveCounters {
  /** Every frame that reached the intake, counted before the recording filter. */
  totalFrames: number;
  totalFramesAtLastTick: number;
  /** Estimated bus bits of every frame that reached the intake. */
  busBits: number;
  busBitsAtLastTick: number;
  /** Frame index of the next stored frame. */
  nextFrameIndex: number;
  lastKlineDeviceTimeUs: number | undefined;
  lastKlineArrivalMs: number | undefined;
  /** Nominal bit rate for the busload; 0 = unknown. */
  busloadReferenceBps: number;
  /** Nominal ÷ data-phase rate for bit-rate-switching CAN FD frames. */
  dataPhaseScale: number;
  lastTickMs: number;
}

/** Root-view values the intake reads once per batch. */
export interface CaptureInputs {
  /** Recording-ID filter text of the connection panel. */
  recordingIdFilter: string;
  filter: FilterState;
  /** The developer palette owns the search field. */
  commandMode: boolean;
  /** The loaded source holds transport messages only (pcapng capture, Vorlix log). */
  messageOnlySource: boolean;
  /** A file is loaded (a source path is set). */
  sourceFileLoaded: boolean;
  qualityTestEnabled: boolean;
  /** Quality-test target identifier as typed ("7E0"). */
  qualityTestTarget: string;
}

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
 * The quality-test target as a number: hexadecimal, leading blanks and "0x"
 * allowed, reading stops at the first other character; NaN when capture is
 * off or no digit is found.
 */
export function qualityTestTargetId(enabled: boolean, text: string): number {
  if (!enabled) return NaN;
  return parseInt(text, 16);
}

/** What waits for the drain: a run of frame records or a packed batch. */
type QueuedFrames = CanFrame[] | PackedFrames;

function isRecordRun(item: readonly CanFrame[] | PackedFrames): item is readonly CanFrame[] {
  return Array.isArray(item);
}

/** Every flag bit a stored row may carry. */
const FRAME_FLAG_BITS = FRAME_EXTENDED | FRAME_FD | FRAME_BRS | FRAME_ESI | FRAME_KLINE;

/** Identifiers below this are tallied per batch in an array (every 11-bit identifier). */
const SMALL_IDS = 0x800;

/**
 * Other identifiers are tallied per batch in a hash table of 2^LARGE_ID_BITS
 * slots (open addressing), cheaper per frame than the map; it is moved to the
 * map whenever it holds LARGE_ID_LIMIT identifiers, and after the batch.
 */
const LARGE_ID_BITS = 12;
const LARGE_ID_LIMIT = 1 << (LARGE_ID_BITS - 1);

/** A record the intake can store: an object with a numeric time and identifier and a data list. */
function isFrameRecord(f: unknown): f is CanFrame {
  if (typeof f !== "object" || f === null) return false;
  const r = f as CanFrame;
  return (
    Array.isArray(r.data) &&
    r.id >= 0 &&
    r.id <= 0xffffffff &&
    r.timestamp_us === r.timestamp_us &&
    typeof r.timestamp_us === "number"
  );
}

const patternCache = { text: "", mode: "", pattern: undefined as SearchPattern | undefined };

function patternFor(text: string, mode: "hex" | "ascii"): SearchPattern | undefined {
  if (patternCache.text !== text || patternCache.mode !== mode) {
    patternCache.text = text;
    patternCache.mode = mode;
    patternCache.pattern = buildSearchPattern(text, mode);
  }
  return patternCache.pattern;
}

export class CaptureCore<P = unknown> {
  readonly store = new FrameStore();
  readonly counters: LiveCounters;
  readonly manager: TransportDecoderManager;
  readonly scheduler: Scheduler;
  readonly smartCapture: SmartCaptureState;
  readonly views: FilteredViews;
  readonly search: SearchController;
  readonly ecu: EcuCounter;
  readonly redecode: RedecodeController;
  readonly connection: ConnectionMonitor;

  frameRate = 0;
  /** Percent 0-100, or null when unknown. */
  busload: number | null = null;

  /** Batches waiting for the drain: runs of frame records and packed batches, in arrival order. */
  private frameQueue: QueuedFrames[] = [];
  private queuedFrames = 0;
  /** Where packed batches are decoded; free again once the queue is drained. */
  private readonly packedArena = new DecodeArena();
  /** Payloads of the queued packed batches: their room is given back once they are stored. */
  private heldPayloads: object[] = [];
  /** Memory for the store's next chunk while mounted (where the host has workers). */
  private chunkSupply: ChunkSupply | null = null;
  private pendingDrain: number | null = null;
  private pendingDrainTimer: number | null = null;
  /** Event deliveries are dropped: not mounted, or unmounted. */
  private disposed = true;
  /** Unmounted: derived work (ECU schedule, re-decoding) is no longer started. */
  private unmounted = false;
  /** Set while a live source is being ended; see `beginLiveEnd`. */
  private endingLive = false;
  private unlisteners: UnlistenFn[] = [];
  private tickTimer: number | null = null;
  private lastAddressing: string | null = null;
  private version = 0;
  private stateVersion = 0;
  private notifyScheduled = false;
  private readonly listeners = new Set<() => void>();
  private readonly collected = new SearchMatchList(256);
  private readonly smallIdCounts = new Uint32Array(SMALL_IDS);
  private readonly touchedSmallIds: number[] = [];
  private readonly largeIdKeys = new Uint32Array(1 << LARGE_ID_BITS);
  /** 0: the slot is free. */
  private readonly largeIdCounts = new Uint32Array(1 << LARGE_ID_BITS);
  /** Used slots in the order their identifiers first came. */
  private readonly largeIdSlots: number[] = [];

  constructor(private readonly options: CaptureOptions<P>) {
    this.scheduler = options.scheduler ?? browserScheduler;
    this.manager = options.manager ?? new TransportDecoderManager();
    this.smartCapture = options.smartCapture ?? smartCaptureState;
    this.counters = {
      totalFrames: 0,
      totalFramesAtLastTick: 0,
      busBits: 0,
      busBitsAtLastTick: 0,
      nextFrameIndex: 0,
      lastKlineDeviceTimeUs: undefined,
      lastKlineArrivalMs: undefined,
      busloadReferenceBps: 0,
      dataPhaseScale: 1,
      lastTickMs: this.scheduler.now(),
    };
    this.connection = new ConnectionMonitor(this.scheduler, {
      onStatus: () => this.afterStatusChange(),
      onHealth: () => this.notify(),
    });
    const relevant = (m: TransportMessage) => isSmartCaptureRelevantIn(m, this.smartCapture);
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
          smartCaptureActive: this.smartActive(inp),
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
        if (!this.endingLive) timedIntake("batch", () => this.onFrameBatch(payload));
        else releasePackedPayload(payload);
      },
      [CAPTURE_EVENTS.frame]: (payload) => {
        if (this.endingLive || typeof payload !== "object" || payload === null) return;
        this.queueRecords([payload as CanFrame]);
        this.scheduleFrameDrain();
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
    this.counters.lastTickMs = this.scheduler.now();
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
    this.clearQueue();
    this.cancelDrain();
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
  // Queue and drain

  /**
   * A `can-frame-batch` event: a list of frame records, or the same frames
   * packed in columns. A packed batch that cannot be read is dropped whole
   * with a warning; what is stored or queued stays.
   */
  onFrameBatch(payload: unknown): void {
    if (Array.isArray(payload)) {
      this.queueRecords(payload as CanFrame[]);
    } else if (isPackedPayload(payload)) {
      const packed = decodePackedFrames(payload, this.packedArena);
      if (typeof packed === "string" || packed.count === 0) {
        if (typeof packed === "string") console.warn(`Dropped a packed frame batch: ${packed}`);
        releasePackedPayload(payload);
        return;
      }
      this.heldPayloads.push(payload);
      this.frameQueue.push(packed);
      this.queuedFrames += packed.count;
    } else {
      return;
    }
    this.scheduleFrameDrain();
  }

  /** Queues frames as a frame event does, and schedules the drain. */
  enqueueFrames(frames: readonly CanFrame[]): void {
    this.queueRecords(frames);
    this.scheduleFrameDrain();
  }

  /** Appends records to the run of records at the end of the queue. */
  private queueRecords(frames: readonly CanFrame[]): void {
    if (frames.length === 0) return;
    const last = this.frameQueue[this.frameQueue.length - 1];
    let run: CanFrame[];
    if (Array.isArray(last)) {
      run = last;
    } else {
      run = [];
      this.frameQueue.push(run);
    }
    for (let i = 0; i < frames.length; i++) run.push(frames[i]);
    this.queuedFrames += frames.length;
  }

  private clearQueue(): void {
    this.frameQueue = [];
    this.queuedFrames = 0;
    this.packedArena.reset();
    this.releaseHeld();
  }

  /** Gives back the room of the packed batches taken so far (their frames are stored or dropped). */
  private releaseHeld(): void {
    const held = this.heldPayloads;
    if (held.length === 0) return;
    this.heldPayloads = [];
    for (let i = 0; i < held.length; i++) releasePackedPayload(held[i]);
  }

  /**
   * Requests one animation frame for the drain unless one is pending, with a
   * timer that drains instead when no animation frame comes in time.
   */
  scheduleFrameDrain(): void {
    if (this.pendingDrain !== null) return;
    this.pendingDrain = this.scheduler.requestAnimationFrame(this.drainOnFrame);
    this.pendingDrainTimer = this.scheduler.setTimeout(this.drainOnTimer, DRAIN_FALLBACK_MS);
  }

  // A callback that runs has used its handle: only the other one is cancelled.
  private readonly drainOnFrame = (): void => {
    this.pendingDrain = null;
    this.drainFrameQueue();
  };

  private readonly drainOnTimer = (): void => {
    this.pendingDrainTimer = null;
    this.drainFrameQueue();
  };

  private cancelDrain(): void {
    if (this.pendingDrain !== null) this.scheduler.cancelAnimationFrame(this.pendingDrain);
    if (this.pendingDrainTimer !== null) this.scheduler.clearTimeout(this.pendingDrainTimer);
    this.pendingDrain = null;
    this.pendingDrainTimer = null;
  }

  /** Takes the whole queue (leaving an empty one) and processes it as one batch. */
  drainFrameQueue(): void {
    this.cancelDrain();
    if (this.frameQueue.length === 0) return;
    const batch = this.frameQueue;
    const held = this.heldPayloads;
    this.frameQueue = [];
    this.heldPayloads = [];
    this.queuedFrames = 0;
    try {
      timedIntake("drain", () => this.processBatch(batch));
    } finally {
      // The batches' frames are copied into the store: their bytes are read no more.
      for (let i = 0; i < held.length; i++) releasePackedPayload(held[i]);
    }
    // The taken batches are stored; the arena is free unless more were queued meanwhile.
    if (this.frameQueue.length === 0) this.packedArena.reset();
  }

  /** Frames waiting for the next drain. */
  get queuedFrameCount(): number {
    return this.queuedFrames;
  }

  // -------------------------------------------------------------------------
  // Intake

  private smartActive(inp: CaptureInputs): boolean {
    return isSmartCaptureActive(inp.filter.isotpAddressing, inp.filter.smartHints, inp.messageOnlySource);
  }

  /** The applied search pattern, none while the palette owns the field. */
  private searchPattern(inp: CaptureInputs): readonly number[] | undefined {
    if (inp.commandMode) return undefined;
    return patternFor(this.search.state.appliedQuery, this.search.state.mode)?.pattern;
  }

  /** The intake of one batch of frame records. */
  processFrameBatch(frames: readonly CanFrame[]): void {
    this.processBatch([frames]);
  }

  /** The intake of one packed batch. */
  processPackedBatch(frames: PackedFrames): void {
    this.processBatch([frames]);
  }

  /**
   * The intake of one batch, given as runs of records and packed batches.
   * Every frame is counted for the statistics; those the recording filter
   * passes are stored, and then the stored rows (read back from the store, so
   * both forms take exactly the same path) are tallied for the ECU list, fed
   * to the transport decoder and searched.
   */
  processBatch(items: ReadonlyArray<readonly CanFrame[] | PackedFrames>): void {
    let rows = 0;
    for (let i = 0; i < items.length; i++) {
      const item = items[i];
      rows += isRecordRun(item) ? item.length : item.count;
    }
    if (rows === 0) return;
    const inp = this.options.inputs();
    const recordingFilter = inp.recordingIdFilter.trim() === "" ? null : idFilterMatcher(inp.recordingIdFilter);
    const target = qualityTestTargetId(inp.qualityTestEnabled, inp.qualityTestTarget);
    const filter = inp.filter;
    const pattern = this.searchPattern(inp);
    const messageOnly = inp.messageOnlySource;
    const smartActive = this.smartActive(inp);
    const fullRefilter = smartActive && (filter.isotpAddressing === "ccp" || filter.isotpAddressing === "xcp");
    const confirmedBefore = fullRefilter ? calibrationConfirmationCount(this.smartCapture) : 0;
    this.syncAddressing(filter);
    this.views.evaluate(filter, smartActive);

    const c = this.counters;
    const store = this.store;
    const list = store.frames;
    const counts = this.ecu.ecuCounts;
    const published = this.ecu.publishedEcuIds;
    const manager = this.manager;
    const klineMode = manager.isKlineMode();
    const sc = this.smartCapture;
    const base = list.length;
    const messagesBefore = store.storedMessageCount;
    const searchBefore = store.searchRevision;
    const firstIndex = c.nextFrameIndex;
    const batchMessages: TransportMessage[] = [];
    let packets: P[] | null = null;
    let newEcu = false;
    let klineArrival: number | undefined;
    const small = this.smallIdCounts;
    const touched = this.touchedSmallIds;
    const largeKeys = this.largeIdKeys;
    const largeCounts = this.largeIdCounts;
    const largeSlots = this.largeIdSlots;

    for (let i = 0; i < items.length; i++) {
      const item = items[i];
      if (isRecordRun(item)) this.storeRecords(item, recordingFilter);
      else this.storePacked(item, recordingFilter);
    }
    const end = list.length;

    const parseQualityTestFrame = this.options.parseQualityTestFrame;
    // Chunk by chunk, so that each row reads its columns directly. First the
    // tallies and the quality test, then the transport decoder: neither reads
    // what the other writes.
    for (let r = base; r < end;) {
      const chunk = list.chunkOf(r);
      const chunkBase = r - (r & FRAME_CHUNK_MASK);
      const stop = Math.min(end, chunkBase + FRAME_CHUNK);
      const { ids, timestamps, flags, dataOffsets, bytes } = chunk;
      for (let k = r - chunkBase; r < stop; r++, k++) {
        const id = ids[k];
        if ((flags[k] & FRAME_KLINE) !== 0) {
          c.lastKlineDeviceTimeUs = timestamps[k];
          c.lastKlineArrivalMs = klineArrival ??= this.scheduler.now();
          continue;
        }
        if (id < SMALL_IDS) {
          // 11-bit identifiers are tallied in an array and moved to the map after the batch.
          if (small[id]++ === 0) touched.push(id);
        } else {
          let h = Math.imul(id, 0x9e3779b1) >>> (32 - LARGE_ID_BITS);
          while (largeCounts[h] !== 0 && largeKeys[h] !== id) h = (h + 1) & ((1 << LARGE_ID_BITS) - 1);
          if (largeCounts[h]++ === 0) {
            largeKeys[h] = id;
            largeSlots.push(h);
            if (largeSlots.length >= LARGE_ID_LIMIT && this.moveLargeIdTally()) newEcu = true;
          }
        }
        if (id === target && parseQualityTestFrame) {
          const start = dataOffsets[k];
          if (dataOffsets[k + 1] - start >= 8 && bytes[start] === 0xca && bytes[start + 1] === 0xfe) {
            const packet = parseQualityTestFrame(list.get(r));
            if (packet !== undefined) (packets ??= []).push(packet);
          }
        }
      }
    }
    for (let r = base; r < end;) {
      const chunk = list.chunkOf(r);
      const chunkBase = r - (r & FRAME_CHUNK_MASK);
      const stop = Math.min(end, chunkBase + FRAME_CHUNK);
      const { ids, timestamps, flags, dataOffsets, bytes } = chunk;
      if (klineMode) {
        for (let k = r - chunkBase; r < stop; r++, k++) {
          const timestamp = timestamps[k];
          const expired = manager.flushExpired(timestamp);
          for (let e = 0; e < expired.length; e++) {
            recordSmartCaptureMessage(expired[e], sc);
            batchMessages.push(expired[e]);
          }
          const isKline = (flags[k] & FRAME_KLINE) !== 0;
          const m = manager.processRow(
            timestamp,
            ids[k],
            isKline,
            bytes,
            dataOffsets[k],
            dataOffsets[k + 1],
            firstIndex + (r - base),
          );
          if (m !== undefined) {
            recordSmartCaptureMessage(m, sc);
            batchMessages.push(m);
          }
        }
        continue;
      }
      // K-Line rows go to no other decoder. Each message is recorded before the next row is read.
      const last = stop - chunkBase;
      for (let k = r - chunkBase; k < last;) {
        k = manager.processRows(
          timestamps,
          ids,
          flags,
          FRAME_KLINE,
          bytes,
          dataOffsets,
          k,
          last,
          firstIndex + (chunkBase + k - base),
        );
        const m = manager.rowMessage;
        if (m !== undefined) {
          recordSmartCaptureMessage(m, sc);
          batchMessages.push(m);
        }
      }
      r = stop;
    }
    c.nextFrameIndex = firstIndex + (end - base);

    // The map takes the larger identifiers first, then the 11-bit ones, each in the order they came.
    if (this.moveLargeIdTally()) newEcu = true;
    for (let t = 0; t < touched.length; t++) {
      const id = touched[t];
      counts.set(id, (counts.get(id) ?? 0) + small[id]);
      small[id] = 0;
      if (!newEcu && !published.has(id)) newEcu = true;
    }
    touched.length = 0;

    const collected = this.collected;
    collected.clear();
    let changed = false;
    if (end > base) {
      changed = true;
      store.storedFrameCount = end;
      this.views.appendFrames(filter, base, end);
      if (pattern && searchesFrames(messageOnly)) {
        const p = prepareFilter(filter);
        list.forEachChunk(base, end, (c, from, to, chunkBase) => {
          const { bytes, dataOffsets, timestamps, ids, flags } = c;
          for (let r = from; r < to; r++) {
            if (!payloadContainsRange(bytes, dataOffsets[r], dataOffsets[r + 1], pattern)) continue;
            const f = flags[r];
            const visible =
              (f & FRAME_KLINE) !== 0
                ? p.klinePayloadPasses(frameDataLength(list.decoderFrameAt(chunkBase + r)))
                : p.canFramePasses(ids[r], (f & FRAME_EXTENDED) !== 0, dataOffsets[r + 1] - dataOffsets[r]);
            collected.push(MATCH_FRAME, firstIndex + (chunkBase + r - base), timestamps[r], visible);
          }
        });
      }
    }

    let published1 = false;
    if (batchMessages.length > 0) {
      changed = true;
      for (let i = 0; i < batchMessages.length; i++) {
        const m = batchMessages[i];
        if (m.transportProtocol !== "kline") continue;
        if (this.tally(m.txId)) newEcu = true;
        if (m.rxId !== undefined && this.tally(m.rxId)) newEcu = true;
      }
      if (newEcu) {
        this.ecu.republishEcuCounts();
        published1 = true;
      }
      this.appendMessages(batchMessages, inp, pattern, smartActive, fullRefilter, confirmedBefore);
    }
    if (newEcu && !published1) this.ecu.republishEcuCounts();
    if (collected.length > 0) {
      store.searchMatches.merge(collected);
      store.searchRevision++;
      changed = true;
    }
    if (packets) this.options.onQualityPackets?.(packets);
    if (changed) {
      // Rows behind stored rows change only the tables; a first row or new search matches change more.
      const rowsOnly =
        (end === base || base > 0) &&
        (store.storedMessageCount === messagesBefore || messagesBefore > 0) &&
        store.searchRevision === searchBefore;
      if (rowsOnly) this.notifyRows();
      else this.notify();
    }
    this.afterDataChange();
  }

  /** Counts frame records and stores those the recording filter passes. */
  private storeRecords(frames: readonly CanFrame[], recordingFilter: IdFilterMatcher | null): void {
    const c = this.counters;
    const list = this.store.frames;
    for (let k = 0; k < frames.length; k++) {
      const f = frames[k];
      if (!isFrameRecord(f)) continue;
      c.totalFrames++;
      c.busBits += frameBusBits(f, c.dataPhaseScale);
      if (recordingFilter !== null && f.is_kline !== true && !recordingFilter.matches(f.id, f.extended === true))
        continue;
      list.push(f);
    }
  }

  /**
   * Counts the frames of a packed batch and copies those the recording filter
   * passes into the store: each run of kept rows is copied column by column.
   */
  private storePacked(packed: PackedFrames, recordingFilter: IdFilterMatcher | null): void {
    const c = this.counters;
    const list = this.store.frames;
    const { count, timestamps, ids, flags, lengths } = packed;
    let runStart = 0;
    let runData = 0;
    let at = 0;
    for (let i = 0; i < count; i++) {
      const n = lengths[i];
      const timestamp = timestamps[i];
      // A row without a numeric time is skipped like such a record: not counted, not stored.
      let keep = timestamp === timestamp;
      if (keep) {
        const f = flags[i] & FRAME_FLAG_BITS;
        const extended = (f & FRAME_EXTENDED) !== 0;
        c.totalFrames++;
        c.busBits += busBits(extended, n, (f & FRAME_FD) !== 0, (f & FRAME_BRS) !== 0, c.dataPhaseScale);
        keep = recordingFilter === null || (f & FRAME_KLINE) !== 0 || recordingFilter.matches(ids[i], extended);
      }
      at += n;
      if (!keep) {
        if (i > runStart) list.appendRows(packed, runStart, i, runData, FRAME_FLAG_BITS);
        runStart = i + 1;
        runData = at;
      }
    }
    if (count > runStart) list.appendRows(packed, runStart, count, runData, FRAME_FLAG_BITS);
  }

  /** Adds the hash table's counts to the ECU counts and empties it; true when one of its identifiers is not in the published list. */
  private moveLargeIdTally(): boolean {
    const counts = this.ecu.ecuCounts;
    const published = this.ecu.publishedEcuIds;
    const keys = this.largeIdKeys;
    const tally = this.largeIdCounts;
    const slots = this.largeIdSlots;
    let unpublished = false;
    for (let i = 0; i < slots.length; i++) {
      const h = slots[i];
      const id = keys[h];
      counts.set(id, (counts.get(id) ?? 0) + tally[h]);
      tally[h] = 0;
      if (!unpublished && !published.has(id)) unpublished = true;
    }
    slots.length = 0;
    return unpublished;
  }

  /** Counts one identifier; true when it is not in the published list. */
  private tally(id: number): boolean {
    const counts = this.ecu.ecuCounts;
    counts.set(id, (counts.get(id) ?? 0) + 1);
    return !this.ecu.publishedEcuIds.has(id);
  }

  /**
   * Appends messages to the store, extends the message view and collects their
   * search matches into `this.collected`. Under CCP/XCP Smart Capture a newly
   * confirmed pair can make earlier messages relevant: the message view is then
   * recomputed at once and the visibility of the earlier message matches
   * refreshed, which gives the same list as a full search.
   */
  private appendMessages(
    messages: TransportMessage[],
    inp: CaptureInputs,
    pattern: readonly number[] | undefined,
    smartActive: boolean,
    fullRefilter: boolean,
    confirmedBefore: number,
  ): void {
    const store = this.store;
    const filter = inp.filter;
    const base = store.messages.length;
    const stored = store.messages;
    for (let i = 0; i < messages.length; i++) stored.push(messages[i]);
    const end = store.messages.length;
    store.storedMessageCount = end;
    const grew = fullRefilter && calibrationConfirmationCount(this.smartCapture) !== confirmedBefore;
    this.views.appendMessages(filter, smartActive, base, end, fullRefilter, grew);
    if (!pattern || !searchesMessages(inp.messageOnlySource, filter)) return;
    const p = prepareFilter(filter);
    const relevant = (m: TransportMessage) => isSmartCaptureRelevantIn(m, this.smartCapture);
    for (let i = base; i < end; i++) {
      const m = store.messages[i];
      if (payloadContainsRange(m.data, 0, m.data.length, pattern)) {
        this.collected.push(MATCH_ISOTP, i, m.timestamp_us, p.messagePasses(m, smartActive, relevant));
      }
    }
    if (grew) {
      const matches = store.searchMatches;
      let touched = false;
      for (let j = 0; j < matches.length; j++) {
        if (matches.types[j] !== MATCH_ISOTP) continue;
        const m = store.messages[matches.indices[j]];
        const visible = p.messagePasses(m, smartActive, relevant);
        if ((matches.visible[j] === 1) !== visible) {
          matches.setVisible(j, visible);
          touched = true;
        }
      }
      if (touched) store.searchRevision++;
    }
  }

  /** Emits and stores the K-Line messages whose gap expired by the device time `deviceTimeUs`. */
  flushKlineTimeouts(deviceTimeUs: number): void {
    if (!this.manager.isKlineMode()) return;
    const expired = this.manager.flushExpired(deviceTimeUs);
    if (expired.length === 0) return;
    const inp = this.options.inputs();
    const pattern = this.searchPattern(inp);
    const smartActive = this.smartActive(inp);
    let newEcu = false;
    for (const m of expired) {
      recordSmartCaptureMessage(m, this.smartCapture);
      if (m.transportProtocol === "kline") {
        if (this.tally(m.txId)) newEcu = true;
        if (m.rxId !== undefined && this.tally(m.rxId)) newEcu = true;
      }
    }
    if (newEcu) this.ecu.republishEcuCounts();
    this.collected.clear();
    this.appendMessages([...expired], inp, pattern, smartActive, false, 0);
    if (this.collected.length > 0) {
      this.store.searchMatches.merge(this.collected);
      this.store.searchRevision++;
    }
    this.notify();
    this.afterDataChange();
  }

  /** A frame the Send Frames dialog reports as sent enters as a batch of one. */
  processSentFrame(sent: { id: number; extended: boolean; isFd: boolean; data: readonly number[] }): void {
    const last = this.store.frames.lastTimestamp() ?? 0;
    const frame: CanFrame = {
      timestamp_us: Math.max(last + 1, this.scheduler.wallNow() * 1000),
      id: sent.id,
      extended: sent.extended,
      is_fd: sent.isFd,
      dlc: sent.data.length,
      data: [...sent.data],
    };
    this.processFrameBatch([frame]);
  }

  // -------------------------------------------------------------------------
  // Live statistics

  /** The 1,000 ms statistics tick: frame rate, busload and the K-Line flush. */
  tick(): void {
    const c = this.counters;
    const now = this.scheduler.now();
    const elapsed = (now - c.lastTickMs) / 1000;
    c.lastTickMs = now;
    const frames = c.totalFrames - c.totalFramesAtLastTick;
    c.totalFramesAtLastTick = c.totalFrames;
    const bits = c.busBits - c.busBitsAtLastTick;
    c.busBitsAtLastTick = c.busBits;
    const rate = elapsed > 0 ? Math.round(frames / elapsed) : 0;
    const load = busloadPercent(bits, elapsed, c.busloadReferenceBps);
    if (rate !== this.frameRate || load !== this.busload) {
      this.frameRate = rate;
      this.busload = load;
      this.notify();
    }
    if (c.lastKlineDeviceTimeUs !== undefined && c.lastKlineArrivalMs !== undefined) {
      this.flushKlineTimeouts(c.lastKlineDeviceTimeUs + Math.max(0, now - c.lastKlineArrivalMs) * 1000);
    }
    this.afterDataChange();
  }

  /** Frame counters after a frame file was loaded: the next tick shows 0 fps. */
  syncCountersToStore(): void {
    const n = this.store.frames.length;
    this.counters.totalFrames = n;
    this.counters.totalFramesAtLastTick = n;
    this.counters.nextFrameIndex = n;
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
    this.drainFrameQueue();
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
    const c = this.counters;
    c.busloadReferenceBps = this.connection.busloadReference();
    c.dataPhaseScale = this.connection.busloadDataPhaseScale();
    if (!this.status.active) {
      if (this.busload !== null) {
        this.busload = null;
        this.notify();
      }
      c.lastKlineDeviceTimeUs = undefined;
      c.lastKlineArrivalMs = undefined;
    }
  }

  // -------------------------------------------------------------------------
  // Derived state

  private syncAddressing(filter: FilterState): void {
    if (this.lastAddressing !== filter.isotpAddressing) {
      this.manager.setAddressingMode(filter.isotpAddressing);
      this.lastAddressing = filter.isotpAddressing;
    }
  }

  /**
   * Re-evaluates what depends on the root view's inputs: the decoder's
   * protocol (set at once when `isotpAddressing` changed), the filtered views,
   * the search, the ECU list schedule and the re-decoding rule. The root view
   * calls it whenever the filter, the search inputs, the source or the
   * connection changes; calls with nothing changed cost a few comparisons.
   */
  refresh(): void {
    const inp = this.options.inputs();
    this.syncAddressing(inp.filter);
    this.views.evaluate(inp.filter, this.smartActive(inp));
    this.search.refresh();
    this.afterDataChange(inp);
  }

  private afterDataChange(inp: CaptureInputs = this.options.inputs()): void {
    if (this.unmounted) return;
    this.ecu.evaluate({
      frameRate: this.frameRate,
      sourceFileLoaded: inp.sourceFileLoaded,
      connected: this.status.connected,
    });
    this.redecode.evaluate({
      showIsoTp: inp.filter.showIsoTp,
      isotpAddressing: inp.filter.isotpAddressing,
      sourceFileLoaded: inp.sourceFileLoaded,
      connected: this.status.connected,
      frameRate: this.frameRate,
    });
  }

  // -------------------------------------------------------------------------
  // Replacing and clearing

  /**
   * Replaces the frame list (loaders, `clearCapture`). Takes a list of frame
   * records, or a reader's `FrameColumns`, which the store adopts without
   * copying.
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

  /** Frame totals, rate and busload baselines and the next frame index back to 0. */
  resetLiveCounters(): void {
    const c = this.counters;
    c.totalFrames = 0;
    c.totalFramesAtLastTick = 0;
    c.busBits = 0;
    c.busBitsAtLastTick = 0;
    c.nextFrameIndex = 0;
  }

  /** Empties the capture; the connection, its status and the busload reference stay. */
  clearCapture(): void {
    this.options.onClearCapture?.();
    this.clearQueue();
    this.cancelDrain();
    this.redecode.cancel();
    this.replaceFrames([]);
    this.replaceMessages([]);
    this.manager.reset();
    this.resetLiveCounters();
    this.ecu.clear();
    clearPluginConversations();
    resetSmartCapture(this.smartCapture);
    this.search.forget();
    this.notify();
  }
}

function isSmartCaptureRelevantIn(m: TransportMessage, state: SmartCaptureState): boolean {
  return isSmartCaptureRelevant(m, state);
}
