// Menu inputs for the tests of the menu bridge.

import type { MenuInputs } from "../app/menuBridge";

/** Menu inputs of an idle window: nothing held, nothing connected, default settings. */
export const idleMenuInputs: MenuInputs = Object.freeze({
  frameCount: 0,
  messageCount: 0,
  messagesOnlySource: false,
  active: false,
  mode: "tcp",
  loggers: [],
  hostPortValid: false,
  theme: "system",
  locale: "system",
  showQualityTest: false,
  recentFiles: [],
  plugins: [],
  failedPlugins: [],
  updateInstalling: false,
  siteLinks: true,
});
