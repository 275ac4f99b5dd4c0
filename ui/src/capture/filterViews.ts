// The filtered frame and message views of the store: full recomputation
// (at once up to 50,000 items, else 50,000 per animation frame, a newer run
// cancelling an older one), and the incremental extension the live intake
// runs after every batch.
//
// Views are index arrays; `filterFrames` and `filterMessages` return the
// store indices that pass, and the store wraps them in its view objects.

import {
  frameDataLength,
  isFrameFilterNeutral,
  isSmartCaptureRelevant,
  prepareFilter,
  type CanFrame,
  type FilterState,
  type PreparedFilter,
  type TransportMessage,
} from "../engine";
import { FRAME_EXTENDED, FRAME_KLINE } from "../logs";
import { FilteredFrameView, FilteredMessageView, IndexList, type FrameList, type FrameStore } from "./frameStore";
import { SliceRun, type Scheduler } from "./scheduler";

/** Item count above which a full recompute runs in slices; also the slice size. */
export const FILTER_SLICE = 50_000;

export type RelevanceTest = (msg: TransportMessage) => boolean;

/** Whether stored frame i passes a prepared filter (K-Line frames by payload length only). */
export function frameRowPasses(frames: FrameList, i: number, p: PreparedFilter): boolean {
  const flags = frames.flagsAt(i);
  if ((flags & FRAME_KLINE) !== 0) return p.klinePayloadPasses(frameDataLength(frames.decoderFrameAt(i)));
  return p.canFramePasses(frames.idAt(i), (flags & FRAME_EXTENDED) !== 0, frames.dlcAt(i));
}

/** Store indices in [from, to) of the frames that pass, appended to `into`. */
export function filterFrames(
  frames: FrameList,
  filter: FilterState,
  into: IndexList = new IndexList(),
  from = 0,
  to = frames.length,
): IndexList {
  scanFrames(frames, filter, from, to, into);
  return into;
}

/** How many stored frames in [from, to) pass the filter: the length `filterFrames` would give, with no list made. */
export function countFramesPassing(frames: FrameList, filter: FilterState, from = 0, to = frames.length): number {
  return scanFrames(frames, filter, from, to, null);
}

/** The frames in [from, to) that pass, on the columns: counted, and appended to `into` when given. */
function scanFrames(frames: FrameList, filter: FilterState, from: number, to: number, into: IndexList | null): number {
  const p = prepareFilter(filter);
  let n = 0;
  frames.forEachChunk(from, to, (c, start, end, base) => {
    const { flags, ids, offsets } = c;
    for (let r = start; r < end; r++) {
      const f = flags[r];
      const pass =
        (f & FRAME_KLINE) !== 0
          ? p.klinePayloadPasses(frameDataLength(frames.decoderFrameAt(base + r)))
          : p.canFramePasses(ids[r], (f & FRAME_EXTENDED) !== 0, offsets.at(r + 1) - offsets.at(r));
      if (pass) {
        n++;
        into?.push(base + r);
      }
    }
  });
  return n;
}

/**
 * The first `length` frames of a frame list as they stand (the list only ever
 * grows; replacing the capture makes a new one): a frame object made only
 * when one is asked for, and the number that pass a filter counted on the
 * columns. What an export's snapshot holds of the frames.
 */
export function frameListSnapshot(
  frames: FrameList,
  length = frames.length,
): { readonly length: number; get(index: number): CanFrame; countPassing(filter: FilterState): number } {
  return {
    length,
    get: (i) => frames.get(i),
    countPassing: (filter) => countFramesPassing(frames, filter, 0, length),
  };
}

/** Store indices in [from, to) of the messages that pass, appended to `into`. */
export function filterMessages(
  messages: readonly TransportMessage[],
  filter: FilterState,
  smartCaptureActive: boolean,
  relevant: RelevanceTest = isSmartCaptureRelevant,
  into: IndexList = new IndexList(256),
  from = 0,
  to = messages.length,
): IndexList {
  const p = prepareFilter(filter);
  for (let i = from; i < to; i++) if (p.messagePasses(messages[i], smartCaptureActive, relevant)) into.push(i);
  return into;
}

/**
 * `filterFrames` in slices of `sliceSize`, yielding between slices. Each slice
 * reads the live frame list, so frames appended meanwhile are included.
 */
