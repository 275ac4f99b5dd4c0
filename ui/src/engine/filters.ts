// The display filter (`FilterState`) and its predicates over frames and
// transport messages, the recording-ID filter of the live intake, and the byte
// search patterns.
//
// Identifier patterns are compiled once per filter text and their answers
// remembered per identifier: a capture holds millions of frames but only a few
// hundred identifiers, so the regular expression runs a few hundred times.

import { classifyHintType } from "./hints";
import type { HintType } from "./bytes";
import { isSmartCaptureRelevant } from "./smartCapture";
import { frameDataLength } from "./transport/kline";
import type { AddressingMode, DecoderFrame, TransportMessage } from "./transport/types";

export interface FilterState {
  /** Display ID filter: comma-separated identifier patterns; blank = off. */
  idFilter: string;
  showExtended: boolean;
  showStandard: boolean;
  /** Length range, frames only. */
  minDlc: number;
  maxDlc: number;
  /** Transport Decode: decode transport messages and show the message table. */
  showIsoTp: boolean;
  showHints: boolean;
  /** The user's Smart Capture switch. */
  smartHints: boolean;
  hideTp20ConnectionChecks: boolean;
  hideKlineKeepalive: boolean;
  isotpAddressing: AddressingMode;
  hiddenEcus: readonly number[];
  hiddenHintTypes: readonly HintType[];
  /**
   * Edit number. Every edit makes a new value with a new number; caches of
   * filtered results compare this number, never the contents, so an edit that
   * restores earlier contents still counts as a change.
   */
  readonly edit: number;
}

export type FilterFields = Omit<FilterState, "edit">;

export const defaultFilterState: FilterState = Object.freeze({
  idFilter: "",
  showExtended: true,
  showStandard: true,
  minDlc: 0,
  maxDlc: 64,
  showIsoTp: false,
  showHints: false,
  smartHints: true,
  hideTp20ConnectionChecks: false,
  hideKlineKeepalive: false,
  isotpAddressing: "normal",
  hiddenEcus: Object.freeze([]) as readonly number[],
  hiddenHintTypes: Object.freeze([]) as readonly HintType[],
  edit: 0,
});

let lastEdit = 0;

/** A new filter value with the given changes and a fresh edit number. */
export function editFilter(
  prev: FilterState,
  changes: Partial<FilterFields> | ((prev: FilterState) => Partial<FilterFields>) = {},
): FilterState {
  const delta = typeof changes === "function" ? changes(prev) : changes;
  return { ...prev, ...delta, edit: ++lastEdit };
}

// ---------------------------------------------------------------------------
// Identifier patterns

/** Upper-case hexadecimal, 8 digits when extended, else 3. */
export function formatIdHex(id: number, extended: boolean): string {
  return (id >>> 0)
    .toString(16)
    .toUpperCase()
    .padStart(extended ? 8 : 3, "0");
}

type CompiledPiece = RegExp | string | true;

function compilePiece(raw: string): CompiledPiece {
  const p = raw.trim().toUpperCase();
  if (p === "") return true;
  const source = p.replaceAll("*", ".*");
  try {
    new RegExp(source); // the piece itself must be a valid expression …
    return new RegExp(`^(?:${source})$`); // … and must then match the whole text
  } catch {
    return source;
  }
}

function pieceMatches(piece: CompiledPiece, text: string): boolean {
  if (piece === true) return true;
  return typeof piece === "string" ? text.includes(piece) : piece.test(text);
}

/**
 * Whether one identifier text matches one pattern: trimmed and upper-cased,
 * "*" any run of characters, anchored at both ends; a pattern that is no valid
 * regular expression is looked for as a plain substring; an empty pattern
 * matches everything.
 */
export function idPatternMatches(idText: string, pattern: string): boolean {
  return pieceMatches(compilePiece(pattern), idText);
}

const MEMO_LIMIT = 1 << 16;

/** A comma-separated filter text, compiled, with its answers remembered per identifier. */
export class IdFilterMatcher {
  readonly pieces: CompiledPiece[];
  readonly matchesAll: boolean;
  private readonly memo = new Map<number, boolean>();
  // Answers for identifiers below 0x800, by (id << 1 | extended): 0 unknown, 1 yes, 2 no.
  private readonly small = new Uint8Array(0x1000);

  constructor(readonly text: string) {
    this.pieces = text.split(",").map(compilePiece);
    this.matchesAll = this.pieces.includes(true);
  }

