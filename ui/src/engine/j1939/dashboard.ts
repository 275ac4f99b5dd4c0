// The J1939 dashboard's model: one state per (source address, PGN, field)
// fed incrementally from the decoded payload messages, sampled into a short
// history, and shown only once its value has changed.

import type { TransportMessage } from "../transport/types";
import { pgnCatalogText, sourceAddressName } from "./catalog";
import { decodeJ1939Fields } from "./decode";

/** Samples kept per field. */
export const DASHBOARD_HISTORY = 120;
/** Capture time between two samples of one field, in µs. */
export const DASHBOARD_SAMPLE_GAP_US = 50_000;
export const SPARKLINE_WIDTH = 140;
export const SPARKLINE_HEIGHT = 36;
export const SPARKLINE_MARGIN = 2;

export interface DashboardSample {
  t: number;
  v: number;
}

/** What the view receives per field. */
export interface DashboardField {
  key: string;
  pgn: number;
  pgnLabel: string;
  fieldName: string;
  sourceAddress: number;
  sourceName: string;
  currentValue: string;
  numericValue: number;
  units: string;
  history: DashboardSample[];
  lastUpdated: number;
  hasVaried: boolean;
}

export interface DashboardGroup {
  name: string;
  fields: DashboardField[];
}

export interface DashboardModel {
  /** Source address → its fields, in order of first appearance. */
  ecuGroups: Map<number, DashboardGroup>;
}

interface FieldState extends DashboardField {
  /** `timestamp_us` of the last sample; 0 at creation. */
  lastSampledAt: number;
  initialValue: number;
}

/** The field states and how many messages they have consumed; lives as long as the root view. */
export class DashboardState {
  readonly fields = new Map<string, FieldState>();
  consumed = 0;
}

/** The catalogue's name of an address, else "SA 0x" and the address in hexadecimal. */
export function dashboardSourceName(address: number): string {
  return sourceAddressName(address) ?? "SA 0x" + address.toString(16).toUpperCase();
}

function consume(state: DashboardState, m: TransportMessage): void {
  const meta = m.j1939Meta;
  if (!meta || (m.messageKind !== undefined && m.messageKind !== "payload")) return;
  const details = decodeJ1939Fields(meta.pgn, m.data);
  const sa = meta.sourceAddress;
  const t = m.timestamp_us;
  for (const d of details) {
    const v = d.numericValue;
    if (v === undefined || !Number.isFinite(v)) continue;
    const key = `${sa}:${meta.pgn}:${d.name}`;
    let f = state.fields.get(key);
    if (!f) {
      f = {
        key,
        pgn: meta.pgn,
        pgnLabel: pgnCatalogText(meta.pgn) ?? "",
        fieldName: d.name,
        sourceAddress: sa,
        sourceName: dashboardSourceName(sa),
        currentValue: d.value,
        numericValue: v,
        units: d.units ?? "",
        history: [],
        lastUpdated: t,
        lastSampledAt: 0,
        initialValue: v,
        hasVaried: false,
      };
      state.fields.set(key, f);
    }
    f.currentValue = d.value;
    f.numericValue = v;
    f.lastUpdated = t;
    if (v !== f.initialValue) f.hasVaried = true;
    if (t - f.lastSampledAt >= DASHBOARD_SAMPLE_GAP_US) {
      f.history.push({ t, v });
      if (f.history.length > DASHBOARD_HISTORY) f.history.splice(0, f.history.length - DASHBOARD_HISTORY);
      f.lastSampledAt = t;
    }
  }
}

const collator = new Intl.Collator();

/**
 * Consumes the messages appended since the last call and returns the fields
 * that have varied, grouped by source address. Nothing is consumed while the
 * protocol is not J1939 or the dashboard is hidden; a count below the consumed
 * one (the list was cleared or replaced) drops every state first.
 */
