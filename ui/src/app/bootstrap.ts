// Start of the interface, before the root view exists: translation tables,
// language, translation library, context-menu suppression, crash reporting,
// then the root view into #root. In automation mode the page also offers
// `window.__quorvaneTest` to end-to-end tests.

import { captureTexts, intakeTimes, recordIntakeTimes } from "../capture";
import { connectionTexts } from "../connection";
import { eventDeliveries, invokeCommand, listenEvent, listenerCount, restoreWindowState, showWindow } from "../host";
import { initI18n, mergeTexts, type LanguageTexts } from "../i18n";
import { updateTexts } from "../update";
import { recordDrawnRows, viewTexts } from "../views";
import { currentViews, openForTest, type AppViews } from "./automation";
import { startCrashReporting } from "./crashReporting";
import { holdCaptureDrawings } from "./useCapture";
import { detectInitialLanguage, languageTexts } from "./language";
import { menuTexts } from "./menuTexts";
import { exportTexts, pdfTexts, setExportLimits } from "../exports";
import { appTexts } from "./texts";
import { loadingTexts } from "./loading";

declare global {
  interface Window {
    __quorvaneAutomation?: boolean;
  }
}

/** Every feature's texts and the root view's own, merged per language. */
export function translationTables(): LanguageTexts {
  const all: readonly LanguageTexts[] = [
    captureTexts,
    connectionTexts,
    ...viewTexts,
    exportTexts,
    pdfTexts,
    updateTexts,
    appTexts,
    menuTexts,
    languageTexts,
    loadingTexts,
  ];
  return { en: mergeTexts(...all.map((t) => t.en)), de: mergeTexts(...all.map((t) => t.de)) };
}

function storage(): Pick<Storage, "getItem"> | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** True when the desktop program was started for automated tests. */
function automationMode(): boolean {
  return typeof window !== "undefined" && window.__quorvaneAutomation === true;
}

function exposeTestHooks(): void {
  if (!automationMode()) return;
  recordDrawnRows(true);
  recordIntakeTimes(true);
  const hooks: NonNullable<Window["__quorvaneTest"]> = {
    invokeCommand,
    listenEvent,
    views: (): AppViews | null => currentViews(),
    open: (path: string) => openForTest(path),
    intakeTimes,
    listenerCount,
    eventDeliveries,
    holdCaptureDrawings,
    exportLimits: (limits) => setExportLimits({ pdfRows: limits?.pdfRows, partBytes: limits?.partBytes }),
  };
  window.__quorvaneTest = hooks;
}

function suppressContextMenu(): void {
  // The web view's own menu offers nothing useful; views draw their own.
  window.addEventListener("contextmenu", (e) => e.preventDefault());
}

/**
 * Starts the interface: language and translations, context menu, crash
 * reporting, the window's saved geometry; renders the root view and only then
 * shows the window, which the shell creates hidden.
 */
export async function bootstrapUi(root: HTMLElement, render: (root: HTMLElement) => void): Promise<void> {
  const tables = translationTables();
  const language = detectInitialLanguage(storage(), navigator.language);
  await initI18n(language, tables);
  suppressContextMenu();
  startCrashReporting();
  exposeTestHooks();
  try {
    await restoreWindowState("main");
  } catch (err) {
    console.error("Failed to restore window state:", err);
  }
  render(root);
  try {
    await showWindow("main");
  } catch (err) {
    console.error("Failed to show window:", err);
  }
}
