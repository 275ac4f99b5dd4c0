import { describe, expect, it } from "vitest";
import {
  chooseMainArea,
  headerControls,
  splitPercentAt,
  statusIndicator,
  type HeaderInputs,
  type MainAreaInputs,
} from "./layout";

describe("main area", () => {
  const base: MainAreaInputs = {
    j1939DashboardOpen: false,
    isotpAddressing: "normal",
    showIsoTp: false,
    messageOnlySource: false,
  };
  it.each<[string, Partial<MainAreaInputs>, string]>([
    ["decoding off: frames alone, even for a message-only source", { messageOnlySource: true }, "frames"],
    ["decoding on: both tables split", { showIsoTp: true }, "split"],
    ["decoding on with a pcapng capture: messages alone", { showIsoTp: true, messageOnlySource: true }, "messages"],
    [
      "dashboard open under J1939 with decoding",
      { showIsoTp: true, isotpAddressing: "j1939", j1939DashboardOpen: true },
      "dashboard",
    ],
    [
      "dashboard wins over a message-only source",
      { showIsoTp: true, isotpAddressing: "j1939", j1939DashboardOpen: true, messageOnlySource: true },
      "dashboard",
    ],
    ["dashboard flag under another protocol", { showIsoTp: true, j1939DashboardOpen: true }, "split"],
    ["dashboard flag with decoding off", { isotpAddressing: "j1939", j1939DashboardOpen: true }, "frames"],
  ])("%s", (_name, changes, area) => expect(chooseMainArea({ ...base, ...changes })).toBe(area));
});

describe("split divider", () => {
  it.each([
    [150, 100, 400, 15], // above 15 %: clamped
    [100, 100, 400, 15], // the very top
    [0, 100, 400, 15], // outside above
    [300, 100, 400, 50],
    [420, 100, 400, 80],
    [500, 100, 400, 85], // the very bottom
    [900, 100, 400, 85],
    [300, 100, 0, 50], // no height yet: unchanged default
  ])("pointer at %d over an area at %d of %d px gives %d %%", (y, top, h, percent) =>
    expect(splitPercentAt(y, top, h)).toBeCloseTo(percent, 6),
  );
});

describe("header controls", () => {
  const base: HeaderInputs = {
    connected: false,
    paused: false,
    isotpAddressing: "normal",
    showIsoTp: false,
    j1939DashboardOpen: false,
    searchOpen: false,
    storedFrames: 0,
    storedMessages: 0,
    messageOnlySource: false,
  };
  const view = (changes: Partial<HeaderInputs>) =>
    Object.fromEntries(headerControls({ ...base, ...changes }).map((c) => [c.id, c.enabled ? "on" : "off"]));

  it.each<[string, Partial<HeaderInputs>, Record<string, string>]>([
    ["empty store: only Open", {}, { search: "off", open: "on", save: "off", export: "off", clear: "off" }],
    ["frames stored", { storedFrames: 3 }, { search: "on", open: "on", save: "on", export: "on", clear: "on" }],
    [
      "Vorlix log: Save off, Export on",
      { storedMessages: 10, messageOnlySource: true },
      { search: "on", open: "on", save: "off", export: "on", clear: "on" },
    ],
    [
      "frames of a message-only source cannot be saved",
      { storedFrames: 5, messageOnlySource: true },
      { search: "on", open: "on", save: "off", export: "on", clear: "on" },
    ],
    [
      "connected: pause shown",
      { connected: true },
      { pause: "on", search: "off", open: "on", save: "off", export: "off", clear: "off" },
    ],
    [
      "J1939 decoding: dashboard button",
      { isotpAddressing: "j1939", showIsoTp: true },
      { j1939: "on", search: "off", open: "on", save: "off", export: "off", clear: "off" },
    ],
    [
      "J1939 chosen but decoding off: no dashboard button",
      { isotpAddressing: "j1939" },
      { search: "off", open: "on", save: "off", export: "off", clear: "off" },
    ],
  ])("%s", (_name, changes, expected) => expect(view(changes)).toEqual(expected));

  it("keeps the left-to-right order and the pause tooltip follows the state", () => {
    const all = headerControls({ ...base, connected: true, paused: true, isotpAddressing: "j1939", showIsoTp: true });
    expect(all.map((c) => c.id)).toEqual(["pause", "j1939", "search", "open", "save", "export", "clear"]);
    expect(all[0]).toMatchObject({ active: true, tooltipKey: "app.header.resume_auto_scroll" });
    expect(headerControls({ ...base, connected: true })[0].tooltipKey).toBe("app.header.pause_auto_scroll");
  });
});

describe("status indicator", () => {
  it.each([
    [true, "trace.log", true, { kind: "recording" }],
    [false, "trace.log", true, { kind: "source", name: "trace.log", hasMetadata: true }],
    [false, null, false, { kind: "none" }],
  ])("connected %s, source %s", (connected, name, meta, expected) =>
    expect(statusIndicator(connected, name, meta)).toEqual(expected),
  );
});