export function buildDashboardModel(
  state: DashboardState,
  messages: readonly TransportMessage[],
  messageCount: number,
  isJ1939: boolean,
  shown: boolean,
): DashboardModel {
  const ecuGroups = new Map<number, DashboardGroup>();
  if (!isJ1939 || !shown) return { ecuGroups };
  if (messageCount < state.consumed) {
    state.fields.clear();
    state.consumed = 0;
  }
  const end = Math.min(messageCount, messages.length);
  for (let i = state.consumed; i < end; i++) consume(state, messages[i]);
  state.consumed = messageCount;

  for (const f of state.fields.values()) {
    if (!f.hasVaried) continue;
    let group = ecuGroups.get(f.sourceAddress);
    if (!group) {
      group = { name: f.sourceName, fields: [] };
      ecuGroups.set(f.sourceAddress, group);
    }
    const { lastSampledAt: _sampled, initialValue: _initial, ...visible } = f;
    group.fields.push({ ...visible, history: f.history.slice() });
  }
  for (const g of ecuGroups.values())
    g.fields.sort((a, b) => a.pgn - b.pgn || collator.compare(a.fieldName, b.fieldName));
  return { ecuGroups };
}

export interface Sparkline {
  linePath: string;
  fillPath: string;
  lo: number;
  hi: number;
}

/** Line and area paths of a field's history in the 140 × 36 box; none with fewer than 2 samples. */
export function buildSparkline(samples: readonly DashboardSample[]): Sparkline | undefined {
  const n = samples.length;
  if (n < 2) return undefined;
  let lo = Infinity;
  let hi = -Infinity;
  for (const s of samples) {
    if (s.v < lo) lo = s.v;
    if (s.v > hi) hi = s.v;
  }
  if (hi === lo) hi = lo + 1;
  const m = SPARKLINE_MARGIN;
  const step = (SPARKLINE_WIDTH - 2 * m) / (n - 1);
  const scale = (SPARKLINE_HEIGHT - 2 * m) / (hi - lo);
  const bottom = SPARKLINE_HEIGHT - m;
  const points: string[] = [];
  let lastX = m;
  for (let i = 0; i < n; i++) {
    lastX = m + i * step;
    const y = bottom - (samples[i].v - lo) * scale;
    points.push(`${lastX.toFixed(1)},${y.toFixed(1)}`);
  }
  const linePath = "M" + points.join("L");
  const fillPath = `${linePath}L${lastX.toFixed(1)},${bottom.toFixed(1)}L${m.toFixed(1)},${bottom.toFixed(1)}Z`;
  return { linePath, fillPath, lo, hi };
}

/** A value with fewer decimals the larger it is. */
export function formatDashboardValue(value: number): string {
  const a = Math.abs(value);
  const digits = a >= 100_000 ? 0 : a >= 100 ? 1 : a >= 10 ? 2 : 3;
  return value.toFixed(digits);
}

export interface UnitStyle {
  /** Sparkline stroke; the fill is the same colour at 15 % opacity. */
  stroke: string;
  /** Class of the value text. */
  valueClass: string;
}

const UNIT_STYLES: Record<string, UnitStyle> = {
  rpm: { stroke: "#fb923c", valueClass: "j1939-val-rpm" },
  "km/h": { stroke: "#4ade80", valueClass: "j1939-val-speed" },
  "deg C": { stroke: "#22d3ee", valueClass: "j1939-val-temp" },
  "°C": { stroke: "#22d3ee", valueClass: "j1939-val-temp" },
  "%": { stroke: "#facc15", valueClass: "j1939-val-percent" },
  V: { stroke: "#c084fc", valueClass: "j1939-val-voltage" },
  kPa: { stroke: "#fb7185", valueClass: "j1939-val-pressure" },
  km: { stroke: "#34d399", valueClass: "j1939-val-distance" },
};
const DEFAULT_STYLE: UnitStyle = { stroke: "#60a5fa", valueClass: "j1939-val-default" };

/** Colour of a field's value and sparkline by its units. */
export function unitStyle(units: string): UnitStyle {
  return Object.prototype.hasOwnProperty.call(UNIT_STYLES, units) ? UNIT_STYLES[units] : DEFAULT_STYLE;
}
