// Selection of frames and messages, shared by both tables and the go-to
// dialog. The root view holds the selection and calls these with its latest
// value (not inside a state updater: they copy to the clipboard).
//
// Selection is by store index. Selecting a frame selects the first message
// that holds it (or one of a neighbour within ±10 frames); selecting a
// message selects its first frame. Each selection copies its bytes.

import type { TransportMessage } from "../../engine";
import { formatHexBytes } from "./format";

export interface TableSelection {
  selectedFrameIndex: number | null;
  measureFrameIndex: number | null;
  selectedMessageIndex: number | null;
}

export const emptySelection: TableSelection = Object.freeze({
  selectedFrameIndex: null,
  measureFrameIndex: null,
  selectedMessageIndex: null,
});

/** What selecting reads of the store. */
export interface SelectionStore {
  frames: { readonly length: number; dataAt(i: number): ArrayLike<number> };
  messages: readonly TransportMessage[];
}

export type CopyBytes = (bytes: ArrayLike<number>) => void | Promise<void>;

/** Writes the bytes as "0A 1B FF" to the system clipboard; a failure goes to the console. */
export async function copyBytesToClipboard(bytes: ArrayLike<number>): Promise<void> {
  try {
    await navigator.clipboard.writeText(formatHexBytes(bytes));
  } catch (err) {
    console.error("Failed to copy to clipboard:", err);
  }
}

/** How far from a frame the message search looks when no message holds the frame itself. */
export const MESSAGE_NEIGHBOUR_RANGE = 10;

/**
 * Per message list: the lowest and highest frame index of each message, built
 * once and extended as messages arrive, so that finding a frame's message
 * scans two typed arrays instead of every message's frame list.
 */
class FrameSpans {
  low = new Uint32Array(1024);
  high = new Uint32Array(1024);
  length = 0;

  extend(messages: readonly TransportMessage[]): void {
    if (messages.length < this.length) this.length = 0;
    if (messages.length > this.low.length) {
      const cap = Math.max(messages.length, this.low.length * 2);
      const low = new Uint32Array(cap);
      const high = new Uint32Array(cap);
      low.set(this.low.subarray(0, this.length));
      high.set(this.high.subarray(0, this.length));
      this.low = low;
      this.high = high;
    }
    for (let m = this.length; m < messages.length; m++) {
      const idx = messages[m].frameIndices;
      let lo = 0xffffffff;
      let hi = 0;
      for (const f of idx) {
        if (f < lo) lo = f;
        if (f > hi) hi = f;
      }
      // A message without frames gets an empty span (low above high).
      this.low[m] = idx.length === 0 ? 1 : lo;
      this.high[m] = idx.length === 0 ? 0 : hi;
    }
    this.length = messages.length;
  }
}

const spansByList = new WeakMap<readonly TransportMessage[], FrameSpans>();

function spansOf(messages: readonly TransportMessage[]): FrameSpans {
  let spans = spansByList.get(messages);
  if (!spans) {
    spans = new FrameSpans();
    spansByList.set(messages, spans);
  }
  spans.extend(messages);
  return spans;
}

/**
 * The message to select for a frame: the first message (lowest store index)
 * whose frame list holds the frame, else the first message of the nearest
 * neighbour in the order frame − 1, frame + 1, frame − 2, … up to ±10;
 * null when none is found. One pass over the messages.
 */
export function messageForFrame(
  messages: readonly TransportMessage[],
  frameIndex: number,
  range = MESSAGE_NEIGHBOUR_RANGE,
): number | null {
  if (messages.length === 0) return null;
  const spans = spansOf(messages);
  const lowFrame = Math.max(0, frameIndex - range);
  const highFrame = frameIndex + range;
  // found[d + range]: first message holding frame + d.
  const found = new Array<number>(2 * range + 1).fill(-1);
  let missing = 2 * range + 1 - Math.max(0, range - frameIndex);
  const { low, high } = spans;
  for (let m = 0; m < spans.length && missing > 0; m++) {
    if (high[m] < lowFrame || low[m] > highFrame) continue;
    for (const f of messages[m].frameIndices) {
      const d = f - frameIndex;
      if (d < -range || d > range || found[d + range] !== -1) continue;
      found[d + range] = m;
      missing--;
    }
    if (found[range] !== -1) return found[range];
  }
  for (let k = 1; k <= range; k++) {
    if (found[range - k] !== -1) return found[range - k];
    if (found[range + k] !== -1) return found[range + k];
  }
  return null;
}

/**
 * A click on a frame (Shift held or not), or the go-to dialog's choice.
 * With Shift and a frame already selected the clicked frame becomes the
 * measure frame; otherwise it becomes the selection (measure cleared) and
 * its bytes are copied. The message selection follows in both cases.
 */
export function selectFrame(
  selection: TableSelection,
  storeIndex: number,
  shiftHeld: boolean,
  store: SelectionStore,
  copy: CopyBytes = copyBytesToClipboard,
): TableSelection {
  const selectedMessageIndex = messageForFrame(store.messages, storeIndex);
  if (shiftHeld && selection.selectedFrameIndex !== null) {
    return { selectedFrameIndex: selection.selectedFrameIndex, measureFrameIndex: storeIndex, selectedMessageIndex };
  }
  if (storeIndex >= 0 && storeIndex < store.frames.length) void copy(store.frames.dataAt(storeIndex));
  return { selectedFrameIndex: storeIndex, measureFrameIndex: null, selectedMessageIndex };
}

/**
 * A click on a message, or the go-to dialog's choice: selects it, copies its
 * payload, and selects its first frame when it has one (the measure frame
 * stays).
 */
export function selectMessage(
  selection: TableSelection,
  messageIndex: number,
  store: SelectionStore,
  copy: CopyBytes = copyBytesToClipboard,
): TableSelection {
  const msg = store.messages[messageIndex];
  if (msg) void copy(msg.data);
  const first = msg && msg.frameIndices.length > 0 ? msg.frameIndices[0] : undefined;
  return {
    selectedFrameIndex: first ?? selection.selectedFrameIndex,
    measureFrameIndex: selection.measureFrameIndex,
    selectedMessageIndex: messageIndex,
  };
}
