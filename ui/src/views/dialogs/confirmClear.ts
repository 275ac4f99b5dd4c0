// The question before the capture is cleared.

import i18next from "i18next";
import { type CaptureCore } from "../../capture";
import { askDialog, type AskOptions } from "../../host";

/** A yes/no question; the shell's native dialog by default. */
export type AskFn = (message: string, options: AskOptions) => Promise<boolean>;

/** The Clear action: asks first unless the store is empty; clears only on yes. */
export async function confirmClearCapture(
  core: Pick<CaptureCore, "store" | "status" | "clearCapture">,
  ask: AskFn = askDialog,
): Promise<void> {
  if (core.store.storedFrameCount === 0 && core.store.storedMessageCount === 0) {
    core.clearCapture();
    return;
  }
  const message = i18next.t(core.status.active ? "app.confirm.clear_buffer_connected" : "app.confirm.clear_buffer");
  const title = i18next.t("app.confirm.clear_title");
  let yes = false;
  try {
    yes = (await ask(message, { title, kind: "warning" })) === true;
  } catch (err) {
    console.error("Failed to ask before clearing:", err);
  }
  if (yes) core.clearCapture();
}
