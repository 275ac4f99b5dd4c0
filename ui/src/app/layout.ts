// The root view's layout decisions as plain functions: which main area is
// shown, where the split divider lands, which header controls are shown and
// enabled, and what the status indicator says.

import type { AddressingMode } from "../engine";

export type MainArea = "dashboard" | "messages" | "split" | "frames";

export interface MainAreaInputs {
  j1939DashboardOpen: boolean;
  isotpAddressing: AddressingMode;
  showIsoTp: boolean;
  messageOnlySource: boolean;
}

/** The main area, first match wins: dashboard, message table alone, both split, frame table alone. */
export function chooseMainArea(i: MainAreaInputs): MainArea {
  if (i.j1939DashboardOpen && i.isotpAddressing === "j1939" && i.showIsoTp) return "dashboard";
  if (i.showIsoTp && i.messageOnlySource) return "messages";
  if (i.showIsoTp) return "split";
  return "frames";
}

export const SPLIT_DEFAULT = 50;
export const SPLIT_MIN = 15;
export const SPLIT_MAX = 85;

/** The split percentage for a pointer at `pointerY` over an area starting at `areaTop` of height `areaHeight`. */
export function splitPercentAt(pointerY: number, areaTop: number, areaHeight: number): number {
  if (!(areaHeight > 0)) return SPLIT_DEFAULT;
  const percent = ((pointerY - areaTop) / areaHeight) * 100;
  return Math.min(SPLIT_MAX, Math.max(SPLIT_MIN, percent));
}

export type HeaderControlId = "pause" | "j1939" | "search" | "open" | "save" | "export" | "clear";

export interface HeaderControl {
  id: HeaderControlId;
  enabled: boolean;
  /** Drawn highlighted: pause shows "paused", j1939 and search show "open". */
  active: boolean;
  tooltipKey: string;
}

export interface HeaderInputs {
  connected: boolean;
  paused: boolean;
  isotpAddressing: AddressingMode;
  showIsoTp: boolean;
  j1939DashboardOpen: boolean;
  searchOpen: boolean;
  storedFrames: number;
  storedMessages: number;
  messageOnlySource: boolean;
}

/** The header's buttons that are shown, left to right, with their enablement. */
export function headerControls(i: HeaderInputs): HeaderControl[] {
  const hasData = i.storedFrames > 0 || i.storedMessages > 0;
  const out: HeaderControl[] = [];
  if (i.connected) {
    out.push({
      id: "pause",
      enabled: true,
      active: i.paused,
      tooltipKey: i.paused ? "app.header.resume_auto_scroll" : "app.header.pause_auto_scroll",
    });
  }
  if (i.isotpAddressing === "j1939" && i.showIsoTp) {
    out.push({ id: "j1939", enabled: true, active: i.j1939DashboardOpen, tooltipKey: "j1939_dashboard.toggle" });
  }
  out.push(
    { id: "search", enabled: hasData, active: i.searchOpen, tooltipKey: "app.header.search_hex" },
    { id: "open", enabled: true, active: false, tooltipKey: "app.header.open_log" },
    {
      id: "save",
      enabled: i.storedFrames > 0 && !i.messageOnlySource,
      active: false,
      tooltipKey: "app.header.save_log",
    },
    { id: "export", enabled: hasData, active: false, tooltipKey: "menu.export_pdf" },
    { id: "clear", enabled: hasData, active: false, tooltipKey: "app.header.clear" },
  );
  return out;
}

export type StatusIndicator =
  { kind: "recording" } | { kind: "source"; name: string; hasMetadata: boolean } | { kind: "none" };

/** Recording while connected; else the loaded source; else nothing. */
export function statusIndicator(connected: boolean, sourceName: string | null, hasMetadata: boolean): StatusIndicator {
  if (connected) return { kind: "recording" };
  if (sourceName !== null) return { kind: "source", name: sourceName, hasMetadata };
  return { kind: "none" };
}

/**
 * The overlays and dialogs in drawing order, each later one over the earlier
 * ones. Features that own a dialog render it into its slot.
 */
export const overlayOrder = [
  "loading",
  "drop",
  "pluginInfo",
  "logMetadata",
  "about",
  "help",
  "loggerList",
  "passThruProgress",
  "sendFrames",
  "pdfExport",
  "goTo",
] as const;

export type OverlayId = (typeof overlayOrder)[number];
export type DialogId = Exclude<OverlayId, "loading" | "drop">;
