// Pass-thru adapters as the interface sees them: capability tests, channel
// kind, the recent-adapter list, the cards of the picker, the connect request
// and the translation of connect refusals.

import type { J2534Config, J2534DeviceInfo } from "../host";

export type Translate = (key: string, values?: Record<string, unknown>) => string;

/** What the capability tests read of a device record. */
export type DeviceCaps = Pick<
  J2534DeviceInfo,
  "supportsCan" | "supportsCanFd" | "supportsKline" | "canIso11898" | "supportedProtocols" | "channelKind"
>;

const squash = (label: string) => label.replace(/[\s_-]/g, "").toLowerCase();

function matchesProtocol(d: DeviceCaps, names: readonly string[]): boolean {
  const wanted = new Set(names.map(squash));
  return (d.supportedProtocols ?? []).some((p) => wanted.has(squash(p)));
}

export function supportsCan(d: DeviceCaps | null | undefined): boolean {
  if (!d) return false;
  if (typeof d.supportsCan === "boolean") return d.supportsCan;
  return d.channelKind === "can" || d.canIso11898 === true || matchesProtocol(d, ["CAN"]);
}

export function supportsCanFd(d: DeviceCaps | null | undefined): boolean {
  if (!d) return false;
  if (typeof d.supportsCanFd === "boolean") return d.supportsCanFd;
  return matchesProtocol(d, ["CAN-FD", "CAN FD"]);
}

export function supportsKline(d: DeviceCaps | null | undefined): boolean {
  if (!d) return false;
  if (typeof d.supportsKline === "boolean") return d.supportsKline;
  return d.channelKind === "kline" || matchesProtocol(d, ["ISO9141", "ISO 9141", "ISO14230", "ISO 14230"]);
}

/** The FD test of the option reconciliation: the flag, else a protocol reading "canfd". */
export function fdCapable(d: DeviceCaps | null | undefined): boolean {
  if (!d) return false;
  if (typeof d.supportsCanFd === "boolean") return d.supportsCanFd;
  return (d.supportedProtocols ?? []).some((p) => squash(p) === "canfd");
}

/** The only channel kind an adapter offers, or null when it offers both or neither. */
export function inferChannelKind(d: DeviceCaps | null | undefined): "can" | "kline" | null {
  if (!d) return null;
  const protos = (d.supportedProtocols ?? []).map(squash);
  const can =
    typeof d.supportsCan === "boolean"
      ? d.supportsCan
      : d.channelKind === "can" || d.canIso11898 === true || protos.includes("can");
  const kline =
    typeof d.supportsKline === "boolean"
      ? d.supportsKline
      : d.channelKind === "kline" || protos.includes("iso9141") || protos.includes("iso14230");
  if (can === kline) return null;
  return can ? "can" : "kline";
}

/** The first bit rate the adapter lists for K-Line, else 10400. */
export function defaultKlineBaud(d: Pick<J2534DeviceInfo, "baudRates"> | null | undefined): number {
  return d?.baudRates && d.baudRates.length > 0 ? d.baudRates[0] : 10400;
}

// --- recent adapters ---------------------------------------------------------

export const RECENT_ADAPTERS_KEY = "dunmarra.recent-adapters.v1";
export const RECENT_ADAPTERS_MAX = 3;

/** Non-empty strings in order, without later duplicates, at most three; anything else gives []. */
export function normalizeRecentIds(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const out: string[] = [];
  for (const v of value) {
    if (typeof v !== "string" || v === "" || out.includes(v)) continue;
    out.push(v);
    if (out.length === RECENT_ADAPTERS_MAX) break;
  }
  return out;
}

export function pushRecentId(list: readonly string[], id: string): string[] {
  return normalizeRecentIds([id, ...list]);
}

// --- cards -------------------------------------------------------------------

export interface AdapterCard {
  id: string;
  name: string;
  vendor: string;
  bitness?: number | null;
  apiVersion?: string | null;
  protocols: readonly string[];
  detail: string;
  disabled: boolean;
  unavailableReason?: string;
}

export function adapterCard(d: J2534DeviceInfo): AdapterCard {
  return {
    id: d.dllPath,
    name: d.name,
    vendor: d.vendor,
    bitness: d.bitness,
    apiVersion: d.apiVersion,
    protocols: d.supportedProtocols ?? [],
    detail: d.dllPath,
    disabled: !d.compatible || !d.available,
    ...(!d.available && d.unavailableReason ? { unavailableReason: d.unavailableReason } : {}),
  };
}

