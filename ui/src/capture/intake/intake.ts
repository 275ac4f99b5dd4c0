// The intake of live frames: one batch (runs of frame records and packed
// batches) is counted for the live statistics, stored as far as the recording
// filter lets it, tallied for the ECU list, checked for quality-test packets,
// fed to the transport decoder, and its frames and messages are appended to
// the filtered views and searched. The K-Line timeout flush stores the
// messages whose gap expired while the bus was silent.
//
// This is the hot path of a live capture: the tallies use preallocated
// tables, and rows are read back from the store's columns chunk by chunk.

import {
  ECU_STANDARD_IDS,
  FrameRows,
  calibrationConfirmationCount,
  frameDataLength,
  idFilterMatcher,
  isSmartCaptureRelevant,
  prepareFilter,
  recordSmartCaptureMessage,
  buildSearchPattern,
  payloadContainsRange,
  type CanFrame,
  type FilterState,
  type IdFilterMatcher,
  type SearchPattern,
  type SmartCaptureState,
  type TransportDecoderManager,
  type TransportMessage,
} from "../../engine";
import { FRAME_BRS, FRAME_ESI, FRAME_EXTENDED, FRAME_FD, FRAME_KLINE } from "../../logs";
import { busBits, frameBusBits } from "../../connection";
import type { PackedFrames } from "../../host";
import type { LiveStatistics } from "../counters";
import type { EcuCounter } from "../ecuCount";
import type { FilteredViews } from "../filterViews";
import {
  FRAME_CHUNK,
  FRAME_CHUNK_MASK,
  MATCH_FRAME,
  MATCH_ISOTP,
  SearchMatchList,
  type FrameStore,
} from "../frameStore";
import type { Scheduler } from "../scheduler";
import { searchesFrames, searchesMessages, type SearchController } from "../search";
import { qualityTestTargetId, smartCaptureActiveFor, type CaptureInputs } from "./inputs";

/** What the intake works on and whom it tells; the capture core hands over its parts. */
export interface IntakeParts<P> {
  store: FrameStore;
  live: LiveStatistics;
  manager: TransportDecoderManager;
  smartCapture: SmartCaptureState;
  views: FilteredViews;
  search: SearchController;
  ecu: EcuCounter;
  scheduler: Scheduler;
  inputs: () => CaptureInputs;
  /** Quality-test frame reader (CA FE frames of the target id). */
  parseQualityTestFrame?: (frame: CanFrame) => P | undefined;
  /** Packets of one batch, to append to the quality-test list. */
  onQualityPackets?: (packets: P[]) => void;
  /** Something a view reads besides the tables' rows changed. */
  notify: () => void;
  /** Only rows were appended behind stored ones. */
  notifyRows: () => void;
  /** Re-evaluates the derived work (ECU list schedule, re-decoding) after new data. */
  afterDataChange: () => void;
}

function isRecordRun(item: readonly CanFrame[] | PackedFrames): item is readonly CanFrame[] {
  return Array.isArray(item);
}

/** Every flag bit a stored row may carry. */
const FRAME_FLAG_BITS = FRAME_EXTENDED | FRAME_FD | FRAME_BRS | FRAME_ESI | FRAME_KLINE;

/**
 * Identifiers below this are tallied per batch in an array (every 11-bit
 * identifier), the split the ECU counts make too.
 */
const SMALL_IDS = ECU_STANDARD_IDS;

