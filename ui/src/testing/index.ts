// Helpers shared by tests and benchmarks. Nothing here needs Vitest; the fake
// clock of the capture-core tests and the canvas set-up of the table tests,
// which do, are ./fakeClock and ./canvasDom.

export { seededRandom } from "./random";
export { hex, bytes, ascii } from "./bytes";
export { frame, feed, canFrame, isotpMessage, loggerStream, type Processor } from "./frames";
export { inputsOf, inputsMirror } from "./capture";
export { RecordingContext, recordingCanvas, type TextCall, type RectCall } from "./recordingContext";
export { encodeBase64, packFrameColumns, packedPayload } from "./packed";
