// @vitest-environment jsdom
import i18next from "i18next";
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it, vi } from "vitest";
import { RecordingContext } from "../testing";
import { App } from "./app";
import { bootstrapUi } from "./bootstrap";
import { eventHost, setHost } from "../host";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  vi.restoreAllMocks();
  setHost(null);
  delete window.__quorvaneAutomation;
  delete window.__quorvaneTest;
});

it("starts in the stored language, suppresses the context menu, renders, shows the window and exposes the test hooks", async () => {
  localStorage.setItem("quorvane-settings", JSON.stringify({ locale: "de" }));
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(
    () => new RecordingContext(8) as unknown as RenderingContext,
  );
  const host = eventHost({
    get_platform_info: () => ({ platform: "linux", arch: "x86_64" }),
    "plugin:window-state|restore_state": () => null,
    "plugin:window|show": () => null,
  });
  setHost(host);
  window.__quorvaneAutomation = true;
  const element = document.createElement("div");
  document.body.appendChild(element);
  const rootHolder: { root?: ReturnType<typeof createRoot> } = {};
  await act(async () => {
    await bootstrapUi(element, (el) => {
      rootHolder.root = createRoot(el);
      rootHolder.root.render(createElement(App));
    });
  });
  expect(i18next.language).toBe("de");
  expect(i18next.t("app.header.clear")).toBe("Leeren");
  // A German text missing falls back to English.
  expect(i18next.t("filter.no_ecus")).toBe("No ECUs detected");
  const names = host.calls.map((c) => c[0]);
  expect(names.indexOf("plugin:window-state|restore_state")).toBeLessThan(names.indexOf("plugin:window|show"));
  const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
  element.dispatchEvent(menu);
  expect(menu.defaultPrevented).toBe(true);
  const views = window.__quorvaneTest!.views!() as { header: { title: string; controls: Array<{ label: string }> } };
  expect(views.header.title).toContain("Quorvane");
  expect(views.header.controls.map((c) => c.label)).toContain("Protokoll öffnen");
  expect(typeof window.__quorvaneTest!.invokeCommand).toBe("function");
  act(() => rootHolder.root!.unmount());
});
