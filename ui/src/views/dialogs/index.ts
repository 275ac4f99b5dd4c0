// Dialogs: the plug-in information dialog and the question before clearing.

export { PluginInfoDialog, type PluginInfoDialogProps } from "./PluginInfoDialog";
export { LogMetadataDialog, topIdLabel, ipAddresses, type LogMetadataDialogProps } from "./logMetadataDialog";
export { confirmClearCapture, type AskFn } from "./confirmClear";
export { dialogTexts } from "./texts";
