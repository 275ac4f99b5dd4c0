// The views: the frame and message tables, panels and dialogs, and every
// view's texts.

import type { LanguageTexts } from "../i18n";
import { dialogTexts } from "./dialogs";
import { frameTableTexts } from "./frameTable";
import { messageTableTexts } from "./messageTable";
import { panelTexts } from "./panels";

export * from "./panels";
export * from "./dialogs";
export * from "./frameTable";
export * from "./messageTable";
export { drawnRows, recordDrawnRows, isRecordingDrawnRows, reportDrawnRows, type TableName } from "./drawnRows";

/** The texts of every view. */
export const viewTexts: readonly LanguageTexts[] = [panelTexts, dialogTexts, frameTableTexts, messageTableTexts];
