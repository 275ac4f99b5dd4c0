import { describe, expect, it } from "vitest";
import {
  FOLLOW_WINDOW_MS,
  SCROLL_WINDOW_MS,
  ScrollFollower,
  WINDOW_CLOSE_DELAY_MS,
  type FrameClock,
} from "./scrollFollow";

/** Animation frames and timers run by hand. */
class ManualClock implements FrameClock {
  now = 0;
  private frames = new Map<number, () => void>();
  private timers = new Map<number, { at: number; cb: () => void }>();
  private next = 1;
  requestFrame(cb: () => void): number {
    const id = this.next++;
    this.frames.set(id, cb);
    return id;
  }
  cancelFrame(id: number): void {
    this.frames.delete(id);
  }
  setTimer(cb: () => void, ms: number): number {
    const id = this.next++;
    this.timers.set(id, { at: this.now + ms, cb });
    return id;
  }
  clearTimer(id: number): void {
    this.timers.delete(id);
  }
  get pendingFrames(): number {
    return this.frames.size;
  }
  frame(): void {
    const due = [...this.frames.values()];
    this.frames.clear();
    for (const cb of due) cb();
  }
  advance(ms: number): void {
    this.now += ms;
    for (const [id, t] of [...this.timers]) {
      if (t.at <= this.now) {
        this.timers.delete(id);
        t.cb();
      }
    }
  }
}

/** A scroll element whose scroll position is limited to its content, like a browser's. */
class FakeElement {
  private top = 0;
  constructor(
    public scrollHeight: number,
    public clientHeight = 320,
    public clientWidth = 985,
    public offsetWidth = 1000,
  ) {}
  get scrollTop(): number {
    return this.top;
  }
  set scrollTop(v: number) {
    this.top = Math.round(Math.max(0, Math.min(v, this.scrollHeight - this.clientHeight)));
  }
}

function setup(rows: number, opts: { live?: boolean; paused?: boolean; rowHeight?: number } = {}) {
  const clock = new ManualClock();
  const rowHeight = opts.rowHeight ?? 32;
  const state = { rows, manual: 0, paints: [] as number[] };
  const el = new FakeElement(0);
  const host = {
    element: () => el,
    contentHeight: () => state.rows * rowHeight,
    viewportHeight: () => el.clientHeight,
    rowCount: () => state.rows,
    paint: (o: number) => state.paints.push(o),
    onManualScroll: () => state.manual++,
  };
  const f = new ScrollFollower(host, opts.live ?? true, opts.paused ?? false, clock);
  const sync = () => {
    f.updateMapping();
    el.scrollHeight = Math.max(f.mapping.scrollContentHeight, el.clientHeight);
  };
  sync();
  /** New rows arrive (as the view does on a count change). */
  const grow = (n: number) => {
    state.rows += n;
    sync();
    f.keepPosition();
    f.followToBottom();
  };
  /** The user scrolls the element (keyboard, drag) and the browser fires a scroll event. */
  const userScroll = (top: number) => {
    el.scrollTop = top;
    f.onScroll();
  };
  return { f, el, clock, state, grow, userScroll, sync };
}

