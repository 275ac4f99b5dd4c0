// The views: the frame and message tables, the J1939 dashboard, panels and
// dialogs, and every view's texts.

import type { LanguageTexts } from "../i18n";
import { dialogTexts } from "./dialogs";
import { frameTableTexts } from "./frameTable";
import { messageTableTexts } from "./messageTable";
import { j1939DashboardTexts } from "./j1939Dashboard";
import { helpTexts } from "./help";
import { panelTexts, qualityTestTexts } from "./panels";
import { passThruTexts } from "./passThru";

export * from "./panels";
export * from "./dialogs";
export * from "./frameTable";
export * from "./messageTable";
export * from "./j1939Dashboard";
export * from "./passThru";
export * from "./help";
export { drawnRows, recordDrawnRows, isRecordingDrawnRows, reportDrawnRows, type TableName } from "./drawnRows";
export { Choice, CloseButton, ConnectButton, DialogButton, IconButton, Modal } from "./chrome";

/** The texts of every view. */
export const viewTexts: readonly LanguageTexts[] = [
  panelTexts,
  qualityTestTexts,
  dialogTexts,
  frameTableTexts,
  messageTableTexts,
  j1939DashboardTexts,
  passThruTexts,
  helpTexts,
];
