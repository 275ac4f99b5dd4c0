// The developer palette's commands: pretend an older version and check,
// clear that pretence, and send a crash-report test from each side.

import { sendNativeTestEvent } from "../host";
import type { PaletteCommand } from "../views";
import { captureCrashMessage } from "./crashReporting";

export interface PaletteActions {
  setUpdateVersionOverride: (value: string | null) => void;
  runUpdateCheck: (request: { manual: boolean; version?: string }) => Promise<void>;
}

export const INTERFACE_TEST_MESSAGE = "Quorvane test event (interface)";

export function developerCommands(actions: PaletteActions): PaletteCommand[] {
  return [
    {
      id: "update:simulate-old",
      label: "Simulate older version (0.0.0) and check for updates",
      run: async () => {
        actions.setUpdateVersionOverride("0.0.0");
        await actions.runUpdateCheck({ manual: true, version: "0.0.0" });
      },
    },
    {
      id: "update:clear-override",
      label: "Clear update version override",
      run: () => actions.setUpdateVersionOverride(null),
    },
    {
      id: "crash:test-interface",
      label: "Send a crash-report test event from the interface",
      run: () => {
        if (captureCrashMessage(INTERFACE_TEST_MESSAGE) === "") console.warn("Crash reporting is off in this build.");
      },
    },
    {
      id: "crash:test-native",
      label: "Send a crash-report test event from the native side",
      run: () => sendNativeTestEvent(),
    },
  ];
}
