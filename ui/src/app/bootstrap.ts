// Start of the interface, before the root view exists: translation tables,
// language, translation library, context-menu suppression, crash reporting,
// then the root view into #root. In automation mode the page also offers
// `window.__quorvaneTest` to end-to-end tests.

import { de, en, initI18n, mergeTexts, type TextTable } from "../i18n";
import { recordDrawnRows } from "../views/drawnRows";
import { currentViews, type AppViews } from "./automation";
import { startCrashReporting } from "./crashReporting";
import { invokeCommand, listenEvent } from "./ipc";
import { detectInitialLanguage } from "./language";
import { appTexts } from "./texts";

declare global {
  interface Window {
    __quorvaneAutomation?: boolean;
  }
}

/** The English and German tables with the root view's own texts. */
export function translationTables(): { en: TextTable; de: TextTable } {
  return { en: mergeTexts(en, appTexts.en), de: mergeTexts(de, appTexts.de) };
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
  const hooks: NonNullable<Window["__quorvaneTest"]> = {
    invokeCommand,
    listenEvent,
    views: (): AppViews | null => currentViews(),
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
    await invokeCommand("plugin:window-state|restore_state", { label: "main", flags: 63 });
  } catch (err) {
    console.error("Failed to restore window state:", err);
  }
  render(root);
  try {
    await invokeCommand("plugin:window|show", { label: "main" });
  } catch (err) {
    console.error("Failed to show window:", err);
  }
}