  matches(id: number, extended: boolean): boolean {
    if (this.matchesAll) return true;
    if (id < 0x800) {
      const slot = (id << 1) | (extended ? 1 : 0);
      const known = this.small[slot];
      if (known !== 0) return known === 1;
      const result = this.compute(id, extended);
      this.small[slot] = result ? 1 : 2;
      return result;
    }
    const key = extended ? (id >>> 0) + 4294967296 : id >>> 0;
    const known = this.memo.get(key);
    if (known !== undefined) return known;
    const result = this.compute(id, extended);
    if (this.memo.size >= MEMO_LIMIT) this.memo.clear();
    this.memo.set(key, result);
    return result;
  }

  private compute(id: number, extended: boolean): boolean {
    const text = formatIdHex(id, extended);
    for (const piece of this.pieces) if (pieceMatches(piece, text)) return true;
    return false;
  }
}

const matchers = new Map<string, IdFilterMatcher>();

/** The compiled matcher of a non-blank filter text (kept for the few texts in use). */
export function idFilterMatcher(text: string): IdFilterMatcher {
  let m = matchers.get(text);
  if (!m) {
    if (matchers.size >= 16) matchers.clear();
    m = new IdFilterMatcher(text);
    matchers.set(text, m);
  }
  return m;
}

function isBlank(text: string): boolean {
  return text.trim() === "";
}

/** The live intake's recording filter: K-Line frames and a blank text pass. */
export function recordingIdFilterPasses(
  frame: { id: number; extended?: boolean; is_kline?: boolean },
  filterText: string,
): boolean {
  if (frame.is_kline || isBlank(filterText)) return true;
  return idFilterMatcher(filterText).matches(frame.id, frame.extended === true);
}

// ---------------------------------------------------------------------------
// Frame and message predicates

/** The filter's tests in a form that costs a few comparisons per frame. */
export class PreparedFilter {
  readonly neutral: boolean;
  readonly hidden: ReadonlySet<number>;
  readonly idMatcher: IdFilterMatcher | null;
  readonly hiddenHintTypes: ReadonlySet<HintType>;

  constructor(readonly filter: FilterState) {
    this.hidden = new Set(filter.hiddenEcus);
    this.idMatcher = isBlank(filter.idFilter) ? null : idFilterMatcher(filter.idFilter);
    this.hiddenHintTypes = new Set(filter.hiddenHintTypes);
    this.neutral = isFrameFilterNeutral(filter);
  }

  /** A CAN or CAN FD frame (not K-Line) by its fields. */
  canFramePasses(id: number, extended: boolean, dlc: number): boolean {
    const f = this.filter;
    if (extended ? !f.showExtended : !f.showStandard) return false;
    if (dlc < f.minDlc || dlc > f.maxDlc) return false;
    if (this.hidden.size > 0 && this.hidden.has(id)) return false;
    return this.idMatcher === null || this.idMatcher.matches(id, extended);
  }

  /** A K-Line frame by the length of its payload after the header. */
  klinePayloadPasses(payloadLength: number): boolean {
    return payloadLength >= this.filter.minDlc && payloadLength <= this.filter.maxDlc;
  }

  framePasses(frame: DecoderFrame & { extended?: boolean }): boolean {
    if (frame.is_kline) return this.klinePayloadPasses(frameDataLength(frame));
    return this.canFramePasses(frame.id, frame.extended === true, frame.dlc);
  }

  messagePasses(
    msg: TransportMessage,
    smartCaptureActive: boolean,
    relevant: (msg: TransportMessage) => boolean = isSmartCaptureRelevant,
  ): boolean {
    const f = this.filter;
    const extended = msg.txId > 0x7ff;
    if (extended ? !f.showExtended : !f.showStandard) return false;
    if (this.hidden.size > 0 && this.hidden.has(msg.txId)) return false;
    if (f.hideTp20ConnectionChecks && isTp20ConnectionCheck(msg)) return false;
    if (f.hideKlineKeepalive && isKlineKeepalive(msg)) return false;
    if (this.idMatcher !== null && !this.idMatcher.matches(msg.txId, extended)) return false;
    if (this.hiddenHintTypes.size > 0 && this.hiddenHintTypes.has(classifyHintType(msg.data, msg.direction, msg))) {
      return false;
    }
    if (
      smartCaptureActive &&
      (msg.transportProtocol === "ccp" || msg.transportProtocol === "xcp") &&
      msg.messageKind !== "transport" &&
      !relevant(msg)
    ) {
      return false;
    }
    return true;
  }
}

const prepared = new WeakMap<FilterState, PreparedFilter>();

