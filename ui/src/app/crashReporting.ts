// The interface's own crash reporting: uncaught errors and unhandled
// rejections of the page go to the same endpoint as the native side's
// reports (the build setting QUORVANE_CRASH_ENDPOINT, handed to the
// interface build). Without an endpoint nothing starts and nothing is sent.

import * as Sentry from "@sentry/browser";

export const APP_VERSION: string = __QUORVANE_VERSION__;
export const CRASH_ENDPOINT: string = __QUORVANE_CRASH_ENDPOINT__;

export interface CrashReportingOptions {
  /** The endpoint (a DSN with its public key); empty turns reporting off. */
  dsn?: string;
  release?: string;
  environment?: string;
  /** Replaces the network transport (tests). */
  transport?: Sentry.BrowserOptions["transport"];
}

/** Starts crash reporting; false (and nothing started) without an endpoint. */
export function startCrashReporting(options: CrashReportingOptions = {}): boolean {
  const dsn = (options.dsn ?? CRASH_ENDPOINT).trim();
  if (dsn === "") return false;
  try {
    Sentry.init({
      dsn,
      release: options.release ?? `quorvane@${APP_VERSION}`,
      environment: options.environment ?? "production",
      ...(options.transport ? { transport: options.transport } : {}),
      // Crashes and errors only: no session pings.
      integrations: (defaults) => defaults.filter((i) => i.name !== "BrowserSession"),
    });
    return true;
  } catch (err) {
    console.error("Failed to start crash reporting:", err);
    return false;
  }
}

/** Sends a message event (the developer palette's test event); "" when reporting is off. */
export function captureCrashMessage(message: string): string {
  if (!Sentry.getClient()) return "";
  return Sentry.captureMessage(message, "info");
}

/** Waits up to `timeoutMs` for queued events; true when all went out. */
export function flushCrashReports(timeoutMs = 2000): Promise<boolean> {
  return Sentry.getClient() ? Sentry.flush(timeoutMs) : Promise.resolve(true);
}
