// The intake of live frames: the queue the frame events fill and the
// animation frame drains, and the processing of one drained batch.

export { Intake } from "./intake";
export type { IntakeParts } from "./intake";
export { FrameQueue, DRAIN_FALLBACK_MS } from "./frameQueue";
export type { QueuedFrames } from "./frameQueue";
export { qualityTestTargetId, smartCaptureActiveFor } from "./inputs";
export type { CaptureInputs } from "./inputs";
export { recordIntakeTimes, intakeTimes, timedIntake } from "./intakeTimes";
export type { IntakeTimes } from "./intakeTimes";
