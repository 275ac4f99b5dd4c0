// The Send Frames dialog's rules without the view: reading the fields,
// padding, the rate, the frames of a sequence (produced one at a time, so a
// sweep over the whole 29-bit range holds nothing in memory), the history,
// and the stored state.

import { mapJ2534Error } from "../../connection";
import type { SentFrame } from "../../host";

export const MAX_STD_ID = 0x7ff;
export const MAX_EXT_ID = 0x1fffffff;
export const HISTORY_MAX = 20;
export const CLASSIC_PAD_LENGTHS = [0, 1, 2, 3, 4, 5, 6, 7, 8] as const;
export const FD_PAD_LENGTHS = [...CLASSIC_PAD_LENGTHS, 12, 16, 20, 24, 32, 48, 64] as const;

/** Blanks, a sign, "0x", then the longest run of hex digits; null when there is none or the value is negative. */
export function parseHexId(text: string): number | null {
  const m = /^\s*([+-]?)(?:0[xX])?([0-9a-fA-F]+)/.exec(text);
  if (!m) return null;
  const value = parseInt(m[2], 16);
  if (m[1] === "-" && value !== 0) return null;
  return value;
}

/** Blank-separated tokens of one or two hex digits; null when any token is not. */
export function parseHexBytes(text: string): number[] | null {
  const trimmed = text.trim();
  if (trimmed === "") return [];
  const out: number[] = [];
  for (const token of trimmed.split(/\s+/)) {
    if (!/^[0-9a-fA-F]{1,2}$/.test(token)) return null;
    out.push(parseInt(token, 16));
  }
  return out;
}

export const idLimit = (extended: boolean) => (extended ? MAX_EXT_ID : MAX_STD_ID);
export const maxDataLength = (fd: boolean) => (fd ? 64 : 8);

/** Hex digits only, upper-cased, cut to `max` characters when given. */
export function hexDigitsOnly(text: string, max?: number): string {
  const digits = text.replace(/[^0-9a-fA-F]/g, "").toUpperCase();
  return max === undefined ? digits : digits.slice(0, max);
}

/** A data field's text after an edit: hex digits in pairs, and where the cursor goes. */
export function formatDataField(text: string, cursor: number): { text: string; cursor: number } {
  const digits = hexDigitsOnly(text);
  const before = hexDigitsOnly(text.slice(0, cursor)).length;
  const formatted = (digits.match(/.{1,2}/g) ?? []).join(" ");
  return { text: formatted, cursor: Math.min(formatted.length, 3 * Math.floor(before / 2) + (before % 2)) };
}

/** A count, step or rate field: its whole part, at least 1. */
export function wholeAtLeastOne(text: string): number {
  const n = Math.trunc(Number(text));
  return text.trim() !== "" && Number.isFinite(n) && n >= 1 ? n : 1;
}

/** Data padded to `padLength` bytes with the pad byte (0xAA when its field does not parse). */
export function padFrameData(
  data: readonly number[],
  padding: boolean,
  padLength: number,
  padByteText: string,
): number[] {
  if (!padding || data.length >= padLength) return [...data];
  const text = padByteText.trim();
  const pad = /^[0-9a-fA-F]{1,2}$/.test(text) ? parseInt(text, 16) : 0xaa;
  return [...data, ...new Array<number>(padLength - data.length).fill(pad)];
}

export interface ByteCounter {
  text: string;
  error: boolean;
}

/** "n → pad bytes" with padding on, "n / max bytes" with it off; red when unparsable or too long. */
export function byteCounter(
  dataText: string,
  padding: boolean,
  padLength: number,
  fd: boolean,
  bytesWord: string,
): ByteCounter {
  const bytes = parseHexBytes(dataText);
  const count = bytes === null ? "?" : String(bytes.length);
  const limit = padding ? padLength : maxDataLength(fd);
  const text = `${count}${padding ? " → " : " / "}${limit} ${bytesWord}`;
  return { text, error: bytes === null || bytes.length > limit };
}

