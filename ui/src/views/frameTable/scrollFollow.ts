// Scrolling of a canvas table: the kept virtual offset, following live
// traffic at the bottom, the user taking over (wheel, scroll bar, touch), and
// the windows in which scroll events caused by the table itself are not read
// as the user's. Both tables use it; it knows rows only through its host.

import { makeScrollMapping, type ScrollMapping } from "./scrollMapping";

/** A programmatic scroll's window, and the follow step's longer one. */
export const SCROLL_WINDOW_MS = 180;
export const FOLLOW_WINDOW_MS = 220;
/** The window is closed this long after it ends, unless a newer one was opened. */
export const WINDOW_CLOSE_DELAY_MS = 16;
/** Distance from the bottom that still counts as being at the bottom. */
export const BOTTOM_SLACK_PX = 30;
/** Narrowest strip at the right edge that counts as the scroll bar. */
export const MIN_SCROLLBAR_STRIP_PX = 12;

/** The scroll element as the follower reads and moves it. */
export interface ScrollElement {
  scrollTop: number;
  readonly scrollHeight: number;
  readonly clientHeight: number;
  readonly clientWidth: number;
  readonly offsetWidth: number;
}

/** Animation frames and timers (the window's by default; tests pass their own). */
export interface FrameClock {
  requestFrame(cb: () => void): number;
  cancelFrame(id: number): void;
  setTimer(cb: () => void, ms: number): number;
  clearTimer(id: number): void;
}

export const windowClock: FrameClock = {
  requestFrame: (cb) => requestAnimationFrame(() => cb()),
  cancelFrame: (id) => cancelAnimationFrame(id),
  setTimer: (cb, ms) => window.setTimeout(cb, ms),
  clearTimer: (id) => window.clearTimeout(id),
};

/** What the follower asks of its table. */
export interface ScrollHost {
  element(): ScrollElement | null;
  /** Height of all rows in pixels (virtual). */
  contentHeight(): number;
  /** Height of the visible area. */
  viewportHeight(): number;
  rowCount(): number;
  paint(virtualOffset: number): void;
  /** The user took over while the table was following. */
  onManualScroll(): void;
}

export class ScrollFollower {
  following: boolean;
  live: boolean;
  paused: boolean;
  virtualOffset = 0;
  mapping: ScrollMapping = makeScrollMapping(0, 0);
  /** True while scroll events are ours (a programmatic-scroll window is open). */
  programmatic = false;
  private windowToken = 0;
  private windowTimer: number | null = null;
  private paintRequest: number | null = null;
  private followRequest: number | null = null;
  /** A paint was asked for while a follow step was pending. */
  private paintAfterFollow = false;
  /** The offset of the last paint (null: none yet, or the data changed since). */
  private paintedOffset: number | null = null;
  /** The scroll position last set by the follower, to keep the exact virtual offset it meant. */
  private lastSetActual: number | null = null;

  constructor(
    private readonly host: ScrollHost,
    live: boolean,
    paused: boolean,
    private readonly clock: FrameClock = windowClock,
  ) {
    this.live = live;
    this.paused = paused;
    this.following = live && !paused;
  }

  /** Recomputes the mapping from the host's heights; returns whether it changed. */
  updateMapping(): boolean {
    const next = makeScrollMapping(this.host.contentHeight(), this.host.viewportHeight());
    const prev = this.mapping;
    const changed =
      next.enabled !== prev.enabled ||
      next.scrollContentHeight !== prev.scrollContentHeight ||
      next.virtualToActual(this.virtualOffset) !== prev.virtualToActual(this.virtualOffset) ||
      next.actualToVirtual(1) !== prev.actualToVirtual(1);
    this.mapping = next;
    return changed;
  }

  /**
   * After the mapping changed: while not following, puts the element back
   * where the kept virtual offset now lies (a difference of 1 px or less is
   * left alone). When rows went away under it (a filter, folded rows) the
   * offset moves up to the new bottom: kept beyond the content, it would
   * paint an empty table while the element shows its end.
   */
  keepPosition(): void {
    const el = this.host.element();
    if (!el || this.following) return;
    const bottom = this.bottomOffset();
    if (this.virtualOffset > bottom) {
      this.virtualOffset = bottom;
      this.requestPaint();
    }
    const wanted = this.mapping.virtualToActual(this.virtualOffset);
    if (Math.abs(el.scrollTop - wanted) > 1) this.setScroll(el, wanted, SCROLL_WINDOW_MS);
  }

  /** The root's live and pause switches changed. */
  setMode(live: boolean, paused: boolean): void {
    const resumed = (this.paused && !paused && live) || (!this.live && live && !paused);
    const wasFollowing = this.following;
    this.live = live;
    this.paused = paused;
    this.following = live && !paused;
    if (resumed && this.host.rowCount() > 0) {
      this.following = true;
      this.jumpToBottom();
    } else if (this.following && !wasFollowing) {
      this.followToBottom();
    }
  }

  /**
   * Paints at the kept offset in the next animation frame (one pending
   * request at most). While a follow step is pending it paints instead, at
   * its new offset, so one frame never paints twice.
   */
  requestPaint(): void {
    if (this.followRequest !== null) {
      this.paintAfterFollow = true;
      return;
    }
    if (this.paintRequest !== null) this.clock.cancelFrame(this.paintRequest);
    this.paintRequest = this.clock.requestFrame(() => {
      this.paintRequest = null;
      this.paint();
    });
  }

