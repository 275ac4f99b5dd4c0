// The native pcapng analysis: its command and progress event.

import { invokeCommand } from "./ipc";

/** Events of the pcapng analysis. */
export const PCAPNG_EVENTS = {
  /** {percent, count} while an analysis runs; not tied to one call. */
  progress: "pcapng-progress",
} as const;

/** Analyses the pcapng capture at `path`; rejects with the analysis' error text. */
export function parsePcapng<R>(path: string): Promise<R> {
  return invokeCommand<R>("parse_pcapng", { path });
}
