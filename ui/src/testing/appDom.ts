// Set-up for tests of the root view in jsdom: a fake clock, the tables
// painting into a recorder over a fixed size (jsdom has no 2D canvas and lays
// nothing out), the in-memory host with the given commands, every text, and
// a React root per test. Registers its own Vitest hooks.

import i18next from "i18next";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { setTimeout as realSleep } from "node:timers/promises";
import { afterEach, beforeAll, beforeEach, vi } from "vitest";
import { eventHost, setHost, type CommandHandler } from "../host";
import { initI18n } from "../i18n";
import { RecordingContext } from "./recordingContext";
import { useFakeClock } from "./fakeClock";
import { recordDrawnRows } from "../views";
import { App, type AppActions } from "../app/app";
import { translationTables } from "../app/bootstrap";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface AppDom {
  readonly container: HTMLDivElement;
  /** Lets `ms` of fake time pass inside React's act. */
  settle(ms?: number): Promise<void>;
  /** Renders the root view (with the build's palette digest unless one is given) and lets it settle. */
  mount(actions?: AppActions, paletteDigest?: string): Promise<void>;
  /**
   * Lets fake and real time pass in small steps until `done()` holds: for work
   * that ends on the real clock, such as hashing through Web Crypto. Only a
   * hang reaches its bound of five minutes.
   */
  until(done: () => boolean, what: string): Promise<void>;
}

/** `commands` is called per test; `get_platform_info` answers Linux unless it is given. */
export function setUpAppDom(commands: () => Record<string, CommandHandler> = () => ({})): AppDom {
  let restore: () => void;
  let container: HTMLDivElement;
  let root: Root;
  beforeAll(async () => {
    recordDrawnRows(true);
    await initI18n("en", translationTables());
  });
  beforeEach(() => {
    restore = useFakeClock();
    const ctx = new RecordingContext(8);
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => ctx as unknown as RenderingContext);
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(320);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(1000);
    setHost(eventHost({ get_platform_info: () => ({ platform: "linux", arch: "x86_64" }), ...commands() }));
    localStorage.clear();
    container = document.createElement("div");
    document.body.appendChild(container);
    root = createRoot(container);
  });
  afterEach(async () => {
    act(() => root.unmount());
    container.remove();
    restore();
    vi.restoreAllMocks();
    setHost(null);
    await i18next.changeLanguage("en");
  });
  const settle = async (ms = 50) => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
  };
  return {
    get container() {
      return container;
    },
    settle,
    async until(done: () => boolean, what: string) {
      // The fake clock stands in for Date and performance: the bound runs on the process's own clock.
      const deadline = process.hrtime.bigint() + 300_000_000_000n;
      while (!done()) {
        if (process.hrtime.bigint() > deadline) throw new Error(`timed out waiting for ${what}`);
        await settle(16);
        await realSleep(5);
      }
    },
    async mount(actions: AppActions = {}, paletteDigest?: string) {
      await act(async () => {
        root.render(createElement(App, { actions, ...(paletteDigest !== undefined ? { paletteDigest } : {}) }));
        await vi.advanceTimersByTimeAsync(0);
      });
      await settle();
    },
  };
}