/** The enabled cards of the recent ids, in that order, and every other card sorted by name, then id. */
export function splitRecentAdapters(
  cards: readonly AdapterCard[],
  recentIds: readonly string[],
): { recent: AdapterCard[]; other: AdapterCard[] } {
  const recent: AdapterCard[] = [];
  for (const id of normalizeRecentIds(recentIds)) {
    const card = cards.find((c) => c.id === id);
    if (card && !card.disabled) recent.push(card);
  }
  const other = cards
    .filter((c) => !recent.includes(c))
    .sort((a, b) => a.name.localeCompare(b.name) || a.id.localeCompare(b.id));
  return { recent, other };
}

export type ProtocolBadgeKind = "can" | "isotp" | "kline" | "tp20" | "other";

export function protocolBadgeKind(label: string): ProtocolBadgeKind {
  if (label === "CAN" || label === "CAN-FD" || label === "SW-CAN") return "can";
  if (label.startsWith("ISO-TP")) return "isotp";
  if (label === "ISO 9141" || label === "ISO 14230") return "kline";
  if (label === "TP 2.0") return "tp20";
  return "other";
}

/** The API badge: "v" in front of a version that begins with a digit. */
export function apiBadgeText(api: string): string {
  return /^\d/.test(api) ? `v${api}` : api;
}

// --- options and the connect request ------------------------------------------

export interface PassThruOptions {
  protocol: "can" | "kline";
  baudRate: number;
  canMode: "classic" | "fd";
  dataBaudRate: number;
  termination: boolean;
  accessMode: "normal" | "listen_only";
  klineKeepalive: boolean;
}

/**
 * The changes that bring the options in line with the selected adapter: no
 * termination it cannot switch, no CAN FD it cannot carry, the protocol of a
 * one-kind adapter (with that protocol's default rate), and a K-Line rate it
 * lists. Empty when nothing needs to change.
 */
export function reconcileOptions(o: PassThruOptions, d: J2534DeviceInfo | null): Partial<PassThruOptions> {
  const out: Partial<PassThruOptions> = {};
  if (d?.supportsTermination !== true && o.termination) out.termination = false;
  if (d && !fdCapable(d) && o.canMode === "fd") out.canMode = "classic";
  const kind = inferChannelKind(d);
  if (kind !== null && o.protocol !== kind) return { ...out, ...protocolChange(kind, d) };
  if (o.protocol === "kline" && d?.baudRates && d.baudRates.length > 0 && !d.baudRates.includes(o.baudRate)) {
    out.baudRate = defaultKlineBaud(d);
  }
  return out;
}

/** A protocol switch: K-Line starts at the adapter's first rate, CAN at 500 kbit/s. */
export function protocolChange(
  p: "can" | "kline",
  d: J2534DeviceInfo | null,
): Pick<PassThruOptions, "protocol" | "baudRate"> {
  return { protocol: p, baudRate: p === "kline" ? defaultKlineBaud(d) : 500000 };
}

/** The access mode the connect uses: an adapter that cannot listen only on CAN connects normally. */
export function effectiveAccessMode(
  o: Pick<PassThruOptions, "protocol" | "accessMode">,
  d: J2534DeviceInfo | null,
): "normal" | "listen_only" {
  return o.protocol === "can" && d?.supportsListenOnly === false ? "normal" : o.accessMode;
}

export function buildJ2534Config(o: PassThruOptions, selectedId: string, d: J2534DeviceInfo | null): J2534Config {
  const can = o.protocol === "can";
  return {
    deviceName: d?.name || selectedId,
    baudRate: o.baudRate,
    ...(can ? { canMode: o.canMode } : {}),
    ...(can && o.canMode === "fd" ? { dataBaudRate: o.dataBaudRate } : {}),
    ...(d?.supportsTermination === true ? { termination: o.termination } : {}),
    channel: 0,
    protocol: o.protocol,
    accessMode: effectiveAccessMode(o, d),
    dllPath: selectedId,
    ...(can ? {} : { klineKeepalive: o.klineKeepalive }),
  };
}

/** Whether Connect may be pressed. An unavailable library is not excluded: it may have come back. */
export function canConnectPassThru(
  o: PassThruOptions,
  selectedId: string,
  d: J2534DeviceInfo | null,
  connecting: boolean,
  bridgeProblem: boolean,
): boolean {
  if (connecting || bridgeProblem || selectedId === "" || d?.compatible === false) return false;
  if (o.protocol === "kline" ? !supportsKline(d) : !supportsCan(d)) return false;
  if (o.protocol === "can" && o.canMode === "fd" && !(supportsCanFd(d) && o.dataBaudRate > 0)) return false;
  return true;
}

