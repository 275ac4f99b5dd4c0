// Intake inputs as the root view hands them to the capture core.

import { type CaptureInputs } from "../capture";
import { defaultFilterState, type FilterState } from "../engine";

/** Intake inputs with everything off. */
export function inputsOf(
  changes: Partial<CaptureInputs> = {},
  filter: FilterState = defaultFilterState,
): CaptureInputs {
  return {
    recordingIdFilter: "",
    filter,
    commandMode: false,
    messageOnlySource: false,
    sourceFileLoaded: false,
    qualityTestEnabled: false,
    qualityTestTarget: "7E0",
    ...changes,
  };
}

/** A mutable inputs mirror, as the root view keeps one. */
export function inputsMirror(changes: Partial<CaptureInputs> = {}): {
  current: CaptureInputs;
  get: () => CaptureInputs;
} {
  const mirror = { current: inputsOf(changes), get: () => mirror.current };
  return mirror;
}