export type RateMode = "fps" | "interval";

/** The pause between frames in milliseconds. */
export function ratePauseMs(mode: RateMode, value: number): number {
  if (mode === "fps") return value > 0 ? 1000 / value : 1000;
  return value > 0 ? value : 10;
}

/** "= 100.0 ms" for 10 fps, "= 4.0 fps" for 250 ms. */
export function rateNote(mode: RateMode, value: number): string {
  const v = value === 0 ? 1 : value;
  return `= ${(1000 / v).toFixed(1)} ${mode === "fps" ? "ms" : "fps"}`;
}

// --- validation ------------------------------------------------------------------

export type SendErrorKey = "invalid_id" | "id_out_of_range" | "invalid_data" | "data_too_long";

/** The frame of an editor, or the first failing check in the order the user reads them. */
export function checkEditorFrame(
  idText: string,
  dataText: string,
  extended: boolean,
  fd: boolean,
): { frame: { id: number; data: number[] } } | { error: SendErrorKey } {
  const id = parseHexId(idText);
  if (id === null) return { error: "invalid_id" };
  if (id > idLimit(extended)) return { error: "id_out_of_range" };
  const data = parseHexBytes(dataText);
  if (data === null) return { error: "invalid_data" };
  if (data.length < 1 || data.length > maxDataLength(fd)) return { error: "data_too_long" };
  return { frame: { id, data } };
}

export type SweepErrorKey = "invalid_id" | "id_out_of_range" | "sweep_range" | "invalid_data";

export interface SweepPlan {
  start: number;
  end: number;
  step: number;
  data: number[];
  count: number;
}

export function checkSweep(
  startText: string,
  endText: string,
  step: number,
  dataText: string,
  extended: boolean,
): { plan: SweepPlan } | { error: SweepErrorKey } {
  const start = parseHexId(startText);
  const end = parseHexId(endText);
  if (start === null || end === null) return { error: "invalid_id" };
  if (start > idLimit(extended) || end > idLimit(extended)) return { error: "id_out_of_range" };
  if (start > end) return { error: "sweep_range" };
  const data = parseHexBytes(dataText);
  if (data === null || data.length < 1) return { error: "invalid_data" };
  const s = Math.max(1, Math.trunc(step));
  return { plan: { start, end, step: s, data, count: Math.floor((end - start) / s) + 1 } };
}

export interface ListFrame {
  id: number;
  data: number[];
}

/** The frames of a Custom List, or the first failure ("empty_list", or the offending trimmed line). */
export function parseFrameList(
  text: string,
): { frames: ListFrame[] } | { error: "empty_list" } | { invalidLine: string } {
  const frames: ListFrame[] = [];
  for (const raw of text.split("\n")) {
    const line = raw.trim();
    if (line === "") continue;
    const [first, ...rest] = line.split(/\s+/);
    const id = parseHexId(first);
    const data = parseHexBytes(rest.join(" "));
    if (id === null || data === null) return { invalidLine: line };
    frames.push({ id, data });
  }
  return frames.length === 0 ? { error: "empty_list" } : { frames };
}

// --- sequences -------------------------------------------------------------------

/** A run's frames, produced on demand; `total` is null for an endless loop. */
export interface FrameSource {
  total: number | null;
  frames(): Iterator<SentFrame>;
}

export function repeatSource(frame: SentFrame, count: number): FrameSource {
  return {
    total: count,
    *frames() {
      for (let i = 0; i < count; i++) yield { ...frame, data: [...frame.data] };
    },
  };
}

export function sweepSource(plan: SweepPlan, data: number[], extended: boolean): FrameSource {
  return {
    total: plan.count,
    *frames() {
      for (let i = 0; i < plan.count; i++)
        yield { id: plan.start + i * plan.step, data: [...data], extended, isFd: false };
    },
  };
}

