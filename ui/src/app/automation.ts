// The window as plain data for automated tests (automation mode only): the
// header and status texts, counts, the rows each table drew last, the
// selection and which overlays and dialogs are open.

import { drawnRows } from "../views";
import type { DialogId, MainArea } from "./layout";

export interface HeaderControlView {
  id: string;
  label: string;
  enabled: boolean;
  active: boolean;
}

export interface AppViews {
  header: { title: string; status: string; controls: HeaderControlView[] };
  mainArea: MainArea;
  counts: { storedFrames: number; storedMessages: number; filteredFrames: number; filteredMessages: number };
  /** The rows each table painted last, each the texts of its cells. */
  tables: { frames: string[][]; messages: string[][] };
  selection: { frame: number | null; measureFrame: number | null; message: number | null };
  search: { open: boolean; query: string; mode: string; resultText: string; matches: number; currentIndex: number };
  paused: boolean;
  splitPercent: number;
  overlays: { loading: boolean; loadingText: string; drop: boolean };
  dialogs: Record<DialogId, boolean>;
  /** The pass-thru side: the adapter paths listed, the chosen one, the steps of the last connect. */
  passThru: {
    offered: boolean;
    devices: string[];
    selected: string;
    steps: { step: string; status: string }[];
    connectionMode: string;
    connecting: boolean;
    error: string | null;
  };
  language: string;
  theme: string;
  /** File > Recent, newest first. */
  recentFiles: string[];
}

export type StateViews = Omit<AppViews, "header" | "tables" | "search"> & {
  search: Omit<AppViews["search"], "resultText">;
};

let source: (() => StateViews) | null = null;

/** The root view registers what it holds; null when it goes away. */
export function setViewsSource(next: (() => StateViews) | null): void {
  source = next;
}

function text(el: Element | null): string {
  return (el?.textContent ?? "").replace(/\s+/g, " ").trim();
}

/** What the window shows now; the texts are read from the page as drawn. */
export function currentViews(doc: Document = document): AppViews | null {
  if (!source) return null;
  const state = source();
  const controls = [...doc.querySelectorAll<HTMLButtonElement>("[data-header] [data-control]")].map((b) => ({
    id: b.dataset.control ?? "",
    label: b.title,
    enabled: !b.disabled,
    active: b.getAttribute("aria-pressed") === "true",
  }));
  return {
    ...state,
    header: {
      title: text(doc.querySelector("[data-header] [data-title]")),
      status: text(doc.querySelector("[data-header] [data-status]")),
      controls,
    },
    tables: { frames: drawnRows("frames"), messages: drawnRows("messages") },
    search: { ...state.search, resultText: text(doc.querySelector("[data-search-bar] [data-result-tone]")) },
  };
}

/** Outcome of opening a file for a test: whether it was loaded, and the text shown when it failed. */
export interface OpenOutcome {
  loaded: boolean;
  error: string | null;
}

let opener: ((path: string) => Promise<OpenOutcome>) | null = null;

/** The root view registers how a path is opened (as from the recent list); null when it goes away. */
export function setOpenSource(next: ((path: string) => Promise<OpenOutcome>) | null): void {
  opener = next;
}

/** Opens a file as a pick from the recent list does; resolves when the load has finished or failed. */
export async function openForTest(path: string): Promise<OpenOutcome> {
  if (!opener) return { loaded: false, error: "The window is not ready" };
  return opener(path);
}
