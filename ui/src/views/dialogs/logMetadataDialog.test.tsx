// @vitest-environment jsdom
import i18next from "i18next";
import { act, createElement } from "react";
import { beforeAll, describe, expect, it } from "vitest";
import { initI18n } from "../../i18n";
import type { LogMetadata } from "../../logs";
import { LogMetadataDialog, ipAddresses, topIdLabel } from "./logMetadataDialog";
import { panelTexts } from "../panels";
import { dialogTexts } from "./texts";
import { setUpTestRoot } from "../../testing/reactRoot";

const dom = setUpTestRoot();
beforeAll(async () => {
  await initI18n("en", dialogTexts, panelTexts);
});

function show(metadata: LogMetadata, onClose = () => {}) {
  dom.render(createElement(LogMetadataDialog, { metadata, onClose }));
  const all = (sel: string) => [...dom.container.querySelectorAll(sel)].map((e) => e.textContent);
  return {
    kind: dom.container.querySelector("[data-kind]")?.textContent,
    badge: dom.container.querySelector("[data-badge]")?.textContent ?? null,
    vin: dom.container.querySelector("[data-vin]")?.textContent ?? null,
    rows: [...dom.container.querySelectorAll("[data-row]")].map((r) => [
      r.children[0].textContent,
      r.children[1].textContent,
    ]),
    sections: all("[data-section] h3"),
    chips: all("[data-chip]"),
    tester: dom.container.querySelector("[data-tester]")?.textContent ?? null,
  };
}

const stats = {
  uniqueIds: 2,
  standardFrames: 1200,
  extendedFrames: 3,
  topIds: [
    { id: 0x7e8, extended: false, count: 900 },
    { id: 0x18daf110, extended: true, count: 3 },
  ],
  avgFramesPerSec: 12.5,
};

describe("LogMetadataDialog", () => {
  it("shows a CL1000 log: badge, VIN, header rows, default stats labels, modes and top IDs", () => {
    const v = show({
      type: "cl1000",
      loggerType: "CL1000",
      loggerId: "L42",
      bitRate: "500000",
      frameCount: 1203,
      vin: "1HGCM82633A004352",
      silentMode: "on",
      stats,
    });
    expect(v.kind).toBe("CL1000 Logger");
    expect(v.badge).toBe("CL1000");
    expect(v.vin).toBe("1HGCM82633A004352");
    expect(v.rows).toEqual([
      ["Logger ID", "L42"],
      ["Bit Rate", "500000"],
      ["frames", (1203).toLocaleString()],
      ["Unique IDs", "2"],
      ["Standard (11-bit)", (1200).toLocaleString()],
      ["Extended (29-bit)", "3"],
      ["Avg. Rate", `${(12.5).toLocaleString()} frames/s`],
    ]);
    expect(v.chips).toEqual(["Silent: on", "7E8 (900)", "18DAF110 (3)"]);
    expect(v.sections).toEqual(["Most Active IDs"]);
  });

  it("shows a Vorlix tester address only as the tester badge; zero OOB and UNSOL are hidden", () => {
    const v = show({
      type: "vorlix",
      vendor: "Acme",
      messageCount: 10,
      errorCount: 2,
      oobCount: 0,
      unsolCount: 1,
      testerAddress: "F1",
      ecuAddresses: ["F1", "10", "18"],
    });
    expect(v.kind).toBe("Vorlix Log");
    expect(v.rows).toEqual([
      ["Messages", "10"],
      ["Errors", "2"],
      ["UNSOL", "1"],
    ]);
    expect(v.tester).toBe("F1");
    expect(v.chips).toEqual(["10", "18"]);
    expect(dom.container.querySelector("dd.text-red-400")?.textContent).toBe("2");
  });

  it.each([
    ["no IP section without source addresses", { sourceIps: [], destIps: ["10.0.0.2"] }, []],
    [
      "source then destination addresses, de-duplicated",
      { sourceIps: ["10.0.0.1", "10.0.0.2"], destIps: ["10.0.0.2", "10.0.0.3"] },
      ["IP Addresses"],
    ],
  ])("pcapng: %s", (_n, ips, sections) => {
    const v = show({ type: "pcapng", protocol: "doip", packetCount: 5, messageCount: 4, ...ips });
    expect(v.kind).toBe("PCAPNG Capture");
    expect(v.badge).toBe("doip");
    expect(v.sections).toEqual(sections);
  });

  it("a CSV log reads as candump", () => {
    expect(show({ type: "candump", sourceFormat: "csv", frameCount: 3 }).kind).toBe("candump Log");
  });

  it("closes on the backdrop and the button, not inside the panel", () => {
    let closed = 0;
    show({ type: "candump", frameCount: 1 }, () => closed++);
    act(() => dom.container.querySelector<HTMLElement>("[role=dialog]")!.click());
    expect(closed).toBe(0);
    act(() => dom.container.querySelector<HTMLElement>("[data-testid=log-metadata-overlay]")!.click());
    act(() => dom.container.querySelector<HTMLElement>("button[aria-label=Close]")!.click());
    expect(closed).toBe(2);
  });

  it("names its close button in the interface language", async () => {
    await act(() => i18next.changeLanguage("de"));
    try {
      show({ type: "candump", frameCount: 1 });
      expect(dom.container.querySelector("[role=dialog] button")?.getAttribute("aria-label")).toBe("Schließen");
    } finally {
      await act(() => i18next.changeLanguage("en"));
    }
  });
});

describe("metadata helpers", () => {
  it.each([
    [{ id: 0x7, extended: false, count: 1 }, "007 (1)"],
    [{ id: 0x1ff, extended: true, count: 20 }, "000001FF (20)"],
  ])("topIdLabel(%j) is %s", (top, label) => {
    expect(topIdLabel(top)).toBe(label);
  });
  it("ipAddresses keeps first-seen order", () => {
    expect(ipAddresses({ sourceIps: ["b", "a"], destIps: ["a", "c", "b"] })).toEqual(["b", "a", "c"]);
  });
});