/** One frame per list entry; with `loop` the list repeats until the consumer stops. */
export function listSource(frames: readonly SentFrame[], loop: boolean): FrameSource {
  return {
    total: loop ? null : frames.length,
    *frames() {
      do {
        for (const f of frames) yield { ...f, data: [...f.data] };
      } while (loop && frames.length > 0);
    },
  };
}

/** The list frame as sent: extended above 0x7FF, padded, never FD. */
export function listFrame(f: ListFrame, padding: boolean, padLength: number, padByte: string): SentFrame {
  return {
    id: f.id,
    data: padFrameData(f.data, padding, padLength, padByte),
    extended: f.id > MAX_STD_ID,
    isFd: false,
  };
}

export interface RunHooks {
  send(frame: SentFrame): Promise<void>;
  sent(frame: SentFrame): void;
  progress(sent: number): void;
  stopped(): boolean;
  wait(ms: number): Promise<void>;
}

/**
 * Sends the frames one after another with the pause between them. Stop is
 * looked at before each frame; the first failed send ends the run and is
 * returned as its text.
 */
export async function runSequence(source: FrameSource, pauseMs: number, hooks: RunHooks): Promise<string | null> {
  const it = source.frames();
  let sent = 0;
  let next = it.next();
  while (!next.done && !hooks.stopped()) {
    const frame = next.value;
    try {
      await hooks.send(frame);
    } catch (err) {
      return err instanceof Error ? err.message : String(err);
    }
    hooks.sent(frame);
    sent += 1;
    hooks.progress(sent);
    next = it.next();
    const last = next.done || (source.total === null && hooks.stopped());
    if (!last) await hooks.wait(pauseMs);
  }
  return null;
}

/**
 * A failed send as the user reads it: a frame the adapter did not write (the
 * library's status and text; the count of a one-frame write says nothing
 * more), a frame the connection ended before, or a bridge that stopped or
 * crashed while writing. Other texts are shown as they are.
 */
export function mapSendError(err: unknown, t: (key: string, values?: Record<string, unknown>) => string): string {
  const text = err instanceof Error ? err.message : String(err);
  const writeFailed = "ERR_J2534_WRITE_FAILED:";
  if (text.startsWith(writeFailed)) {
    const message = text
      .slice(writeFailed.length)
      .replace(/; accepted=\d+\/\d+$/, "")
      .trim();
    return t("send.error.not_sent", { message });
  }
  if (text.startsWith("ERR_J2534_SEND_CANCELLED:")) return t("send.error.cancelled");
  return mapJ2534Error(text, t);
}

// --- history ---------------------------------------------------------------------

export function sameFrame(a: SentFrame, b: SentFrame): boolean {
  return (
    a.id === b.id &&
    a.extended === b.extended &&
    a.isFd === b.isFd &&
    a.data.length === b.data.length &&
    a.data.every((v, i) => v === b.data[i])
  );
}

/** A sent frame in front of the history, unless the newest entry is the same frame. */
export function addToHistory(history: readonly SentFrame[], frame: SentFrame): SentFrame[] {
  if (history.length > 0 && sameFrame(history[0], frame)) return [...history];
  return [frame, ...history].slice(0, HISTORY_MAX);
}

/** A resent entry moved to the front. */
export function moveToFront(history: readonly SentFrame[], index: number): SentFrame[] {
  if (index < 0 || index >= history.length) return [...history];
  return [history[index], ...history.filter((_, i) => i !== index)].slice(0, HISTORY_MAX);
}

export function historyIdText(f: SentFrame): string {
  return f.id
    .toString(16)
    .toUpperCase()
    .padStart(f.extended ? 8 : 3, "0");
}

export function hexBytesText(data: readonly number[]): string {
  return data.map((b) => b.toString(16).toUpperCase().padStart(2, "0")).join(" ");
}

// --- stored state ----------------------------------------------------------------

