// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { deliverEvent, setHost, eventHost } from "../host";
import { canFrame, inputsMirror } from "../testing";
import { useFakeClock } from "../testing/fakeClock";
import { useCaptureCore, type CaptureHandle } from "./useCapture";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let restore: () => void;
beforeEach(() => {
  restore = useFakeClock();
  setHost(eventHost());
});
afterEach(() => {
  restore();
  setHost(null);
});

it("mounts with the view, redraws once per batch and drops events after unmount", async () => {
  const mirror = inputsMirror();
  let renders = 0;
  let handle: CaptureHandle<unknown> | undefined;
  function Probe() {
    handle = useCaptureCore({ inputs: mirror.get, createWorker: () => null });
    renders++;
    return null;
  }
  const root = createRoot(document.createElement("div"));
  await act(async () => {
    root.render(createElement(Probe));
    await vi.advanceTimersByTimeAsync(0);
  });
  const before = renders;
  await act(async () => {
    for (let i = 0; i < 10; i++) deliverEvent("can-frame-batch", [canFrame(0x100 + i, [i], i)]);
    await vi.advanceTimersByTimeAsync(16);
  });
  expect(handle!.core.store.storedFrameCount).toBe(10);
  expect(renders - before).toBe(1);
  const core = handle!.core;
  act(() => root.unmount());
  deliverEvent("can-frame-batch", [canFrame(0x200, [1], 99)]);
  await vi.advanceTimersByTimeAsync(32);
  expect(core.store.storedFrameCount).toBe(10);
});