  private paint(): void {
    this.paintedOffset = this.virtualOffset;
    this.host.paint(this.virtualOffset);
  }

  /** A scroll event of the element. */
  onScroll(): void {
    const el = this.host.element();
    if (!el) return;
    const top = el.scrollTop;
    if (this.lastSetActual === null || Math.abs(top - this.lastSetActual) > 1) {
      this.virtualOffset = this.mapping.actualToVirtual(top);
      this.lastSetActual = null;
    }
    // The event of a position the table set and already painted needs no paint.
    if (this.virtualOffset !== this.paintedOffset || this.paintRequest !== null) this.requestPaint();
    if (this.programmatic) return;
    if (this.live && !this.paused && !this.following && distanceFromBottom(el) < BOTTOM_SLACK_PX) {
      this.following = true;
    }
  }

  /** A wheel event over the table: upwards, or anywhere away from the bottom, takes over. */
  onWheel(deltaY: number): void {
    const el = this.host.element();
    if (deltaY < 0 || (el !== null && distanceFromBottom(el) > BOTTOM_SLACK_PX)) this.pauseFollow();
  }

  /** A mouse press at `x` px from the element's left edge: in the scroll bar strip it takes over. */
  onMouseDown(x: number): void {
    const el = this.host.element();
    if (!el) return;
    const strip = Math.max(MIN_SCROLLBAR_STRIP_PX, el.offsetWidth - el.clientWidth);
    if (x >= el.offsetWidth - strip) this.pauseFollow();
  }

  onTouchMove(): void {
    this.pauseFollow();
  }

  /** The user takes over the position while the table follows live traffic. */
  pauseFollow(): void {
    if (!this.live || this.paused) return;
    this.following = false;
    this.closeWindow();
    if (this.followRequest !== null) {
      this.clock.cancelFrame(this.followRequest);
      this.followRequest = null;
      if (this.paintAfterFollow) {
        this.paintAfterFollow = false;
        this.requestPaint();
      }
    }
    this.host.onManualScroll();
  }

  /** Brings the newest row into view in the next animation frame while following. */
  followToBottom(): void {
    if (this.followRequest !== null) return;
    if (this.paintRequest !== null) {
      this.clock.cancelFrame(this.paintRequest);
      this.paintRequest = null;
      this.paintAfterFollow = true;
    }
    this.followRequest = this.clock.requestFrame(() => {
      this.followRequest = null;
      const deferred = this.paintAfterFollow;
      this.paintAfterFollow = false;
      if (this.following && this.live && !this.paused && this.host.rowCount() > 0) {
        this.scrollToOffset(this.bottomOffset(), FOLLOW_WINDOW_MS, true);
      } else if (deferred) {
        this.paint();
      }
    });
  }

  /** Jumps to the bottom now (a resume or the change to live). */
  jumpToBottom(): void {
    this.scrollToOffset(this.bottomOffset(), SCROLL_WINDOW_MS, true);
  }

  bottomOffset(): number {
    return Math.max(0, this.host.contentHeight() - this.host.viewportHeight());
  }

  /** Scrolls to a virtual offset inside a programmatic-scroll window and paints there. */
  scrollToOffset(offset: number, windowMs = SCROLL_WINDOW_MS, paintNow = false): void {
    this.updateMapping();
    this.virtualOffset = offset;
    const el = this.host.element();
    if (el) this.setScroll(el, this.mapping.virtualToActual(offset), windowMs);
    if (paintNow) {
      if (this.paintRequest !== null) {
        this.clock.cancelFrame(this.paintRequest);
        this.paintRequest = null;
      }
      this.paint();
    } else {
      this.requestPaint();
    }
  }

  /** A new dataset: nothing pending, following from the live and pause switches, back to the top. */
  reset(): void {
    this.cancelAll();
    this.following = this.live && !this.paused;
    this.virtualOffset = 0;
    this.lastSetActual = null;
    const el = this.host.element();
    if (el) el.scrollTop = 0;
  }

  /** Cancels pending frames and timers (unmount and dataset change). */
  cancelAll(): void {
    if (this.paintRequest !== null) this.clock.cancelFrame(this.paintRequest);
    if (this.followRequest !== null) this.clock.cancelFrame(this.followRequest);
    this.paintRequest = null;
    this.followRequest = null;
    this.paintAfterFollow = false;
    this.paintedOffset = null;
    this.closeWindow();
  }

  private setScroll(el: ScrollElement, actual: number, windowMs: number): void {
    this.openWindow(windowMs);
    el.scrollTop = actual;
    // The element rounds; remember what it holds so that its scroll event keeps our exact offset.
    this.lastSetActual = el.scrollTop;
  }

  private openWindow(ms: number): void {
    this.programmatic = true;
    const token = ++this.windowToken;
    if (this.windowTimer !== null) this.clock.clearTimer(this.windowTimer);
    this.windowTimer = this.clock.setTimer(() => {
      if (token !== this.windowToken) return;
      this.windowTimer = null;
      this.programmatic = false;
    }, ms + WINDOW_CLOSE_DELAY_MS);
  }

  private closeWindow(): void {
    this.windowToken++;
    if (this.windowTimer !== null) this.clock.clearTimer(this.windowTimer);
    this.windowTimer = null;
    this.programmatic = false;
  }
}

export function distanceFromBottom(el: ScrollElement): number {
  return el.scrollHeight - el.scrollTop - el.clientHeight;
}