export function* filterFramesSliced(
  frames: () => FrameList,
  filter: FilterState,
  into: IndexList,
  sliceSize = FILTER_SLICE,
): Generator<void, void> {
  let i = 0;
  for (;;) {
    const list = frames();
    const end = Math.min(list.length, i + sliceSize);
    filterFrames(list, filter, into, i, end);
    i = end;
    if (i >= frames().length) return;
    yield;
  }
}

/** `filterMessages` in slices, over the live message list. */
export function* filterMessagesSliced(
  messages: () => readonly TransportMessage[],
  filter: FilterState,
  smartCaptureActive: boolean,
  relevant: RelevanceTest,
  into: IndexList,
  sliceSize = FILTER_SLICE,
): Generator<void, void> {
  let i = 0;
  for (;;) {
    const list = messages();
    const end = Math.min(list.length, i + sliceSize);
    filterMessages(list, filter, smartCaptureActive, relevant, into, i, end);
    i = end;
    if (i >= messages().length) return;
    yield;
  }
}

interface FrameViewKey {
  revision: number;
  edit: number;
}

interface MessageViewKey extends FrameViewKey {
  smart: boolean;
}

/** Keeps the store's two filtered views current. */
export class FilteredViews {
  private frameKey: FrameViewKey | null = null;
  private messageKey: MessageViewKey | null = null;
  private frameRun: { run: SliceRun; key: FrameViewKey } | null = null;
  private messageRun: { run: SliceRun; key: MessageViewKey } | null = null;

  constructor(
    private readonly store: FrameStore,
    private readonly scheduler: Scheduler,
    /** A view was delivered (redraw). */
    private readonly onDeliver: () => void,
    private readonly relevant: RelevanceTest = isSmartCaptureRelevant,
    private readonly sliceSize = FILTER_SLICE,
  ) {}

  /** Whether a full recompute of either view is pending. */
  get busy(): boolean {
    return this.frameRun !== null || this.messageRun !== null;
  }

  /** Recomputes each view whose revision or filter edit (or Smart Capture activity) changed. */
  evaluate(filter: FilterState, smartCaptureActive: boolean): void {
    this.evaluateFrames(filter);
    this.evaluateMessages(filter, smartCaptureActive);
  }

  evaluateFrames(filter: FilterState): void {
    const revision = this.store.framesRevision;
    if (isFrameKey(this.frameKey, revision, filter.edit)) return;
    if (this.frameRun && isFrameKey(this.frameRun.key, revision, filter.edit)) return;
    const key: FrameViewKey = { revision, edit: filter.edit };
    this.frameRun?.run.cancel();
    this.frameRun = null;
    if (isFrameFilterNeutral(filter)) {
      this.deliverFrames(null, key);
      return;
    }
    const store = this.store;
    if (store.frames.length <= this.sliceSize) {
      this.deliverFrames(filterFrames(store.frames, filter), key);
      return;
    }
    const into = new IndexList();
    const entry = { key, run: null as unknown as SliceRun };
    const work = (function* (self: FilteredViews) {
      yield* filterFramesSliced(() => store.frames, filter, into, self.sliceSize);
      if (self.frameRun === entry) {
        self.frameRun = null;
        self.deliverFrames(into, key);
      }
    })(this);
    entry.run = new SliceRun(this.scheduler, work);
    this.frameRun = entry;
    entry.run.start();
  }

  evaluateMessages(filter: FilterState, smartCaptureActive: boolean): void {
    const revision = this.store.messagesRevision;
    if (isMessageKey(this.messageKey, revision, filter.edit, smartCaptureActive)) return;
    if (this.messageRun && isMessageKey(this.messageRun.key, revision, filter.edit, smartCaptureActive)) return;
    const key: MessageViewKey = { revision, edit: filter.edit, smart: smartCaptureActive };
    this.messageRun?.run.cancel();
    this.messageRun = null;
    const store = this.store;
    if (store.messages.length <= this.sliceSize) {
      this.deliverMessages(filterMessages(store.messages, filter, smartCaptureActive, this.relevant), key);
      return;
    }
    const into = new IndexList(256);
    const entry = { key, run: null as unknown as SliceRun };
    const relevant = this.relevant;
    const work = (function* (self: FilteredViews) {
      yield* filterMessagesSliced(() => store.messages, filter, smartCaptureActive, relevant, into, self.sliceSize);
      if (self.messageRun === entry) {
        self.messageRun = null;
        self.deliverMessages(into, key);
      }
    })(this);
    entry.run = new SliceRun(this.scheduler, work);
    this.messageRun = entry;
    entry.run.start();
  }

