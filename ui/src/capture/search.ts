// Byte search over the stored frames and messages: the full search (plain,
// or in slices of 10,000 items per animation frame when either list holds more
// than 50,000), and the search state of the root view with its 750 ms
// debounce, navigation and the Ctrl+F shortcut.

import {
  buildSearchPattern,
  isSearchTextAcceptable,
  isSmartCaptureRelevant,
  payloadContainsRange,
  prepareFilter,
  type FilterState,
  type PreparedFilter,
  type SearchMode,
  type TransportMessage,
} from "../engine";
import { frameRowPasses, type RelevanceTest } from "./filterViews";
import {
  MATCH_FRAME,
  MATCH_ISOTP,
  SearchMatchList,
  sortMatchesSliced,
  type FrameList,
  type FrameStore,
} from "./frameStore";
import { SliceRun, type Scheduler } from "./scheduler";

/** Item count of either list above which a search runs in slices. */
export const SEARCH_SLICE_THRESHOLD = 50_000;
/** Items per slice of a sliced search. */
export const SEARCH_SLICE = 10_000;
export const SEARCH_DEBOUNCE_MS = 750;

/** What a full search reads besides the text and mode. */
export interface SearchContext {
  frames: FrameList;
  messages: readonly TransportMessage[];
  messageOnlySource: boolean;
  filter: FilterState;
  paletteActive: boolean;
  smartCaptureActive: boolean;
}

/** Frames are searched unless the source holds messages only. */
export function searchesFrames(messageOnlySource: boolean): boolean {
  return !messageOnlySource;
}

/** Messages are searched for a message-only source, or while Transport Decode is on. */
export function searchesMessages(messageOnlySource: boolean, filter: FilterState): boolean {
  return messageOnlySource || filter.showIsoTp;
}

/** Adds the matches of frames [from, to); a match's index is its store index. */
export function collectFrameMatches(
  frames: FrameList,
  pattern: readonly number[],
  p: PreparedFilter,
  from: number,
  to: number,
  out: SearchMatchList,
): void {
  frames.forEachChunk(from, to, (c, start, end, base) => {
    const { bytes, offsets, timestamps } = c;
    for (let r = start; r < end; r++) {
      if (payloadContainsRange(bytes, offsets.at(r), offsets.at(r + 1), pattern)) {
        out.push(MATCH_FRAME, base + r, timestamps[r], frameRowPasses(frames, base + r, p));
      }
    }
  });
}

/** Adds the matches of messages [from, to). */
export function collectMessageMatches(
  messages: readonly TransportMessage[],
  pattern: readonly number[],
  p: PreparedFilter,
  smartCaptureActive: boolean,
  relevant: RelevanceTest,
  from: number,
  to: number,
  out: SearchMatchList,
): void {
  for (let i = from; i < to; i++) {
    const m = messages[i];
    if (payloadContainsRange(m.data, 0, m.data.length, pattern)) {
      out.push(MATCH_ISOTP, i, m.timestamp_us, p.messagePasses(m, smartCaptureActive, relevant));
    }
  }
}

/**
 * The search as resumable work: yields between slices of `sliceSize` items
 * (frames first, then messages from the next slice on, then the sort) and
 * returns the ordered match list. Slices read the live lists through
 * `context()`; before returning, items appended while it ran are searched too.
 */
export function* searchSliced(
  text: string,
  mode: SearchMode,
  context: () => SearchContext,
  sliceSize = SEARCH_SLICE,
  relevant: RelevanceTest = isSmartCaptureRelevant,
): Generator<void, SearchMatchList> {
  const first = context();
  const pattern = first.paletteActive ? undefined : buildSearchPattern(text, mode)?.pattern;
  const out = new SearchMatchList();
  if (!pattern) return out;
  const { messageOnlySource, filter, smartCaptureActive } = first;
  const p = prepareFilter(filter);
  const doFrames = searchesFrames(messageOnlySource);
  const doMessages = searchesMessages(messageOnlySource, filter);
  let f = 0;
  let m = 0;
  if (doFrames) {
    for (;;) {
      const frames = context().frames;
      const end = Math.min(frames.length, f + sliceSize);
      collectFrameMatches(frames, pattern, p, f, end, out);
      f = end;
      if (f >= context().frames.length) break;
      yield;
    }
  }
  if (doMessages) {
    if (doFrames && Number.isFinite(sliceSize)) yield;
    for (;;) {
      const messages = context().messages;
      const end = Math.min(messages.length, m + sliceSize);
      collectMessageMatches(messages, pattern, p, smartCaptureActive, relevant, m, end, out);
      m = end;
      if (m >= context().messages.length) break;
      yield;
    }
  }
  const sorted = yield* sortMatchesSliced(out, Number.isFinite(sliceSize) ? sliceSize * 10 : Infinity);
  // Catch up with what arrived while the later slices ran.
  const last = context();
  const late = new SearchMatchList();
  if (doFrames) collectFrameMatches(last.frames, pattern, p, f, last.frames.length, late);
  if (doMessages)
    collectMessageMatches(last.messages, pattern, p, smartCaptureActive, relevant, m, last.messages.length, late);
  sorted.merge(late);
  return sorted;
}

