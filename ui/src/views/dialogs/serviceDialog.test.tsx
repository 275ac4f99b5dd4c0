// @vitest-environment jsdom
import i18next from "i18next";
import { act, createElement } from "react";
import { initReactI18next } from "react-i18next";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { connectionTexts } from "../../connection";
import { buildTranslations } from "../../i18n";
import { setUpTestRoot } from "../../testing/reactRoot";
import { CanHealthStatus } from "../panels/canHealthStatus";
import { panelTexts } from "../panels/texts";
import { ServiceDialog } from "./serviceDialog";

const testRoot = setUpTestRoot();

beforeAll(async () => {
  await i18next.use(initReactI18next).init({
    lng: "en",
    fallbackLng: "en",
    resources: buildTranslations(connectionTexts, panelTexts),
    interpolation: { escapeValue: false },
  });
});
const render = (el: ReturnType<typeof createElement>) => testRoot.render(el);
const text = (sel: string) => testRoot.container.querySelector(sel)?.textContent ?? null;

describe("logger list dialog", () => {
  it("empty: the scanning texts and the count 0 in the plural form", () => {
    render(createElement(ServiceDialog, { services: [], onSelect: () => {}, onClose: () => {} }));
    expect(testRoot.container.textContent).toContain("Scanning for Vorlix loggers...");
    expect(text("[data-service-count]")).toBe("0 loggers found");
  });

  it("a row: short name, own host, addresses IPv4 first, properties by key descending; backdrop closes, box does not", () => {
    const onSelect = vi.fn();
    const onClose = vi.fn();
    const s = {
      instanceName: "bench._vorlix-log._tcp.local.",
      host: "bench.local.",
      port: 2518,
      addresses: ["fe80::1", "10.0.0.2", "10.0.0.10"],
      properties: { bitrate: "500000", version: "2" },
    };
    render(createElement(ServiceDialog, { services: [s], onSelect, onClose }));
    const row = testRoot.container.querySelector<HTMLButtonElement>("[data-service]")!;
    expect(row.textContent).toContain("bench");
    expect(row.textContent).toContain("bench.local.:2518");
    expect(text("[data-addresses]")).toBe("10.0.0.10, 10.0.0.2, fe80::1");
    expect([...testRoot.container.querySelectorAll("[data-properties] > div")].map((d) => d.textContent)).toEqual([
      "version: 2",
      "bitrate: 500000",
    ]);
    expect(text("[data-service-count]")).toBe("1 logger found");
    act(() => testRoot.container.querySelector<HTMLElement>("[role=dialog]")!.click());
    expect(onClose).not.toHaveBeenCalled();
    act(() => row.click());
    expect(onSelect).toHaveBeenCalledWith(s);
    act(() => testRoot.container.querySelector<HTMLElement>("[data-dialog=service]")!.click());
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe("CAN health view", () => {
  it.each([
    ["absent record", undefined, true, 5, "CAN controller · Status unavailable from this adapter", "neutral"],
    [
      "stale bus-off",
      { supported: true, stale: true, state: "bus-off" },
      true,
      5,
      "CAN controller · Status outdated (bus-off)",
      "warning",
    ],
    ["bus-off", { supported: true, state: "bus-off" }, true, 5, "CAN controller · bus-off", "error"],
    [
      "reconnecting keeps the counters",
      { supported: true, state: "error-active", tx_error_counter: 3 },
      false,
      5,
      "CAN controller · Disconnected",
      "neutral",
    ],
  ])("%s", (_, health, connected, frames, heading, severity) => {
    render(createElement(CanHealthStatus, { health, connected, receivedFrames: frames }));
    expect(text("[data-health-heading]")).toBe(heading);
    expect(testRoot.container.querySelector(".can-health-status")!.getAttribute("data-severity")).toBe(severity);
    if (!connected) {
      expect(testRoot.container.querySelector("[data-health-reception]")).toBeNull();
      expect(text("[data-counter=tx_error_counter]")).toBe("TEC3");
    }
  });

  it("reception: 0 frames unconfirmed with the hint, 12 confirmed, a non-safe count hidden", () => {
    render(createElement(CanHealthStatus, { health: {}, connected: true, receivedFrames: 0 }));
    const line = testRoot.container.querySelector("[data-health-reception]")!;
    expect(line.className).toBe("can-health-reception-unconfirmed");
    expect(line.getAttribute("title")).toMatch(/^No CAN frames received\./);
    expect(line.textContent).toBe("CAN reception · Unconfirmed");
    render(createElement(CanHealthStatus, { health: {}, connected: true, receivedFrames: 12 }));
    expect(text("[data-health-reception]")).toBe("CAN reception · 12 frames received");
    render(createElement(CanHealthStatus, { health: {}, connected: true, receivedFrames: 2 ** 53 }));
    expect(testRoot.container.querySelector("[data-health-reception]")).toBeNull();
  });
});
