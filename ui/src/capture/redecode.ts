// `redecodeStoredFrames`: runs the transport decoders over every stored frame
// after a file load or a protocol change, in slices of 50,000 frames with a
// pause for the page after each, then replaces the message list.
//
// The rule that starts it is evaluated whenever one of its inputs changes:
// Transport Decode on, frames stored, the source a loaded file or a live
// source with no traffic arriving (frame rate 0), and either no messages
// stored or a protocol change seen by this very evaluation. Every new
// evaluation cancels a run in progress.

import i18next from "i18next";
import {
  FrameRows,
  TransportDecoderManager,
  clearPluginConversations,
  rebuildSmartCapture,
  smartCaptureState,
  type AddressingMode,
  type SmartCaptureState,
  type TransportMessage,
} from "../engine";
import { FRAME_CHUNK, FRAME_CHUNK_MASK, type FrameStore } from "./frameStore";
import { FRAME_KLINE } from "../logs";
import { swapInput, type Scheduler } from "./scheduler";

export const REDECODE_SLICE = 50_000;
export const REDECODE_OVERLAY_PAUSE_MS = 50;

/** The root view's loading overlay. */
export interface LoadingOverlay {
  show(text: string): void;
  setText(text: string): void;
  hide(): void;
}

export interface RedecodeInputs {
  showIsoTp: boolean;
  isotpAddressing: AddressingMode;
  sourceFileLoaded: boolean;
  connected: boolean;
  frameRate: number;
}

export interface RedecodeTarget {
  store: FrameStore;
  /** The live decoders; they take over the run's decoders when it completes. */
  manager: TransportDecoderManager;
  scheduler: Scheduler;
  replaceMessages(messages: TransportMessage[], keepEcuCounts: boolean): void;
  smartCapture?: SmartCaptureState;
  overlay?: LoadingOverlay;
}

/** Digit grouping of the system's locale (not the interface language). */
export function formatSystemCount(n: number): string {
  return new Intl.NumberFormat(undefined).format(n);
}

export class RedecodeController {
  private lastAddressing: AddressingMode | undefined;
  /** The rule's inputs at its last evaluation (see `evaluate`); none while `depsKnown` is false. */
  private readonly deps: unknown[] = new Array<unknown>(8).fill(undefined);
  private depsKnown = false;
  private current: { cancelled: boolean } | null = null;
  /** Number of the run that last showed the overlay; a stale hide leaves a newer run's overlay alone. */
  private overlayOwner = 0;
  private runs = 0;
  /** Resolves when the latest run has ended (tests and callers that wait for the list). */
  lastRun: Promise<void> = Promise.resolve();

  constructor(private readonly target: RedecodeTarget) {}

  get running(): boolean {
    return this.current !== null;
  }

  evaluate(inputs: RedecodeInputs): void {
    const { store } = this.target;
    const d = this.deps;
    // Every input is compared (and kept); the live intake asks after every drain.
    let changed = !this.depsKnown;
    changed = swapInput(d, 0, inputs.showIsoTp) || changed;
    changed = swapInput(d, 1, inputs.isotpAddressing) || changed;
    changed = swapInput(d, 2, store.frames.length) || changed;
    changed = swapInput(d, 3, store.framesRevision) || changed;
    changed = swapInput(d, 4, store.messages.length) || changed;
    changed = swapInput(d, 5, inputs.sourceFileLoaded) || changed;
    changed = swapInput(d, 6, inputs.connected) || changed;
    changed = swapInput(d, 7, inputs.frameRate) || changed;
    if (!changed) return;
    this.depsKnown = true;
    // A protocol change counts only at the evaluation that sees it.
    const modeChanged = this.lastAddressing !== undefined && this.lastAddressing !== inputs.isotpAddressing;
    this.lastAddressing = inputs.isotpAddressing;
    this.cancel();
    const quietSource = inputs.sourceFileLoaded || inputs.frameRate === 0;
    if (inputs.showIsoTp && store.frames.length > 0 && quietSource && (store.messages.length === 0 || modeChanged)) {
      this.lastRun = this.redecodeStoredFrames(inputs.isotpAddressing, inputs.sourceFileLoaded);
    }
  }