/**
 * Every match of the text over frames and messages, ordered by timestamp
 * (frames before messages at equal times, each kind in index order). Empty
 * while the developer palette is active or when the text yields no pattern.
 * Returns the column list; `toArray()` gives `SearchMatch` records.
 */
export function findSearchMatches(
  text: string,
  mode: SearchMode,
  frames: FrameList,
  messages: readonly TransportMessage[],
  messageOnlySource: boolean,
  filter: FilterState,
  paletteActive: boolean,
  smartCaptureActive: boolean,
  relevant: RelevanceTest = isSmartCaptureRelevant,
): SearchMatchList {
  const ctx: SearchContext = { frames, messages, messageOnlySource, filter, paletteActive, smartCaptureActive };
  const gen = searchSliced(text, mode, () => ctx, Infinity, relevant);
  for (;;) {
    const r = gen.next();
    if (r.done) return r.value;
  }
}

// ---------------------------------------------------------------------------
// Search state of the root view

export interface SearchState {
  /** The text in the search field. */
  query: string;
  /** The text the matches belong to. */
  appliedQuery: string;
  mode: SearchMode;
  /** Position of the current match in the match list. */
  currentIndex: number;
  open: boolean;
  /** A search run is pending. */
  updating: boolean;
}

interface SearchKeys {
  applied: string;
  mode: SearchMode;
  edit: number;
  messageOnly: boolean;
  palette: boolean;
  framesRevision: number;
  messagesRevision: number;
}

function sameKeys(a: SearchKeys | null, b: SearchKeys): boolean {
  return (
    a !== null &&
    a.applied === b.applied &&
    a.mode === b.mode &&
    a.edit === b.edit &&
    a.messageOnly === b.messageOnly &&
    a.palette === b.palette &&
    a.framesRevision === b.framesRevision &&
    a.messagesRevision === b.messagesRevision
  );
}

/** What the search state reads of the root view. */
export interface SearchInputs {
  filter: FilterState;
  messageOnlySource: boolean;
  /** The developer palette is active (the search field holds a command). */
  paletteActive: boolean;
  smartCaptureActive: boolean;
}

/** Result of `submit`: whether Enter went to the palette or moved through the matches. */
export type SubmitResult = "palette" | "next" | "none";

export class SearchController {
  readonly state: SearchState = {
    query: "",
    appliedQuery: "",
    mode: "hex",
    currentIndex: 0,
    open: false,
    updating: false,
  };
  private keys: SearchKeys | null = null;
  private run: { run: SliceRun; keys: SearchKeys } | null = null;
  private debounce: number | null = null;
  private lastPalette: boolean | null = null;

  constructor(
    private readonly store: FrameStore,
    private readonly scheduler: Scheduler,
    private readonly inputs: () => SearchInputs,
    private readonly onChange: () => void,
    private readonly relevant: RelevanceTest = isSmartCaptureRelevant,
  ) {}

  /** The search field's text changed. */
  setQuery(query: string): void {
    this.state.query = query;
    this.inputChanged();
    this.onChange();
  }

  /** Switches hex/ASCII: back to the first match, a new run forced; hex keeps only the hex digits. */
  setMode(mode: SearchMode): void {
    this.state.mode = mode;
    this.state.currentIndex = 0;
    this.keys = null;
    if (mode === "hex") this.state.query = this.state.query.replace(/[^0-9A-Fa-f]/g, "").toUpperCase();
    this.inputChanged();
    this.evaluate();
    this.onChange();
  }

  /** Called whenever the inputs may have changed: follows the palette flag and reruns when the keys differ. */
  refresh(): void {
    const palette = this.inputs().paletteActive;
    if (this.lastPalette !== null && palette !== this.lastPalette) {
      this.lastPalette = palette;
      this.inputChanged();
    }
    this.lastPalette = palette;
    this.evaluate();
  }

  next(): void {
    const n = this.store.searchMatches.length;
    if (n === 0) return;
    this.state.currentIndex = (this.state.currentIndex + 1) % n;
    this.onChange();
  }

  prev(): void {
    const n = this.store.searchMatches.length;
    if (n === 0) return;
    this.state.currentIndex = (this.state.currentIndex - 1 + n) % n;
    this.onChange();
  }

  /** Enter in the field: a command for the palette, else the next match unless a run is pending. */
  submit(): SubmitResult {
    if (this.state.query.trim().startsWith(">")) return "palette";
    if (this.state.updating) return "none";
    this.next();
    return "next";
  }