/** The prepared form of a filter value (made once per value). */
export function prepareFilter(filter: FilterState): PreparedFilter {
  let p = prepared.get(filter);
  if (!p) {
    p = new PreparedFilter(filter);
    prepared.set(filter, p);
  }
  return p;
}

/** Both identifier kinds shown, the whole length range, nothing hidden, no ID filter. */
export function isFrameFilterNeutral(filter: FilterState): boolean {
  return (
    filter.showExtended &&
    filter.showStandard &&
    filter.minDlc <= 0 &&
    filter.maxDlc >= 64 &&
    filter.hiddenEcus.length === 0 &&
    isBlank(filter.idFilter)
  );
}

/** TP2.0 channel set-up and connection-test control messages. */
export function isTp20ConnectionCheck(msg: TransportMessage): boolean {
  return (
    msg.transportProtocol === "tp20" &&
    msg.messageKind === "transport" &&
    (msg.tp20Meta?.kind === "connection_test" || msg.tp20Meta?.kind === "channel_setup")
  );
}

/** K-Line Tester Present requests (0x3E) and replies (0x7E). */
export function isKlineKeepalive(msg: TransportMessage): boolean {
  return msg.transportProtocol === "kline" && msg.data.length > 0 && (msg.data[0] === 0x3e || msg.data[0] === 0x7e);
}

/** Whether a frame passes the display filter (K-Line frames only by their payload length). */
export function frameMatchesFilter(frame: DecoderFrame & { extended?: boolean }, filter: FilterState): boolean {
  return prepareFilter(filter).framePasses(frame);
}

/**
 * Whether a message passes the display filter. Only `txId` is tested against
 * the hidden ECUs and the ID filter; the length range never applies. With
 * Smart Capture active, CCP and XCP payload messages must be relevant.
 */
export function messageMatchesFilter(
  msg: TransportMessage,
  filter: FilterState,
  smartCaptureActive: boolean,
  relevant: (msg: TransportMessage) => boolean = isSmartCaptureRelevant,
): boolean {
  return prepareFilter(filter).messagePasses(msg, smartCaptureActive, relevant);
}

// ---------------------------------------------------------------------------
// Search patterns

export type SearchMode = "hex" | "ascii";

export interface SearchPattern {
  mode: SearchMode;
  pattern: number[];
}

export interface SearchMatch {
  type: "frame" | "isotp";
  /** Position in the frame list or in the message list. */
  index: number;
  /** The item's `timestamp_us`. */
  timestamp: number;
  /** The item passes the current filter. */
  visible: boolean;
}

const HEX_SEPARATORS = /[\s:-]/g;
const HEX_DIGITS = /^[0-9A-Fa-f]+$/;

/** The search text as bytes, or undefined when it yields none. */
export function buildSearchPattern(text: string, mode: SearchMode): SearchPattern | undefined {
  if (mode === "ascii") {
    if (text.length === 0) return undefined;
    const pattern = new Array<number>(text.length);
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c > 127) return undefined;
      pattern[i] = c;
    }
    return { mode, pattern };
  }
  const hex = text.replace(HEX_SEPARATORS, "").toUpperCase();
  if (hex.length === 0 || hex.length % 2 !== 0 || !HEX_DIGITS.test(hex)) return undefined;
  const pattern = new Array<number>(hex.length / 2);
  for (let i = 0; i < pattern.length; i++) pattern[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return { mode, pattern };
}

/** Whether the text may become the applied query: odd-length hex never does. */
export function isSearchTextAcceptable(text: string, mode: SearchMode): boolean {
  if (mode === "ascii") return true;
  const hex = text.replace(HEX_SEPARATORS, "");
  return !(hex.length > 0 && HEX_DIGITS.test(hex) && hex.length % 2 === 1);
}

/** Whether `pattern` occurs contiguously in bytes [start, end) of `bytes`. */
export function payloadContainsRange(
  bytes: ArrayLike<number>,
  start: number,
  end: number,
  pattern: readonly number[],
): boolean {
  const m = pattern.length;
  if (m === 0 || end - start < m) return false;
  const first = pattern[0];
  const last = end - m;
  outer: for (let i = start; i <= last; i++) {
    if (bytes[i] !== first) continue;
    for (let k = 1; k < m; k++) if (bytes[i + k] !== pattern[k]) continue outer;
    return true;
  }
  return false;
}

/** Whether the pattern's bytes occur contiguously in the payload. */
export function payloadContains(data: ArrayLike<number>, pattern: SearchPattern): boolean {
  return payloadContainsRange(data, 0, data.length, pattern.pattern);
}