/**
 * The device a new list selects: the current selection's path, else the
 * remembered path, else the remembered name; paths compared in `normal` form.
 */
export function reselectDevice(
  devices: readonly J2534DeviceInfo[],
  current: string,
  rememberedPath: string | null,
  rememberedName: string,
  normal: (path: string) => string,
): J2534DeviceInfo | null {
  const byPath = (p: string) => devices.find((d) => normal(d.dllPath) === normal(p)) ?? null;
  if (current.trim() !== "") {
    const hit = byPath(current);
    if (hit) return hit;
  }
  if (rememberedPath) {
    const hit = byPath(rememberedPath);
    if (hit) return hit;
  }
  return devices.find((d) => d.name === rememberedName) ?? null;
}

// --- errors and progress -------------------------------------------------------

const PREFIXED: ReadonlyArray<[string, string]> = [
  ["ERR_J2534_DLL_LOAD:", "j2534.errors.dll_load"],
  ["ERR_J2534_OPEN:", "j2534.errors.open"],
  ["ERR_J2534_CONNECT:", "j2534.errors.connect"],
  ["ERR_J2534_FILTER:", "j2534.errors.filter"],
];

// How a running connection's bridge stopped: it gave no answer (and was
// ended), the library crashed it, or it ended otherwise. The native texts are
// English sentences behind a code; the call and the numbers are taken from them.
const BRIDGE_ENDINGS: ReadonlyArray<[RegExp, (m: RegExpMatchArray, t: Translate) => string]> = [
  [
    /^ERR_PASSRELAY_NO_ANSWER: .*\(no answer to (\S+) within ([\d.]+) s\)\.$/,
    (m, t) => t("j2534.errors.no_answer", { call: m[1], seconds: m[2] }),
  ],
  [
    /^ERR_PASSRELAY_CRASHED: .* during (\S+) \(the bridge ended with signal (.+)\)\.$/,
    (m, t) => t("j2534.errors.library_crashed", { call: m[1], signal: m[2] }),
  ],
  [
    /^ERR_PASSRELAY_ENDED: .* during (\S+) \(signal (.+)\)\.$/,
    (m, t) => t("j2534.errors.bridge_ended_signal", { call: m[1], signal: m[2] }),
  ],
  [
    /^ERR_PASSRELAY_ENDED: .* during (\S+) \(exit code (.+)\)\.$/,
    (m, t) => t("j2534.errors.bridge_ended_code", { call: m[1], code: m[2] }),
  ],
];

/** A connect refusal, or the failure that ended a running connection, as the user reads it. */
export function mapJ2534Error(err: unknown, t: Translate): string {
  const text = err instanceof Error ? err.message : String(err);
  for (const [pattern, render] of BRIDGE_ENDINGS) {
    const m = text.match(pattern);
    if (m) return render(m, t);
  }
  if (text.includes("ERR_J2534_ALREADY_CONNECTED")) return t("errors.connection.already_connected");
  if (text.includes("ERR_J2534_NOT_SUPPORTED")) return t("j2534.errors.not_supported");
  if (text.includes("ERR_J2534_DEVICE_NOT_FOUND")) return t("j2534.errors.device_not_found");
  if (text.includes("ERR_PASSRELAY_NOT_FOUND")) return t("j2534.errors.bridge_not_found");
  for (const [prefix, key] of PREFIXED) {
    if (text.startsWith(prefix)) return t(key, { message: text.slice(prefix.length).trim() });
  }
  if (text.includes("ERR_J2534_THREAD_START")) return t("errors.connection.thread_failed");
  return text;
}

export interface ProgressStep {
  step: string;
  status: string;
  message?: string | null;
}

/** The step list with `p` in place of the entry of its step, or appended. */
export function mergeProgress(steps: readonly ProgressStep[], p: ProgressStep): ProgressStep[] {
  const i = steps.findIndex((s) => s.step === p.step);
  if (i < 0) return [...steps, p];
  const out = steps.slice();
  out[i] = p;
  return out;
}

export const PROGRESS_ROWS = ["load_dll", "open_device", "connect_channel", "set_filter", "complete"] as const;

export interface ProgressSummary {
  failed: boolean;
  done: boolean;
  cancelled: boolean;
  firstError: ProgressStep | null;
}

export function summarizeProgress(steps: readonly ProgressStep[]): ProgressSummary {
  return {
    failed: steps.some((s) => s.status === "error"),
    done: steps.some((s) => s.step === "complete" && s.status === "success"),
    cancelled: steps.some((s) => s.step === "cancelled" && s.status === "error"),
    firstError: steps.find((s) => s.status === "error" && s.step !== "cancelled") ?? null,
  };
}
