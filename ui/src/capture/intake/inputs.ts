// The root view's values the intake reads, once per batch.

import { isSmartCaptureActive, type FilterState } from "../../engine";

/** Root-view values the intake reads once per batch. */
export interface CaptureInputs {
  /** Recording-ID filter text of the connection panel. */
  recordingIdFilter: string;
  filter: FilterState;
  /** The developer palette owns the search field. */
  commandMode: boolean;
  /** The loaded source holds transport messages only (pcapng capture, Vorlix log). */
  messageOnlySource: boolean;
  /** A file is loaded (a source path is set). */
  sourceFileLoaded: boolean;
  qualityTestEnabled: boolean;
  /** Quality-test target identifier as typed ("7E0"). */
  qualityTestTarget: string;
}

/** Whether Smart Capture filters the messages under these inputs. */
export function smartCaptureActiveFor(inp: CaptureInputs): boolean {
  return isSmartCaptureActive(inp.filter.isotpAddressing, inp.filter.smartHints, inp.messageOnlySource);
}

/**
 * The quality-test target as a number: hexadecimal, leading blanks and "0x"
 * allowed, reading stops at the first other character; NaN when capture is
 * off or no digit is found.
 */
export function qualityTestTargetId(enabled: boolean, text: string): number {
  if (!enabled) return NaN;
  return parseInt(text, 16);
}