describe("ScrollFollower", () => {
  it("follows new rows to the bottom in the next animation frame", () => {
    const { f, el, clock, state, grow } = setup(100);
    grow(50);
    grow(50); // one pending step at a time
    expect(clock.pendingFrames).toBe(1);
    clock.frame();
    expect(f.virtualOffset).toBe(200 * 32 - 320);
    expect(el.scrollTop).toBe(200 * 32 - 320);
    expect(state.paints.at(-1)).toBe(200 * 32 - 320);
  });

  it("paints once per batch while following: data, follow step and its scroll event", () => {
    const { f, clock, state, grow } = setup(100);
    f.requestPaint();
    grow(10); // the view asks for a paint on the new data, then for the follow step
    f.requestPaint();
    clock.frame();
    expect(state.paints).toEqual([110 * 32 - 320]);
    f.onScroll(); // the element's event for the position the step set
    clock.frame();
    expect(state.paints).toHaveLength(1);
  });

  it("a paint deferred to a follow step still happens when the step finds nothing to follow", () => {
    const { f, clock, state, grow } = setup(100);
    grow(10);
    f.requestPaint();
    f.setMode(true, true); // paused before the frame
    clock.frame();
    expect(state.paints).toEqual([0]);
  });

  it("a wheel step upwards pauses following and tells the root; later rows do not move the view", () => {
    const { f, el, clock, state, grow } = setup(100);
    grow(0);
    clock.frame();
    f.onWheel(-100);
    expect(f.following).toBe(false);
    expect(state.manual).toBe(1);
    const top = el.scrollTop;
    grow(100);
    clock.frame();
    expect(el.scrollTop).toBe(top);
  });

  it.each([
    ["a wheel step down at the bottom", (f: ScrollFollower) => f.onWheel(100), false],
    ["a press on the canvas", (f: ScrollFollower) => f.onMouseDown(500), false],
    ["a press in the scroll bar strip", (f: ScrollFollower) => f.onMouseDown(990), true],
    ["a touch move", (f: ScrollFollower) => f.onTouchMove(), true],
  ])("%s %s", (_, act, pauses) => {
    const { f, clock, state, grow } = setup(100);
    grow(0);
    clock.frame();
    act(f);
    expect(state.manual).toBe(pauses ? 1 : 0);
    expect(f.following).toBe(!pauses);
  });

  it("a wheel step down away from the bottom pauses too", () => {
    const { f, clock, userScroll } = setup(1000);
    clock.frame();
    clock.advance(1000);
    userScroll(100);
    f.onWheel(100);
    expect(f.following).toBe(false);
  });

  it("takes no manual scroll while paused or not live", () => {
    for (const opts of [{ paused: true }, { live: false }]) {
      const { f, state } = setup(100, opts);
      f.onWheel(-100);
      f.onTouchMove();
      expect(state.manual).toBe(0);
    }
  });

  it("keyboard scrolling does not pause; coming back within 30 px of the bottom follows again", () => {
    const { f, el, clock, state, userScroll } = setup(1000);
    f.followToBottom();
    clock.frame();
    clock.advance(FOLLOW_WINDOW_MS + WINDOW_CLOSE_DELAY_MS);
    f.pauseFollow();
    expect(state.manual).toBe(1);
    userScroll(el.scrollTop - 500);
    expect(f.following).toBe(false);
    userScroll(el.scrollHeight - el.clientHeight - 20);
    expect(f.following).toBe(true);
    expect(state.manual).toBe(1);
  });

  it("scroll events inside a programmatic window only move the offset", () => {
    const { f, el, clock, userScroll } = setup(1000);
    f.pauseFollow();
    f.scrollToOffset(500);
    expect(f.programmatic).toBe(true);
    userScroll(el.scrollHeight - el.clientHeight);
    expect(f.following).toBe(false);
    expect(f.virtualOffset).toBe(el.scrollTop);
    clock.advance(SCROLL_WINDOW_MS + WINDOW_CLOSE_DELAY_MS - 1);
    expect(f.programmatic).toBe(true);
    clock.advance(1);
    expect(f.programmatic).toBe(false);
  });

  it("a newer window keeps the older one's timer from closing it", () => {
    const { f, clock } = setup(1000, { paused: true });
    f.scrollToOffset(100);
    clock.advance(150);
    f.scrollToOffset(200);
    clock.advance(SCROLL_WINDOW_MS + WINDOW_CLOSE_DELAY_MS - 150);
    expect(f.programmatic).toBe(true);
    clock.advance(150);
    expect(f.programmatic).toBe(false);
  });

  it("a resume jumps to the bottom at once and follows again", () => {
    const { f, el, clock, grow } = setup(1000, { paused: true });
    grow(10);
    clock.frame();
    expect(el.scrollTop).toBe(0);
    f.setMode(true, false);
    expect(f.following).toBe(true);
    expect(el.scrollTop).toBe(1010 * 32 - 320);
    expect(f.programmatic).toBe(true);
  });

  it("going live while not paused jumps to the bottom; a file load (not live) stays at the top", () => {
    const loaded = setup(1000, { live: false });
    loaded.grow(10);
    loaded.clock.frame();
    expect(loaded.el.scrollTop).toBe(0);
    loaded.f.setMode(true, false);
    expect(loaded.el.scrollTop).toBe(1010 * 32 - 320);
  });

  it("a dataset change returns to the top and drops pending steps", () => {
    const { f, el, clock, state, grow } = setup(1000);
    grow(1);
    clock.frame();
    grow(1);
    f.reset();
    expect(clock.pendingFrames).toBe(0);
    expect([el.scrollTop, f.virtualOffset, f.following]).toEqual([0, 0, true]);
    const paints = state.paints.length;
    clock.frame();
    expect(state.paints.length).toBe(paints);
  });

  it("keeps the viewed rows in place when a compressed mapping grows, and the exact offset it set", () => {
    // 1,100,000 rows: 35,200,000 px compressed into 250,000.
    const { f, el, grow } = setup(1_100_000, { paused: true });
    const target = 32 * 654_321 + 7;
    f.scrollToOffset(target);
    f.onScroll(); // the element's own event for the rounded position
    expect(f.virtualOffset).toBe(target);
    grow(100_000);
    expect(Math.abs(el.scrollTop - f.mapping.virtualToActual(target))).toBeLessThanOrEqual(1);
    expect(f.virtualOffset).toBe(target);
  });

  it("dragging the compressed scroll bar to its end shows the last row at the bottom", () => {
    const { f, el, userScroll } = setup(1_100_000, { paused: true });
    userScroll(el.scrollHeight);
    expect(f.virtualOffset).toBe(1_100_000 * 32 - 320);
  });
});
