// Starting and stopping a quality test from the panel.

import i18next from "i18next";
import { askDialog, type AskOptions } from "../../host";

export interface QualityTestControl {
  hasPackets: () => boolean;
  clearPackets: () => void;
  setEnabled: (enabled: boolean) => void;
}

/**
 * Start asks first while old packets exist and on yes (or without packets)
 * clears them and runs the test; no changes nothing. Stop only ends the
 * capture and keeps the packets.
 */
export async function setQualityTestEnabled(
  enabled: boolean,
  control: QualityTestControl,
  ask: (message: string, options: AskOptions) => Promise<boolean> = askDialog,
): Promise<void> {
  if (!enabled) {
    control.setEnabled(false);
    return;
  }
  if (control.hasPackets()) {
    let yes = false;
    try {
      yes = await ask(i18next.t("quality_test.confirm.restart_body"), {
        title: i18next.t("quality_test.confirm.restart_title"),
        kind: "warning",
      });
    } catch (err) {
      console.error("Failed to ask before a new quality test:", err);
    }
    if (!yes) return;
  }
  control.clearPackets();
  control.setEnabled(true);
}
