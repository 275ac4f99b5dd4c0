// Dialogs: the plug-in information, log metadata and about dialogs with the version badge,
// and the questions before clearing and before exiting; Send Feedback.

export { PluginInfoDialog, type PluginInfoDialogProps } from "./pluginInfoDialog";
export { LogMetadataDialog, topIdLabel, ipAddresses, type LogMetadataDialogProps } from "./logMetadataDialog";
export { AboutDialog, type AboutDialogProps } from "./aboutDialog";
export { VersionBadge, architectureTexts, type VersionBadgeProps } from "./versionBadge";
export { confirmClearCapture, type AskFn } from "./confirmClear";
export { confirmExit, requestExit, type ExitState } from "./confirmExit";
export {
  sendFeedback,
  feedbackBody,
  feedbackMailto,
  FEEDBACK_ADDRESS,
  type FeedbackContext,
  type FeedbackOps,
} from "./feedback";
export { dialogTexts } from "./texts";
export { ServiceDialog, type ServiceDialogProps } from "./serviceDialog";
