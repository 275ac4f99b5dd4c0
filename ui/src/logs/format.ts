// Duration and capture-time texts shown with a loaded log.

/** When this interface started; the upper bound of a plausible capture time is a year after it. */
const INTERFACE_START_MS = Date.now();

const YEAR_MS = 365 * 86_400_000;

/** 2006-01-01 00:00:00 UTC: nothing we read was logged before it. */
export const EARLIEST_PLAUSIBLE_US = 1_136_073_600_000_000;

/**
 * Duration from `startUs` to `endUs`: "850 ms", "12.35 s" or "3m 5.2s".
 * Decimals round to nearest with exact ties away from zero (toFixed does this).
 */
export function formatDuration(startUs: number, endUs: number): string {
  const ms = (endUs - startUs) / 1000;
  if (ms < 1000) return `${ms.toFixed(0)} ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(2)} s`;
  const minutes = Math.floor(ms / 60_000);
  return `${minutes}m ${((ms % 60_000) / 1000).toFixed(1)}s`;
}

/**
 * A capture time in the user's locale, or undefined when the value cannot be a
 * wall-clock time (a logger's own clock, a relative log): before 2006 or more
 * than a year after the interface started. `startMs` is for tests.
 */
export function formatPlausibleTime(timestampUs: number, startMs: number = INTERFACE_START_MS): string | undefined {
  if (!Number.isFinite(timestampUs)) return undefined;
  if (timestampUs < EARLIEST_PLAUSIBLE_US) return undefined;
  if (timestampUs / 1000 > startMs + YEAR_MS) return undefined;
  return new Date(timestampUs / 1000).toLocaleString();
}