export interface SendDialogState {
  tab: "single" | "sequence";
  singleId: string;
  singleData: string;
  singleExtended: boolean;
  singleFd: boolean;
  singlePadding: boolean;
  singlePadDlc: number;
  singlePadByte: string;
  seqMode: "repeat" | "sweep" | "custom";
  seqId: string;
  seqData: string;
  seqExtended: boolean;
  seqFd: boolean;
  seqPadding: boolean;
  seqPadDlc: number;
  seqPadByte: string;
  rateMode: RateMode;
  rateValue: number;
  repeatCount: number;
  sweepStartId: string;
  sweepEndId: string;
  sweepStep: number;
  sweepData: string;
  sweepExtended: boolean;
  customText: string;
  customLoop: boolean;
  history: SentFrame[];
}

export const defaultSendDialogState: Readonly<SendDialogState> = Object.freeze({
  tab: "single",
  singleId: "",
  singleData: "",
  singleExtended: false,
  singleFd: false,
  singlePadding: true,
  singlePadDlc: 8,
  singlePadByte: "AA",
  seqMode: "repeat",
  seqId: "",
  seqData: "",
  seqExtended: false,
  seqFd: false,
  seqPadding: true,
  seqPadDlc: 8,
  seqPadByte: "AA",
  rateMode: "fps",
  rateValue: 10,
  repeatCount: 10,
  sweepStartId: "",
  sweepEndId: "",
  sweepStep: 1,
  sweepData: "",
  sweepExtended: false,
  customText: "",
  customLoop: false,
  history: [],
}) as SendDialogState;

export const SEND_DIALOG_STORAGE_KEY = "quorvane-send-dialog";
export const SEND_DIALOG_FILE = "send-dialog.json";

const choices: Partial<Record<keyof SendDialogState, readonly string[]>> = {
  tab: ["single", "sequence"],
  seqMode: ["repeat", "sweep", "custom"],
  rateMode: ["fps", "interval"],
};

function isSentFrame(v: unknown): v is SentFrame {
  if (typeof v !== "object" || v === null) return false;
  const f = v as Record<string, unknown>;
  return (
    Number.isInteger(f.id) &&
    (f.id as number) >= 0 &&
    typeof f.extended === "boolean" &&
    typeof f.isFd === "boolean" &&
    Array.isArray(f.data) &&
    f.data.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)
  );
}

function validStateValue(key: keyof SendDialogState, value: unknown): boolean {
  const allowed = choices[key];
  if (allowed) return typeof value === "string" && allowed.includes(value);
  const def = defaultSendDialogState[key];
  if (key === "history") return Array.isArray(value);
  if (typeof def === "number") return typeof value === "number" && Number.isFinite(value);
  return typeof value === typeof def;
}

/**
 * Stored values over `base`, key by key. A value of the wrong kind keeps the
 * base value of that key, so a hand-edited or damaged file cannot break the
 * dialog; the history keeps only well-formed frames.
 */
export function mergeSendDialogState(base: SendDialogState, stored: unknown): SendDialogState {
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return base;
  const out: Record<string, unknown> = { ...base };
  for (const key of Object.keys(defaultSendDialogState) as (keyof SendDialogState)[]) {
    if (!(key in stored)) continue;
    const value = (stored as Record<string, unknown>)[key];
    if (!validStateValue(key, value)) continue;
    out[key] = key === "history" ? (value as unknown[]).filter(isSentFrame).slice(0, HISTORY_MAX) : value;
  }
  return out as unknown as SendDialogState;
}

/** Parses a stored text; unreadable text gives null. */
export function parseStoredState(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

/** The compact stored form: all keys in their fixed order. */
export function serializeSendDialogState(s: SendDialogState): string {
  const ordered: Record<string, unknown> = {};
  for (const key of Object.keys(defaultSendDialogState) as (keyof SendDialogState)[]) ordered[key] = s[key];
  return JSON.stringify(ordered);
}
