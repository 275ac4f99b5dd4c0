// @vitest-environment jsdom
// The root view's J1939 dashboard and quality test, fed through the real
// capture core from frame events.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { decodeJ1939Fields, formatDashboardValue, resetJ1939Catalog } from "../engine";
import { canFrame } from "../testing";
import { currentViews } from "./automation";
import { deliverEvent, readTextFile } from "../host";
import { setUpAppDom } from "../testing/appDom";

let asked: string[];
let answer: boolean;
let saveDialogs: Array<{ defaultPath: string; filters: unknown }>;

const dom = setUpAppDom(() => {
  resetJ1939Catalog();
  asked = [];
  answer = false;
  saveDialogs = [];
  return {
    "plugin:dialog|ask": (args) => {
      asked.push(String((args as { title: string }).title));
      return answer;
    },
    "plugin:dialog|save": (args) => {
      const a = args as { defaultPath: string; filters: unknown };
      saveDialogs.push(a);
      return "/home/tester/" + a.defaultPath;
    },
  };
});
const { settle, mount } = dom;

async function deliver(frames: unknown) {
  await act(async () => {
    deliverEvent("can-frame-batch", frames);
    await vi.advanceTimersByTimeAsync(16);
  });
  await settle();
}

function connect() {
  deliverEvent("connection-status", {
    active: true,
    connected: true,
    host: "192.168.4.1",
    port: 2518,
    frames_received: 0,
    bytes_received: 0,
    connection_type: "tcp",
  });
}

const q = <T extends Element = HTMLElement>(sel: string) => dom.container.querySelector(sel) as T | null;

/** J1939 frames of one group from one address (priority 3 for EEC1, 6 otherwise). */
const j1939 = (pgn: number, sa: number, data: number[], t: number) =>
  canFrame((((pgn === 0xf004 ? 3 : 6) << 26) | (pgn << 8) | sa) >>> 0, data, t, true);
const eec1 = (rpm: number) => {
  const raw = Math.round(rpm * 8);
  return [0xf0, 0x7d, 0x7d, raw & 0xff, raw >> 8, 0xff, 0xff, 0xff];
};
const ccvs = (kmh: number) => {
  const raw = Math.round(kmh * 256);
  return [0xff, raw & 0xff, raw >> 8, 0xff, 0xff, 0xff, 0xff, 0xff];
};

