// The shell's window operations, as typed functions.

import { invokeCommand } from "./ipc";

/** Every piece of window state the shell saves (size, position, maximised, visible, decorations, full screen). */
export const ALL_WINDOW_STATE = 63;

/** Restores the saved geometry of a window. */
export async function restoreWindowState(label: string, flags = ALL_WINDOW_STATE): Promise<void> {
  await invokeCommand("plugin:window-state|restore_state", { label, flags });
}

/** Shows a window (the shell creates the main window hidden). */
export async function showWindow(label: string): Promise<void> {
  await invokeCommand("plugin:window|show", { label });
}

/** Events of the window: files dragged over and dropped, and the native menu's items. */
export const WINDOW_EVENTS = {
  dragEnter: "drag-enter",
  dragLeave: "drag-leave",
  dragDrop: "drag-drop",
  /** The payload is the menu item's id. */
  menuEvent: "menu-event",
  /**
   * The user (or the program) asked to close the window. While anyone
   * listens, the shell leaves the window open and the interface decides.
   */
  closeRequested: "close-requested",
} as const;
