import { invokeCommand, listenEvent } from "./ipc";

/** True when the desktop program was started for automated tests. */
function exposeTestHooks(): void {
  if (typeof window !== "undefined" && (window as { __quorvaneAutomation?: boolean }).__quorvaneAutomation) {
    window.__quorvaneTest = { invokeCommand, listenEvent };
  }
}

/**
 * Starts the interface: restores the window's saved geometry, renders the root
 * view and only then shows the window, which the shell creates hidden.
 */
export async function bootstrap(root: HTMLElement, render: (root: HTMLElement) => void): Promise<void> {
  exposeTestHooks();
  // The web view's own context menu offers nothing useful here.
  document.addEventListener("contextmenu", (e) => e.preventDefault());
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
