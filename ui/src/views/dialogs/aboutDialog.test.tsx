// @vitest-environment jsdom
import i18next from "i18next";
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { setUpCanvasDom } from "../../testing/canvasDom";
import { AboutDialog } from "./aboutDialog";
import { mergeTexts } from "../../i18n";
import { panelTexts } from "../panels";
import { dialogTexts } from "./texts";
import { VersionBadge, architectureTexts } from "./versionBadge";

// The shared component set-up: the dialog draws no canvas, the size is unused.
const texts = {
  en: mergeTexts(dialogTexts.en, panelTexts.en),
  de: mergeTexts(dialogTexts.de, panelTexts.de),
};
const dom = setUpCanvasDom(texts, { width: 800, height: 600 });
const render = (node: React.ReactNode) => dom.render(node);
const q = (sel: string) => dom.container.querySelector(sel);

describe("architectureTexts", () => {
  it.each([
    ["x86_64", "64", "x86"],
    ["aarch64", "64", "ARM"],
    ["arm64", "64", "ARM"],
    ["arm", "32", "ARM"],
    ["x86", "32", "x86"],
    ["i686", "32", "x86"],
  ])("%s → %s-bit %s", (arch, bits, family) => {
    expect(architectureTexts(arch)).toEqual({ bits, family });
  });
});

describe("VersionBadge", () => {
  it("without platform information shows the label only", () => {
    render(<VersionBadge label="1.4.2 [77]" platform={null} />);
    expect(q("[data-version-badge]")?.textContent).toBe("1.4.2 [77]");
    expect(q("svg")).toBeNull();
  });

  it.each([
    ["linux", "x86_64", "linux", "x86", "64"],
    ["windows", "x86", "windows", "x86", "32"],
    ["macos", "aarch64", "macos", "ARM", "64"],
    ["freebsd", "x86_64", null, "x86", "64"],
  ])("%s/%s: logo %s, chips %s and %s", (platform, arch, logo, family, bits) => {
    render(<VersionBadge label="1.3.1291" platform={{ platform, arch }} />);
    expect(q("svg")?.getAttribute("data-os") ?? null).toBe(logo);
    expect([q("[data-version]")?.textContent, q("[data-arch]")?.textContent, q("[data-bits]")?.textContent]).toEqual([
      "1.3.1291",
      family,
      bits,
    ]);
  });
});

describe("AboutDialog", () => {
  it("shows the texts in order and closes on the backdrop and the close button, not on the panel", async () => {
    const onClose = vi.fn();
    render(<AboutDialog versionLabel="1.3.1291" platform={{ platform: "linux", arch: "x86_64" }} onClose={onClose} />);
    expect(q("[data-close]")?.getAttribute("aria-label")).toBe("Close");
    const text = q("[role=dialog]")!.textContent!;
    const order = [
      "About",
      "Quorvane",
      "Desktop Edition",
      "1.3.1291",
      "A CAN bus and K-Line logger",
      "Connect via TCP",
      "Record and analyze",
      "©",
    ].map((s) => text.indexOf(s));
    expect(order.every((i, k) => i >= 0 && (k === 0 || i > order[k - 1]))).toBe(true);
    expect(q("[data-copyright]")?.textContent).not.toMatch(/Inc\.|GmbH|Ltd/);
    act(() => (q("[role=dialog] p") as HTMLElement).click());
    expect(onClose).not.toHaveBeenCalled();
    act(() => (q("[data-close]") as HTMLElement).click());
    act(() => (q("[data-overlay=about]") as HTMLElement).click());
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("speaks German", async () => {
    await act(() => i18next.changeLanguage("de"));
    render(<AboutDialog versionLabel="1.3.1291" platform={null} onClose={() => {}} />);
    expect(q("#about-title")?.textContent).toBe("Info");
    expect(q("[data-close]")?.getAttribute("aria-label")).toBe("Schließen");
    expect(q("[role=dialog]")?.textContent).toContain("Desktop-Edition");
  });
});