async function openDashboard() {
  act(() => q<HTMLInputElement>("[data-field=transport-decode]")!.click());
  const select = q<HTMLSelectElement>("#transport-protocol")!;
  act(() => {
    select.value = "j1939";
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
  act(() => q<HTMLButtonElement>("[data-control=j1939]")!.click());
  expect(currentViews()!.mainArea).toBe("dashboard");
}

const cardValue = (fieldName: string) => {
  const card = [...dom.container.querySelectorAll("[data-card]")].find((c) => c.textContent?.includes(fieldName));
  return card?.querySelector("[data-value]")?.textContent;
};

describe("J1939 dashboard in the root view", () => {
  it("shows the decoded values of changing EEC1 engine speed and CCVS vehicle speed; static fields never show", async () => {
    await mount();
    await openDashboard();
    expect(q("[data-main=dashboard]")!.textContent).toContain("No changing J1939 values yet");

    const rpm = [800, 812.5, 1450.375, 2210.125];
    const kmh = [0, 12.5, 47.25390625, 88.00390625];
    for (let i = 0; i < rpm.length; i++) {
      await deliver([
        j1939(0xf004, 0x00, eec1(rpm[i]), (i + 1) * 100_000),
        j1939(0xfef1, 0x17, ccvs(kmh[i]), (i + 1) * 100_000 + 10),
      ]);
      const decoded = (pgn: number, data: number[], name: string) =>
        decodeJ1939Fields(pgn, data).find((d) => d.name === name)!.numericValue!;
      if (i === 0) {
        expect(dom.container.querySelectorAll("[data-card]").length).toBe(0);
        continue;
      }
      expect(cardValue("Engine Speed")).toBe(formatDashboardValue(decoded(0xf004, eec1(rpm[i]), "Engine Speed")));
      expect(cardValue("Wheel-Based Vehicle Speed")).toBe(
        formatDashboardValue(decoded(0xfef1, ccvs(kmh[i]), "Wheel-Based Vehicle Speed")),
      );
    }
    expect(cardValue("Engine Speed")).toBe("2210.1");
    expect(cardValue("Wheel-Based Vehicle Speed")).toBe("88.00");
    // The torque reads 0 % in every message.
    expect(cardValue("Actual Engine - Percent Torque")).toBeUndefined();
    expect(dom.container.querySelectorAll("[data-group]").length).toBe(2);
    expect(q("[data-group='0'] [data-sparkline] path")).not.toBeNull();

    // Clearing the capture empties the dashboard again.
    answer = true;
    await act(async () => {
      q<HTMLButtonElement>("[data-control=clear]")!.click();
      await vi.advanceTimersByTimeAsync(0);
    });
    await settle();
    expect(currentViews()!.counts.storedMessages).toBe(0);
    expect(dom.container.querySelectorAll("[data-card]").length).toBe(0);
    expect(q("[data-main=dashboard]")!.textContent).toContain("No changing J1939 values yet");
    // The first values after the clear are new initial values.
    await deliver([j1939(0xf004, 0x00, eec1(900), 1_000_000)]);
    expect(dom.container.querySelectorAll("[data-card]").length).toBe(0);
  });
});

/** A test frame; `bad` spoils the checksum. */
function testFrame(id: number, seq: number, senderMs: number, t: number, bad = false) {
  const d = [0xca, 0xfe, seq >> 8, seq & 0xff, senderMs >> 8, senderMs & 0xff, 1];
  d.push(d.reduce((a, b) => a ^ b, 0) ^ (bad ? 1 : 0));
  return canFrame(id, d, t, id > 0x7ff);
}

describe("quality test in the root view", () => {
  it("collects the target's test frames while running, shows the figures and saves CSV and JSON", async () => {
    localStorage.setItem("quorvane-settings", JSON.stringify({ showQualityTest: true }));
    await mount();
    expect(q("[data-target]")).toBeNull();
    await act(async () => {
      connect();
      await vi.advanceTimersByTimeAsync(16);
    });
    await settle();
    const start = () =>
      [...dom.container.querySelectorAll("button")].find((b) => b.textContent === "Start" || b.textContent === "Stop")!;
    // Not running: nothing is collected.
    await deliver([testFrame(0x7e0, 0, 0, 1_000)]);
    expect(q("[data-stat=Received]")).toBeNull();

    await act(async () => {
      start().click();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(asked).toEqual([]);
    expect(q("[data-recording]")!.textContent).toContain("0x7E0");
    await deliver([
      testFrame(0x7e0, 1, 10, 10_000),
      testFrame(0x7e0, 2, 20, 20_000),
      canFrame(0x7e0, [0xca, 0xfe, 0, 3, 0, 30, 1], 30_000), // 7 bytes: no packet
      testFrame(0x7e0, 5, 50, 50_000),
      testFrame(0x7e1, 3, 30, 50_500), // another identifier
      testFrame(0x7e0, 6, 60, 60_000, true),
      testFrame(0x7e0, 7, 70, 70_000, false),
    ]);
    // A 29-bit frame with the same number is a packet too.
    await deliver([canFrame(0x7e0, testFrame(0x7e0, 8, 80, 80_000).data, 80_000, true)]);
    expect(q("[data-qt-status]")!.getAttribute("data-qt-status")).toBe("error");
    expect(q("[data-stat=Received] [data-value]")!.textContent).toBe("6");
    expect(q("[data-stat=Missing] [data-value]")!.textContent).toBe("2");
    expect(q("[data-checksum-errors]")!.textContent).toBe("1 checksum error(s)");
    expect(q("[data-bursts]")!.textContent).toContain("Seq 3-4: 2 lost");

    const button = (text: string) => [...dom.container.querySelectorAll("button")].find((b) => b.textContent === text)!;
    await act(async () => {
      button("CSV").click();
      await vi.advanceTimersByTimeAsync(0);
    });
    await act(async () => {
      button("JSON").click();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(saveDialogs.map((s) => [s.defaultPath.replace(/\d/g, "0"), s.filters])).toEqual([
      ["quality-test-0000-00-00T00-00-00-000Z.csv", [{ name: "CSV", extensions: ["csv"] }]],
      ["quality-test-0000-00-00T00-00-00-000Z.json", [{ name: "JSON", extensions: ["json"] }]],
    ]);
    const csv = await readTextFile("/home/tester/" + saveDialogs[0].defaultPath);
    const json = await readTextFile("/home/tester/" + saveDialogs[1].defaultPath);
    expect(csv.split("\n").map((l) => l.split(",")[0])).toEqual(["Sequence", "1", "2", "5", "6", "7", "8"]);
    expect(JSON.parse(json).summary).toMatchObject({ totalReceived: 6, missingCount: 2, checksumErrors: 1 });

    // Stop keeps the packets; a new start asks, and "no" keeps them.
    await act(async () => {
      start().click();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(q("[data-recording]")).toBeNull();
    await deliver([testFrame(0x7e0, 9, 90, 90_000)]);
    expect(q("[data-stat=Received] [data-value]")!.textContent).toBe("6");
    await act(async () => {
      start().click();
      await vi.advanceTimersByTimeAsync(0);
    });
    await settle();
    expect(asked).toEqual(["Start New Quality Test"]);
    expect(q("[data-stat=Received] [data-value]")!.textContent).toBe("6");
    expect(q("[data-recording]")).toBeNull();
    // "Yes" clears them and runs the test.
    answer = true;
    await act(async () => {
      start().click();
      await vi.advanceTimersByTimeAsync(0);
    });
    await settle();
    expect(asked.length).toBe(2);
    expect(q("[data-stat=Received]")).toBeNull();
    expect(q("[data-recording]")).not.toBeNull();
  });
});
