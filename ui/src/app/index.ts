// The root of the interface: start-up, the root view and the hooks that wire
// it to the capture.

export { bootstrapUi, translationTables } from "./bootstrap";
export { App, type AppActions } from "./app";
export { useCaptureCore, type CaptureHandle } from "./useCapture";
export { appTexts } from "./texts";