  /**
   * After frames [base, end) were appended: a neutral filter makes the view
   * absent; an absent view under a filter is rebuilt over all frames at once
   * (unless a sliced rebuild for this very filter is already running: it reads
   * the live list and will include them); otherwise the passing new frames
   * are appended.
   */
  appendFrames(filter: FilterState, base: number, end: number): void {
    const store = this.store;
    const revision = store.framesRevision;
    const p = prepareFilter(filter);
    if (p.neutral) {
      if (this.frameRun) {
        this.frameRun.run.cancel();
        this.frameRun = null;
      }
      if (store.filteredFrames !== null) store.filteredFrames = null;
      if (!isFrameKey(this.frameKey, revision, filter.edit)) this.frameKey = { revision, edit: filter.edit };
      return;
    }
    const view = store.filteredFrames;
    if (view === null) {
      if (this.frameRun && isFrameKey(this.frameRun.key, revision, filter.edit)) return;
      this.frameRun?.run.cancel();
      this.frameRun = null;
      store.filteredFrames = new FilteredFrameView(store.frames, filterFrames(store.frames, filter));
      this.frameKey = { revision, edit: filter.edit };
      return;
    }
    filterFrames(store.frames, filter, view.indices, base, end);
  }

  /**
   * After messages [base, end) were appended. `rebuild` asks for a full
   * recompute at once (CCP/XCP Smart Capture confirmed a new pair, so earlier
   * messages may have become relevant); it is also done when the view does not
   * belong to this filter under a full refilter.
   */
  appendMessages(
    filter: FilterState,
    smartCaptureActive: boolean,
    base: number,
    end: number,
    fullRefilter: boolean,
    rebuild: boolean,
  ): void {
    const store = this.store;
    if (fullRefilter) {
      const revision = store.messagesRevision;
      if (rebuild || !isMessageKey(this.messageKey, revision, filter.edit, smartCaptureActive)) {
        const key: MessageViewKey = { revision, edit: filter.edit, smart: smartCaptureActive };
        this.messageRun?.run.cancel();
        this.messageRun = null;
        store.filteredMessages = new FilteredMessageView(
          store.messages,
          filterMessages(store.messages, filter, smartCaptureActive, this.relevant),
        );
        this.messageKey = key;
        return;
      }
    }
    filterMessages(
      store.messages,
      filter,
      smartCaptureActive,
      this.relevant,
      store.filteredMessages.indices,
      base,
      end,
    );
  }

  /** The frame list was replaced: the view is absent and its keys forgotten. */
  forgetFrames(): void {
    this.frameRun?.run.cancel();
    this.frameRun = null;
    this.frameKey = null;
    this.store.filteredFrames = null;
  }

  /** The message list was replaced: the view is empty and its keys forgotten. */
  forgetMessages(): void {
    this.messageRun?.run.cancel();
    this.messageRun = null;
    this.messageKey = null;
    this.store.filteredMessages = new FilteredMessageView(this.store.messages);
  }

  cancel(): void {
    this.frameRun?.run.cancel();
    this.frameRun = null;
    this.messageRun?.run.cancel();
    this.messageRun = null;
  }

  private deliverFrames(indices: IndexList | null, key: FrameViewKey): void {
    this.store.filteredFrames = indices === null ? null : new FilteredFrameView(this.store.frames, indices);
    this.frameKey = key;
    this.onDeliver();
  }

  private deliverMessages(indices: IndexList, key: MessageViewKey): void {
    this.store.filteredMessages = new FilteredMessageView(this.store.messages, indices);
    this.messageKey = key;
    this.onDeliver();
  }
}

// Compared field by field: the live intake asks after every drain, and a key
// object is made only when the view is recomputed.
function isFrameKey(a: FrameViewKey | null, revision: number, edit: number): boolean {
  return a !== null && a.revision === revision && a.edit === edit;
}

function isMessageKey(a: MessageViewKey | null, revision: number, edit: number, smart: boolean): boolean {
  return a !== null && a.revision === revision && a.edit === edit && a.smart === smart;
}
