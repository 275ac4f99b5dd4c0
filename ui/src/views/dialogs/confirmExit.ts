// The question before the window closes: while a logger or adapter is
// connected, or while recorded frames did not come from a loaded source.

import i18next from "i18next";
import { askDialog, destroyWindow } from "../../host";
import type { AskFn } from "./confirmClear";

export interface ExitState {
  /** The connection status's `connected` (`active` alone does not count). */
  connected: boolean;
  /** Frames in the frame store. */
  storedFrames: number;
  /** The loaded source's display name; null while live. */
  loadedFileName: string | null;
}

/**
 * Yes when the window may close. Asks while connected, else while frames are
 * held that no loaded source explains (saving a recording does not count).
 * A question that cannot be asked keeps the window: data is not dropped on a
 * broken dialog.
 */
export async function confirmExit(state: ExitState, ask: AskFn = askDialog): Promise<boolean> {
  let key: string | null = null;
  if (state.connected) key = "app.confirm.exit_connected";
  else if (!state.loadedFileName && state.storedFrames > 0) key = "app.confirm.exit_unsaved";
  if (key === null) return true;
  try {
    return (await ask(i18next.t(key), { title: i18next.t("app.confirm.exit_title"), kind: "warning" })) === true;
  } catch (err) {
    console.error("Failed to ask before exiting:", err);
    return false;
  }
}

/** The Exit menu entry and the window's close request: ask, then destroy the window on yes. */
export async function requestExit(
  state: ExitState,
  ops: { ask?: AskFn; destroy?: () => Promise<void> } = {},
): Promise<void> {
  if (!(await confirmExit(state, ops.ask))) return;
  try {
    await (ops.destroy ?? destroyWindow)();
  } catch (err) {
    console.error("Failed to close window:", err);
  }
}
