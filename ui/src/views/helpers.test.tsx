// @vitest-environment jsdom
import i18next from "i18next";
import { act, useState, type ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { type RegisteredPlugin } from "../engine";
import { ClearableInput, CollapsiblePanel, panelTexts } from "./panels";
import { PluginInfoDialog, dialogTexts } from "./dialogs";
import { setUpComponentDom } from "../testing/componentDom";

const dom = setUpComponentDom(panelTexts, dialogTexts);
const render = (node: ReactNode) => dom.render(node);

describe("ClearableInput", () => {
  function Controlled({ onValue, disabled }: { onValue: (v: string) => void; disabled?: boolean }) {
    const [value, setValue] = useState("abc");
    return (
      <ClearableInput
        value={value}
        disabled={disabled}
        className="field"
        data-testid="input"
        onChange={(e) => {
          setValue(e.target.value);
          onValue(e.target.value);
        }}
      />
    );
  }

  it("clears like a keystroke: the caller's change handler runs and the focus returns", () => {
    const seen: string[] = [];
    render(<Controlled onValue={(v) => seen.push(v)} />);
    const input = dom.container.querySelector("input")!;
    const button = dom.container.querySelector("button")!;
    expect(input.className).toBe("field pr-8");
    expect(button.getAttribute("aria-label")).toBe("Clear");
    expect(button.title).toBe("Clear");
    button.focus();
    act(() => button.click());
    expect(seen).toEqual([""]);
    expect(input.value).toBe("");
    expect(document.activeElement).toBe(input);
    // Empty: no button, no extra padding.
    expect(dom.container.querySelector("button")).toBeNull();
    expect(input.className).toBe("field");
  });

  it("has no button while disabled, even with text", () => {
    render(<Controlled onValue={() => {}} disabled />);
    expect(dom.container.querySelector("button")).toBeNull();
  });

  it("keeps the focus on a mouse press and shows only while the focus is inside", () => {
    render(<Controlled onValue={() => {}} />);
    const button = dom.container.querySelector("button")!;
    const down = new MouseEvent("mousedown", { bubbles: true, cancelable: true });
    button.dispatchEvent(down);
    expect(down.defaultPrevented).toBe(true);
    expect(button.className).toContain("opacity-0");
    expect(button.className).toContain("pointer-events-none");
    expect(button.className).toContain("group-focus-within:opacity-100");
    expect(button.parentElement!.className).toContain("group");
  });

  it("follows typing when uncontrolled and hands the caller's ref the input", () => {
    const ref = { current: null as HTMLInputElement | null };
    const onChange = vi.fn();
    render(<ClearableInput ref={ref} defaultValue="" onChange={onChange} />);
    expect(ref.current).toBe(dom.container.querySelector("input"));
    expect(dom.container.querySelector("button")).toBeNull();
    const input = ref.current!;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    act(() => {
      setter.call(input, "x");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(dom.container.querySelector("button")).not.toBeNull();
  });

  it("labels the button in German", async () => {
    await act(() => i18next.changeLanguage("de"));
    render(<Controlled onValue={() => {}} />);
    expect(dom.container.querySelector("button")!.getAttribute("aria-label")).toBe("Leeren");
  });
});

describe("CollapsiblePanel", () => {
  it("shows the body only while expanded, with an English toggle label", async () => {
    await act(() => i18next.changeLanguage("de"));
    const toggle = vi.fn();
    render(
      <CollapsiblePanel
        title="Filter"
        collapsed={false}
        onToggleCollapse={toggle}
        headerActions={<span data-action="" />}
      >
        <p id="body">content</p>
      </CollapsiblePanel>,
    );
    const button = dom.container.querySelector("button")!;
    expect(button.title).toBe("Collapse Filter");
    expect(dom.container.querySelector("#body")).not.toBeNull();
    expect(dom.container.querySelector("[data-action]")).not.toBeNull();
    act(() => button.click());
    expect(toggle).toHaveBeenCalledTimes(1);
    render(
      <CollapsiblePanel title="Filter" collapsed onToggleCollapse={toggle}>
        <p id="body">content</p>
      </CollapsiblePanel>,
    );
    expect(dom.container.querySelector("#body")).toBeNull();
    expect(dom.container.querySelector("button")!.getAttribute("aria-label")).toBe("Expand Filter");
    expect(dom.container.querySelector("svg")!.getAttribute("class")).toContain("-rotate-90");
  });
});

describe("PluginInfoDialog", () => {
  const plugin = {
    id: "pulsetorq-example",
    name: "Pulsetorq",
    version: "1.0",
    title: "Pulsetorq Example Protocol",
    subtitle: "Hypothetical calibration services",
    description: "Example protocol.",
    services: {},
    filePath: "/home/u/.config/quorvane/plugins/example.json",
    enabled: true,
  } as RegisteredPlugin;

  it("shows a loaded plug-in and closes on the overlay but not on the panel", () => {
    const close = vi.fn();
    render(<PluginInfoDialog plugin={plugin} onClose={close} />);
    const text = dom.container.textContent!;
    for (const part of [
      "Plugin Info",
      "Pulsetorq Example Protocol",
      "Hypothetical calibration services",
      "Example protocol.",
      "ID:",
      "pulsetorq-example",
      "Version:",
      "1.0",
      "Path:",
      plugin.filePath,
    ]) {
      expect(text).toContain(part);
    }
    act(() => (dom.container.querySelector("[role=dialog]") as HTMLElement).click());
    expect(close).not.toHaveBeenCalled();
    act(() => (dom.container.querySelector("[data-testid=plugin-info-overlay]") as HTMLElement).click());
    expect(close).toHaveBeenCalledTimes(1);
  });

  it("shows a failure in German", async () => {
    await act(() => i18next.changeLanguage("de"));
    render(
      <PluginInfoDialog
        failure={{ fileName: "bad.json", filePath: "/p/bad.json", error: "Invalid plugin" }}
        onClose={() => {}}
      />,
    );
    const text = dom.container.textContent!;
    for (const part of ["Plugin-Info", "Laden fehlgeschlagen", "bad.json", "Invalid plugin", "Pfad:", "/p/bad.json"])
      expect(text).toContain(part);
    expect(dom.container.querySelector("pre")!.textContent).toBe("Invalid plugin");
  });

  it("renders nothing without a selection", () => {
    render(<PluginInfoDialog onClose={() => {}} />);
    expect(dom.container.innerHTML).toBe("");
  });
});