/**
 * Other identifiers are tallied per batch in a hash table of 2^LARGE_ID_BITS
 * slots (open addressing); it is moved to the ECU counts whenever it holds
 * LARGE_ID_LIMIT identifiers, and after the batch, in the order they came.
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

export class Intake<P = unknown> {
  private readonly store: FrameStore;
  private readonly live: LiveStatistics;
  private readonly manager: TransportDecoderManager;
  private readonly smartCapture: SmartCaptureState;
  private readonly views: FilteredViews;
  private readonly search: SearchController;
  private readonly ecu: EcuCounter;
  private readonly scheduler: Scheduler;
  private lastAddressing: string | null = null;
  private readonly collected = new SearchMatchList(256);
  /** The rows handed to the transport decoder, pointed at each chunk in turn. */
  private readonly rows = new FrameRows();
  private readonly smallIdCounts = new Uint32Array(SMALL_IDS);
  /**
   * The 11-bit identifiers of the batch in the order they first came. Typed
   * arrays with a count rather than lists: a list emptied after every batch
   * is grown afresh by the next one, garbage in proportion to the frames.
   */
  private readonly touchedSmallIds = new Uint16Array(SMALL_IDS);
  private readonly largeIdKeys = new Uint32Array(1 << LARGE_ID_BITS);
  /** 0: the slot is free. */
  private readonly largeIdCounts = new Uint32Array(1 << LARGE_ID_BITS);
  /** Used slots in the order their identifiers first came. */
  private readonly largeIdSlots = new Uint16Array(LARGE_ID_LIMIT);
  private largeSlotCount = 0;

  constructor(private readonly parts: IntakeParts<P>) {
    this.store = parts.store;
    this.live = parts.live;
    this.manager = parts.manager;
    this.smartCapture = parts.smartCapture;
    this.views = parts.views;
    this.search = parts.search;
    this.ecu = parts.ecu;
    this.scheduler = parts.scheduler;
    this.rows.klineFlags = FRAME_KLINE;
  }

  /** Sets the decoder's protocol when the filter's `isotpAddressing` changed. */
  syncAddressing(filter: FilterState): void {
    if (this.lastAddressing !== filter.isotpAddressing) {
      this.manager.setAddressingMode(filter.isotpAddressing);
      this.lastAddressing = filter.isotpAddressing;
    }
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
    const inp = this.parts.inputs();
    const recordingFilter = inp.recordingIdFilter.trim() === "" ? null : idFilterMatcher(inp.recordingIdFilter);
    const target = qualityTestTargetId(inp.qualityTestEnabled, inp.qualityTestTarget);
    const filter = inp.filter;
    const pattern = this.searchPattern(inp);
    const messageOnly = inp.messageOnlySource;
    const smartActive = smartCaptureActiveFor(inp);
    const fullRefilter = smartActive && (filter.isotpAddressing === "ccp" || filter.isotpAddressing === "xcp");
    const confirmedBefore = fullRefilter ? calibrationConfirmationCount(this.smartCapture) : 0;
    this.syncAddressing(filter);
    this.views.evaluate(filter, smartActive);

    const c = this.live.counters;
    const store = this.store;
    const list = store.frames;
    const counts = this.ecu.ecuCounts;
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
    let touchedCount = 0;

    for (let i = 0; i < items.length; i++) {
      const item = items[i];
      if (isRecordRun(item)) this.storeRecords(item, recordingFilter);
      else this.storePacked(item, recordingFilter);
    }
    const end = list.length;

    const parseQualityTestFrame = this.parts.parseQualityTestFrame;
    // Chunk by chunk, so that each row reads its columns directly. First the
    // tallies and the quality test, then the transport decoder: neither reads
    // what the other writes.
    for (let r = base; r < end;) {
      const chunk = list.chunkOf(r);
      const chunkBase = r - (r & FRAME_CHUNK_MASK);
      const stop = Math.min(end, chunkBase + FRAME_CHUNK);
      const { ids, timestamps, flags, offsets, bytes } = chunk;
      for (let k = r - chunkBase; r < stop; r++, k++) {
        const id = ids[k];
        if ((flags[k] & FRAME_KLINE) !== 0) {
          c.lastKlineDeviceTimeUs = timestamps[k];
          c.lastKlineArrivalMs = klineArrival ??= this.scheduler.now();
          continue;
        }
        if (id < SMALL_IDS) {
          // 11-bit identifiers are tallied in an array and moved to the ECU counts after the batch.
          if (small[id]++ === 0) touched[touchedCount++] = id;
        } else {
          let h = Math.imul(id, 0x9e3779b1) >>> (32 - LARGE_ID_BITS);
          while (largeCounts[h] !== 0 && largeKeys[h] !== id) h = (h + 1) & ((1 << LARGE_ID_BITS) - 1);
          if (largeCounts[h]++ === 0) {
            largeKeys[h] = id;
            largeSlots[this.largeSlotCount++] = h;
            if (this.largeSlotCount >= LARGE_ID_LIMIT && this.moveLargeIdTally()) newEcu = true;
          }
        }
        if (id === target && parseQualityTestFrame) {
          const start = offsets.at(k);
          if (offsets.at(k + 1) - start >= 8 && bytes[start] === 0xca && bytes[start + 1] === 0xfe) {
            const packet = parseQualityTestFrame(list.get(r));
            if (packet !== undefined) (packets ??= []).push(packet);
          }
        }
      }
    }
    const run = this.rows;
    for (let r = base; r < end;) {
      const chunk = list.chunkOf(r);
      const chunkBase = r - (r & FRAME_CHUNK_MASK);
      const stop = Math.min(end, chunkBase + FRAME_CHUNK);
      run.setColumns(chunk);
      // Row k of the chunk is stored row chunkBase + k.
      run.frameIndexBase = firstIndex + chunkBase - base;
      run.from = r - chunkBase;
      run.to = stop - chunkBase;
      r = stop;
      if (klineMode) {
        const timestamps = chunk.timestamps;
        for (let k = run.from; k < run.to; k++) {
          const expired = manager.flushExpired(timestamps[k]);
          for (let e = 0; e < expired.length; e++) {
            recordSmartCaptureMessage(expired[e], sc);
            batchMessages.push(expired[e]);
          }
          const m = manager.processRow(run, k);
          if (m !== undefined) {
            recordSmartCaptureMessage(m, sc);
            batchMessages.push(m);
          }
        }
        continue;
      }
      // K-Line run go to no other decoder. Each message is recorded before the next row is read.
      for (let m = manager.processRows(run); m !== undefined; m = manager.processRows(run)) {
        recordSmartCaptureMessage(m, sc);
        batchMessages.push(m);
      }
    }
    c.nextFrameIndex = firstIndex + (end - base);

    // The counts take the larger identifiers first, then the 11-bit ones, each in the order they came.
    if (this.moveLargeIdTally()) newEcu = true;
    for (let t = 0; t < touchedCount; t++) {
      const id = touched[t];
      if (this.count(id, small[id])) newEcu = true;
      small[id] = 0;
    }
    // The list's note that it is full shows up like a new identifier, once.
    if (counts.cut && !this.ecu.moreEcus) newEcu = true;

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
          const { bytes, offsets, timestamps, ids, flags } = c;
          for (let r = from; r < to; r++) {
            if (!payloadContainsRange(bytes, offsets.at(r), offsets.at(r + 1), pattern)) continue;
            const f = flags[r];
            const visible =
              (f & FRAME_KLINE) !== 0
                ? p.klinePayloadPasses(frameDataLength(list.decoderFrameAt(chunkBase + r)))
                : p.canFramePasses(ids[r], (f & FRAME_EXTENDED) !== 0, offsets.at(r + 1) - offsets.at(r));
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
    if (packets) this.parts.onQualityPackets?.(packets);
    if (changed) {
      // Rows behind stored rows change only the tables; a first row or new search matches change more.
      const rowsOnly =
        (end === base || base > 0) &&
        (store.storedMessageCount === messagesBefore || messagesBefore > 0) &&
        store.searchRevision === searchBefore;
      if (rowsOnly) this.parts.notifyRows();
      else this.parts.notify();
    }
    this.parts.afterDataChange();
  }

  /** Counts frame records and stores those the recording filter passes. */
  private storeRecords(frames: readonly CanFrame[], recordingFilter: IdFilterMatcher | null): void {
    const c = this.live.counters;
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
    const c = this.live.counters;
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

  /** Adds the hash table's counts to the ECU counts and empties it; true when one of its identifiers is new to the list. */
  private moveLargeIdTally(): boolean {
    const keys = this.largeIdKeys;
    const tally = this.largeIdCounts;
    const slots = this.largeIdSlots;
    let fresh = false;
    const used = this.largeSlotCount;
    for (let i = 0; i < used; i++) {
      const h = slots[i];
      if (this.count(keys[h], tally[h])) fresh = true;
      tally[h] = 0;
    }
    this.largeSlotCount = 0;
    return fresh;
  }

  /**
   * Adds `n` to an identifier's count; true when it is listed and the
   * published list lacks it. An identifier that found the list full is
   * counted with the unlisted ones and is never new.
   */
  private count(id: number, n: number): boolean {
    const counts = this.ecu.ecuCounts;
    return counts.add(id, n) || (counts.has(id) && !this.ecu.publishedEcuIds.has(id));
  }

  /** Counts one identifier; true when it is listed and the published list lacks it. */
  private tally(id: number): boolean {
    return this.count(id, 1);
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
    const relevant = (m: TransportMessage) => isSmartCaptureRelevant(m, this.smartCapture);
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
    const inp = this.parts.inputs();
    const pattern = this.searchPattern(inp);
    const smartActive = smartCaptureActiveFor(inp);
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
    this.parts.notify();
    this.parts.afterDataChange();
  }
}
