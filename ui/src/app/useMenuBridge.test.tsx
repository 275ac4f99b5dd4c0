// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { deliverEvent, setHost } from "../host";
import type { MenuActions, MenuInputs } from "./menuBridge";
import { idleMenuInputs } from "../testing/menuInputs";
import { useMenuBridge } from "./useMenuBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const idle: MenuInputs = {
  ...idleMenuInputs,
  theme: "dark",
  locale: "de",
  showQualityTest: true,
  recentFiles: ["/a.log"],
};

let calls: string[];
let root: Root;
let container: HTMLElement;

function Probe(props: { inputs: MenuInputs; actions: MenuActions; language: string }) {
  useMenuBridge(props.inputs, props.actions, props.language, (k) => `${props.language}:${k}`);
  return null;
}

async function render(inputs: MenuInputs, actions: MenuActions = {}, language = "en") {
  await act(async () => root.render(createElement(Probe, { inputs, actions, language })));
  await act(async () => {});
}

const ONE_ROUND = [
  ...Array(17).fill("set_menu_item_enabled"),
  ...Array(3).fill("set_check_menu_item"),
  ...Array(3).fill("set_check_menu_item"),
  "set_check_menu_item",
  "update_recent_files_menu",
  "update_plugins_menu",
  "update_connections_menu",
];

beforeEach(() => {
  calls = [];
  setHost({
    call: async (name) => {
      if (!name.startsWith("plugin:")) calls.push(name);
      return null;
    },
  });
  container = document.createElement("div");
  root = createRoot(container);
});

afterEach(async () => {
  await act(async () => root.unmount());
  setHost(null);
});

describe("useMenuBridge", () => {
  it("sends every push on the first render, then all but the labels again after the label push", async () => {
    await render(idle);
    expect(calls).toEqual(["set_menu_labels", ...ONE_ROUND, ...ONE_ROUND]);
  });

  it("a language change pushes the labels and then every other push again", async () => {
    await render(idle);
    calls = [];
    await render(idle, {}, "de");
    expect(calls).toEqual(["set_menu_labels", ...ONE_ROUND]);
  });

  it("a changed input sends only its own pushes", async () => {
    await render(idle);
    calls = [];
    await render({ ...idle, frameCount: 5 });
    expect(calls).toEqual(Array(17).fill("set_menu_item_enabled"));
    calls = [];
    await render({ ...idle, frameCount: 5, active: true });
    expect(calls).toEqual([...Array(17).fill("set_menu_item_enabled"), "update_connections_menu"]);
  });

  it("growing counts resend the states only when a count leaves or returns to zero", async () => {
    const steps: Array<[frameCount: number, messageCount: number, pushes: number]> = [
      [5, 0, 17],
      [4_096, 0, 0],
      [2_000_000, 0, 0],
      [2_000_000, 1, 17],
      [2_000_001, 7, 0],
      [0, 0, 17],
    ];
    await render(idle);
    for (const [frameCount, messageCount, pushes] of steps) {
      calls = [];
      await render({ ...idle, frameCount, messageCount });
      expect(calls, `${frameCount} frames, ${messageCount} messages`).toEqual(
        Array(pushes).fill("set_menu_item_enabled"),
      );
    }
  });

  it("Check for Updates is greyed out while an update installs and enabled again after", async () => {
    const updateStates: unknown[] = [];
    setHost({
      call: async (name, args) => {
        const a = args as { itemId?: string; enabled?: boolean } | undefined;
        if (name === "set_menu_item_enabled" && a?.itemId === "check_updates") updateStates.push(a.enabled);
        return null;
      },
    });
    await render(idle);
    expect(updateStates.at(-1)).toBe(true);
    updateStates.length = 0;
    await render({ ...idle, updateInstalling: true });
    expect(updateStates).toEqual([false]);
    await render({ ...idle, updateInstalling: false });
    expect(updateStates).toEqual([false, true]);
  });

  it("menu-event clicks reach the latest actions and inputs; the listener goes with the view", async () => {
    const log: string[] = [];
    await render(idle, { openLogDialog: () => log.push("first") });
    await render(
      { ...idle, showQualityTest: false },
      {
        openLogDialog: () => log.push("second"),
        setShowQualityTest: (v) => log.push(`quality ${v}`),
      },
    );
    await act(async () => {
      deliverEvent("menu-event", "open");
      deliverEvent("menu-event", "quality_test");
    });
    expect(log).toEqual(["second", "quality true"]);
    await act(async () => root.unmount());
    root = createRoot(container);
    deliverEvent("menu-event", "open");
    expect(log).toEqual(["second", "quality true"]);
  });
});