  cancel(): void {
    if (this.current) this.current.cancelled = true;
    this.current = null;
  }

  /** Forgets the inputs seen, so that the next evaluation applies the rule afresh. */
  reset(): void {
    this.cancel();
    this.depsKnown = false;
  }

  /** Decodes every stored frame with `addressing` and replaces the message list. */
  async redecodeStoredFrames(addressing: AddressingMode, fileLoaded: boolean): Promise<void> {
    const { store, manager, scheduler, overlay } = this.target;
    const token = { cancelled: false };
    this.current = token;
    const run = ++this.runs;
    const showOverlay = fileLoaded && overlay !== undefined;
    try {
      if (showOverlay) {
        this.overlayOwner = run;
        overlay.show(i18next.t("app.loading.processing_isotp"));
        await new Promise<void>((r) => scheduler.setTimeout(r, REDECODE_OVERLAY_PAUSE_MS));
        if (token.cancelled) return;
      }
      // The decoders of a run are its own until it completes: a cancelled run
      // (traffic resumed, another evaluation) must not leave the live decoders
      // reset or half re-fed, holding requests that are not the stored ones.
      const decoders = new TransportDecoderManager();
      decoders.setAddressingMode(addressing);
      clearPluginConversations();
      const out: TransportMessage[] = [];
      const frames = store.frames;
      const rows = new FrameRows();
      rows.klineFlags = FRAME_KLINE;
      let i = 0;
      while (i < frames.length) {
        const end = Math.min(i + REDECODE_SLICE, frames.length);
        const kline = decoders.isKlineMode();
        if (kline) {
          // K-Line messages close on a gap: every row first flushes what expired.
          for (; i < end; i++) {
            // Each row is read where the store holds it, as the live intake does.
            const chunk = frames.chunkOf(i);
            const r = i & FRAME_CHUNK_MASK;
            rows.setColumns(chunk).frameIndexBase = i - r;
            const expired = decoders.flushExpired(chunk.timestamps[r]);
            for (let k = 0; k < expired.length; k++) out.push(expired[k]);
            const m = decoders.processRow(rows, r);
            if (m !== undefined) out.push(m);
          }
        } else {
          // The other modes never expire a message: each chunk's rows of the
          // slice go to the decoders as one run, K-Line rows passed over.
          while (i < end) {
            const chunk = frames.chunkOf(i);
            const r = i & FRAME_CHUNK_MASK;
            const stop = Math.min(end, i - r + FRAME_CHUNK);
            rows.setColumns(chunk).frameIndexBase = i - r;
            rows.from = r;
            rows.to = r + (stop - i);
            for (let m = decoders.processRows(rows); m !== undefined; m = decoders.processRows(rows)) out.push(m);
            i = stop;
          }
        }
        if (showOverlay) {
          overlay.setText(
            i18next.t("app.loading.processing_isotp_progress", {
              percent: Math.round((i / frames.length) * 100),
              count: out.length,
              formattedCount: formatSystemCount(out.length),
            }),
          );
        }
        await new Promise<void>((r) => scheduler.requestAnimationFrame(() => r()));
        await new Promise<void>((r) => scheduler.setTimeout(r, 0));
        if (token.cancelled || store.frames !== frames) return;
      }
      for (const m of decoders.flushPending()) out.push(m);
      // The live decoders continue from the re-decoded state (same object, its
      // decoders taken over), so later frames pair with the stored messages.
      Object.assign(manager, decoders);
      rebuildSmartCapture(out, this.target.smartCapture ?? smartCaptureState);
      this.target.replaceMessages(out, true);
    } finally {
      if (this.current === token) this.current = null;
      if (showOverlay) {
        await new Promise<void>((r) => scheduler.requestAnimationFrame(() => r()));
        await new Promise<void>((r) => scheduler.requestAnimationFrame(() => r()));
        if (this.overlayOwner === run) {
          overlay.setText("");
          overlay.hide();
        }
      }
    }
  }
}
