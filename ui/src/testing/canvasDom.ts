// Set-up for component tests of the canvas tables in jsdom: canvases draw
// into a recording context, animation frames run on the next timer tick,
// the scroll area has a size (jsdom lays nothing out), the translation
// library speaks the given texts, and a React root renders into a fresh
// container per test. Registers its own Vitest hooks.

import i18next from "i18next";
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { initReactI18next } from "react-i18next";
import { afterEach, beforeAll, beforeEach, vi } from "vitest";
import { RecordingContext } from "./recordingContext";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Texts = { readonly en: object; readonly de: object };

export interface CanvasDom {
  readonly container: HTMLDivElement;
  /** The recording context every canvas of the current test draws into. */
  readonly ctx: RecordingContext;
  render(node: ReactNode): void;
}

export function setUpCanvasDom(texts: Texts, size: { width: number; height: number }): CanvasDom {
  let container: HTMLDivElement;
  let root: Root;
  let ctx: RecordingContext;
  beforeAll(async () => {
    await i18next.use(initReactI18next).init({
      lng: "en",
      resources: { en: { translation: texts.en }, de: { translation: texts.de } },
      interpolation: { escapeValue: false },
    });
  });
  beforeEach(() => {
    ctx = new RecordingContext(8);
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => ctx as unknown as RenderingContext);
    vi.stubGlobal(
      "requestAnimationFrame",
      (cb: FrameRequestCallback) => setTimeout(() => cb(0), 0) as unknown as number,
    );
    vi.stubGlobal("cancelAnimationFrame", (id: number) => clearTimeout(id));
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(size.height);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(size.width);
    container = document.createElement("div");
    document.body.appendChild(container);
    root = createRoot(container);
  });
  afterEach(async () => {
    act(() => root.unmount());
    container.remove();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    await i18next.changeLanguage("en");
  });
  return {
    get container() {
      return container;
    },
    get ctx() {
      return ctx;
    },
    render(node: ReactNode) {
      act(() => root.render(node));
    },
  };
}

/** Lets pending animation frames (next-tick timers here) run. */
export async function flushFrames(): Promise<void> {
  await act(async () => {
    await new Promise((r) => setTimeout(r, 5));
  });
}
