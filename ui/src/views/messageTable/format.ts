// Texts of the message table's main line.

import { isSmartCaptureRelevant, messageHint, type Hint, type TransportMessage } from "../../engine";
import { formatHexBytes } from "../frameTable";

/** Bytes of the data preview before it is cut. */
export const PREVIEW_BYTES = 24;

/** Two upper-case hex digits per byte, joined by single spaces. */
export function formatHex(bytes: ArrayLike<number>): string {
  return formatHexBytes(bytes);
}

/** All bytes when there are at most 24, else the first 24, a space and "…". */
export function formatHexPreview(bytes: ArrayLike<number>): string {
  if (bytes.length <= PREVIEW_BYTES) return formatHexBytes(bytes);
  return formatHexBytes(bytes, PREVIEW_BYTES) + " …";
}

/**
 * "–" (U+2013) for an absent identifier; otherwise upper-case hex: two digits
 * for a K-Line address, eight above 0x7FF, else three.
 */
export function formatMessageId(id: number | undefined, kline: boolean): string {
  if (id === undefined) return "\u2013";
  const digits = kline ? 2 : id > 2047 ? 8 : 3;
  return (id >>> 0).toString(16).toUpperCase().padStart(digits, "0");
}

/** "*" for a functional request, else the receiver's identifier. */
export function formatRxId(message: Pick<TransportMessage, "rxId" | "pairingType" | "direction">): string {
  if (message.pairingType === "functional" && message.direction === "request") return "*";
  return formatMessageId(message.rxId, false);
}

/** The data cell: the preview, marked "▶ " (folded) or "▼ " (unfolded) above 24 bytes. */
export function dataCellText(bytes: ArrayLike<number>, unfolded: boolean): string {
  const preview = formatHexPreview(bytes);
  if (bytes.length <= PREVIEW_BYTES) return preview;
  return (unfolded ? "▼ " : "▶ ") + preview;
}

/**
 * Bytes per line of an unfolded data block for a canvas `width` px wide:
 * the largest power of two (at most 64) of "FF " texts that fit in
 * width − 48; 1 when nothing fits.
 */
export function calculateDataBytesPerLine(width: number, ffWidth: number): number {
  const usable = Math.max(0, width - 48);
  if (usable === 0) return 1;
  const w = Math.max(1, ffWidth);
  const fit = Math.max(1, Math.min(64, Math.floor(usable / w)));
  let p = 1;
  while (p * 2 <= fit) p *= 2;
  return p;
}

/** What decides whether a message's hint is shown. */
export interface HintVisibility {
  showHints: boolean;
  smartCaptureEnabled: boolean;
  /** Smart Capture's relevance test (the engine's by default). */
  relevant?: (message: TransportMessage) => boolean;
}

/**
 * The hint drawn under a message, or null: none while hints are off, and
 * none for a payload message with a summary that Smart Capture (when in
 * effect) does not find relevant.
 */
export function getVisibleHint(message: TransportMessage, v: HintVisibility): Hint | null {
  if (!v.showHints) return null;
  const hint = messageHint(message);
  if (hint.summary !== "" && v.smartCaptureEnabled && message.messageKind !== "transport") {
    const relevant = v.relevant ?? isSmartCaptureRelevant;
    if (!relevant(message)) return null;
  }
  return hint;
}

/** Number of detail lines of the visible hint (0 without one). */
export function visibleDetailCount(message: TransportMessage, v: HintVisibility): number {
  return getVisibleHint(message, v)?.details?.length ?? 0;
}
