// The reconnect banner: what each reconnect step shows and how the
// countdown to the next retry runs down.

import type { ReconnectStatus } from "../host";

type Translate = (key: string, values?: Record<string, unknown>) => string;

export type BannerTone = "warning" | "error" | "success";

export interface BannerState {
  text: string | null;
  tone: BannerTone;
  retryDelayMs: number | null;
  retryStartMs: number | null;
}

export const emptyBanner: BannerState = Object.freeze({
  text: null,
  tone: "warning",
  retryDelayMs: null,
  retryStartMs: null,
});

/** The success line stays this long while the connection is up. */
export const RESTORED_LINE_MS = 3000;
export const COUNTDOWN_TICK_MS = 100;

/** The banner after a reconnect step; null for a step the banner ignores. */
export function bannerFor(status: ReconnectStatus, nowMs: number, t: Translate): BannerState | null {
  const attempt = status.attempt;
  switch (status.state) {
    case "scheduled": {
      const delay = typeof status.delayMs === "number" ? status.delayMs : null;
      return {
        text: t("connection.reconnect.scheduled", { attempt }),
        tone: "warning",
        retryDelayMs: delay,
        retryStartMs: delay !== null && delay !== 0 ? nowMs : null,
      };
    }
    case "failed": {
      const text =
        typeof status.error === "string"
          ? t("connection.reconnect.failed_with_error", { attempt, error: status.error })
          : t("connection.reconnect.failed", { attempt });
      return { ...emptyBanner, text, tone: "error" };
    }
    case "restored":
      return { ...emptyBanner, text: t("connection.reconnect.restored", { attempt }), tone: "success" };
    default:
      return null;
  }
}

/** Milliseconds left until the retry, never below 0; null without a running countdown. */
export function retryRemaining(banner: BannerState, nowMs: number): number | null {
  if (!banner.retryDelayMs || banner.retryStartMs === null) return null;
  return Math.max(0, banner.retryDelayMs - (nowMs - banner.retryStartMs));
}

/** Share of the wait still left at `nowMs`, 0..1; null without a running countdown. */
export function reconnectProgress(banner: BannerState, nowMs: number): number | null {
  const remaining = retryRemaining(banner, nowMs);
  const delay = banner.retryDelayMs;
  if (remaining === null || delay === null || delay <= 0) return null;
  return Math.min(1, remaining / delay);
}

/**
 * The countdown's share of the wait still left (0..1, null without one), for
 * the bar alone to read. It changes every 100 ms while a reconnect waits; as
 * the root view's state it made the whole window draw again that often for as
 * long as the wait lasted.
 */
export class ReconnectCountdown {
  private value: number | null = null;
  private readonly listeners = new Set<() => void>();

  readonly get = (): number | null => this.value;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  set(value: number | null): void {
    if (value === this.value) return;
    this.value = value;
    for (const listener of this.listeners) listener();
  }
}