  open(): void {
    if (this.state.open) return;
    this.state.open = true;
    this.onChange();
  }

  /** Hides the bar and forgets the query, the matches and any pending run. */
  close(): void {
    this.cancelDebounce();
    this.cancelRun();
    this.state.open = false;
    this.state.query = "";
    this.state.appliedQuery = "";
    this.state.currentIndex = 0;
    this.state.updating = false;
    this.keys = null;
    this.clearMatches();
    this.onChange();
  }

  toggle(): void {
    if (this.state.open) this.close();
    else this.open();
  }

  /**
   * Ctrl+F / Cmd+F: suppresses the web view's own action and opens or closes
   * the bar when the store holds frames or messages. Returns whether the key
   * was the shortcut.
   */
  handleKeyDown(
    event: { key: string; ctrlKey: boolean; metaKey: boolean; preventDefault(): void },
    hasData: boolean,
  ): boolean {
    // Lower-case f only: Ctrl+Shift+F (or F under Caps Lock) is left to whoever else wants it.
    if (event.key !== "f" || !(event.ctrlKey || event.metaKey)) return false;
    event.preventDefault();
    if (hasData) this.toggle();
    return true;
  }

  /** Starts a run when the applied query, mode, filter edit, source, palette or a revision changed. */
  evaluate(): void {
    const inp = this.inputs();
    const store = this.store;
    const keys: SearchKeys = {
      applied: this.state.appliedQuery,
      mode: this.state.mode,
      edit: inp.filter.edit,
      messageOnly: inp.messageOnlySource,
      palette: inp.paletteActive,
      framesRevision: store.framesRevision,
      messagesRevision: store.messagesRevision,
    };
    if (sameKeys(this.keys, keys)) return;
    if (this.run && sameKeys(this.run.keys, keys)) return;
    this.cancelRun();
    const sliced = store.frames.length > SEARCH_SLICE_THRESHOLD || store.messages.length > SEARCH_SLICE_THRESHOLD;
    const context = (): SearchContext => ({
      frames: store.frames,
      messages: store.messages,
      messageOnlySource: inp.messageOnlySource,
      filter: inp.filter,
      paletteActive: inp.paletteActive,
      smartCaptureActive: inp.smartCaptureActive,
    });
    const entry = { keys, run: null as unknown as SliceRun };
    const relevant = this.relevant;
    const work = (function* (self: SearchController) {
      const list = yield* searchSliced(keys.applied, keys.mode, context, sliced ? SEARCH_SLICE : Infinity, relevant);
      if (self.run !== entry) return;
      self.run = null;
      self.deliver(list, keys);
    })(this);
    entry.run = new SliceRun(this.scheduler, work, () => {
      // A run that ends without a successor leaves nothing pending.
      if (this.run === entry || this.run === null) {
        if (this.run === entry) this.run = null;
        if (this.state.updating) {
          this.state.updating = false;
          this.onChange();
        }
      }
    });
    this.run = entry;
    this.state.updating = true;
    entry.run.start();
    this.onChange();
  }

  /** The lists were replaced: matches cleared, keys forgotten (the next evaluation recomputes). */
  forget(): void {
    this.cancelRun();
    this.keys = null;
    this.state.updating = false;
    this.clearMatches();
  }

  /** Pending timers and runs end (unmount). */
  dispose(): void {
    this.cancelDebounce();
    this.cancelRun();
  }

  /** Moves `currentIndex` back into the list after it shrank. */
  clampCurrentIndex(): void {
    const n = this.store.searchMatches.length;
    if (this.state.currentIndex >= n) this.state.currentIndex = Math.max(0, n - 1);
  }

  private deliver(list: SearchMatchList, keys: SearchKeys): void {
    this.store.searchMatches = list;
    this.store.searchRevision++;
    this.keys = keys;
    this.state.updating = false;
    this.clampCurrentIndex();
    this.onChange();
  }

  private clearMatches(): void {
    this.store.searchMatches = new SearchMatchList();
    this.store.searchRevision++;
  }

  /** The query, mode or palette flag changed: apply now (palette) or after the debounce. */
  private inputChanged(): void {
    this.cancelDebounce();
    if (this.inputs().paletteActive) {
      this.state.appliedQuery = this.state.query;
      this.evaluate();
      return;
    }
    this.debounce = this.scheduler.setTimeout(() => {
      this.debounce = null;
      if (isSearchTextAcceptable(this.state.query, this.state.mode)) this.state.appliedQuery = this.state.query;
      this.evaluate();
      this.onChange();
    }, SEARCH_DEBOUNCE_MS);
  }

  private cancelDebounce(): void {
    if (this.debounce !== null) this.scheduler.clearTimeout(this.debounce);
    this.debounce = null;
  }

  private cancelRun(): void {
    const r = this.run;
    this.run = null;
    r?.run.cancel();
  }
}
