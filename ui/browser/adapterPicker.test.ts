// The adapter picker of the pass-thru tab in Chromium: a real modal dialog,
// its focus, Escape and backdrop, and a disabled card.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  openPage,
  readTheme,
  screenshot,
  servePage,
  unavailable,
  views,
  waitForViews,
  type PageSession,
} from "./harness";

const why = unavailable();

const device = (name: string, dllPath: string, over: Record<string, unknown> = {}) => ({
  name,
  vendor: "Acme",
  dllPath,
  compatible: true,
  available: true,
  supportsCan: true,
  supportsCanFd: false,
  supportsListenOnly: false,
  supportsKline: false,
  supportsTermination: false,
  bitness: 64,
  apiVersion: "04.04",
  supportedProtocols: ["CAN", "ISO-TP"],
  baudRates: [],
  ...over,
});
const devices = [
  device("Acme One", "/opt/acme/libone.so"),
  device("Acme Two", "/opt/acme/libtwo.so"),
  device("Gone", "/opt/gone/libgone.so", { available: false, unavailableReason: "DLL not found" }),
];

const focusedCard = (page: Page) =>
  page.evaluate(
    () => document.activeElement?.getAttribute("data-adapter-id") ?? document.activeElement?.className ?? null,
  );

describe.skipIf(why !== null)("adapter picker in Chromium", () => {
  let server: Awaited<ReturnType<typeof servePage>>;
  let s: PageSession;

  beforeAll(async () => {
    server = await servePage();
    s = await openPage({
      url: server.url,
      storedSettings: {
        connectionMode: "j2534",
        lastJ2534DevicePath: "/opt/acme/libtwo.so",
        lastJ2534DeviceName: "Acme Two",
      },
      commands: {
        j2534_check_bridge: () => null,
        j2534_enumerate_devices: () => devices,
        start_mdns_discovery: () => null,
        stop_mdns_discovery: () => null,
        get_discovered_services: () => [],
        list_socketcan_interfaces: () => [],
      },
    });
    await s.page.locator(".dunmarra-adapter-trigger", { hasText: "Acme Two" }).waitFor();
  });
  afterAll(async () => {
    await s?.close();
    await server?.close();
  });

  it("opens modally with the focus on the selected card and closes on Escape, focus back on the trigger", async () => {
    const { page } = s;
    await page.click(".dunmarra-adapter-trigger");
    await page.locator("dialog.dunmarra-adapter-dialog[open]").waitFor();
    expect(await page.evaluate(() => document.querySelector("dialog.dunmarra-adapter-dialog")!.matches(":modal"))).toBe(
      true,
    );
    expect(await focusedCard(page)).toBe("/opt/acme/libtwo.so");
    await screenshot(page, "adapter-picker");
    await page.keyboard.press("Escape");
    await page.locator("dialog.dunmarra-adapter-dialog").waitFor({ state: "detached" });
    expect(await focusedCard(page)).toBe("dunmarra-adapter-trigger");
    expect((await views(page)).passThru.selected).toBe("/opt/acme/libtwo.so");
  });

  it("closes on a backdrop click, keeps a disabled card unclickable, and picks an enabled one", async () => {
    const { page } = s;
    await page.click(".dunmarra-adapter-trigger");
    const dialog = page.locator("dialog.dunmarra-adapter-dialog[open]");
    await dialog.waitFor();
    expect(await page.locator('[data-adapter-id="/opt/gone/libgone.so"]').isDisabled()).toBe(true);
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: "detached" });
    expect(await focusedCard(page)).toBe("dunmarra-adapter-trigger");

    await page.click(".dunmarra-adapter-trigger");
    await page.click('[data-adapter-id="/opt/acme/libone.so"]');
    await page.locator("dialog.dunmarra-adapter-dialog").waitFor({ state: "detached" });
    expect(await page.locator(".dunmarra-adapter-trigger").textContent()).toBe("Acme One");
  });

  it.each([
    { theme: "light" as const, light: true },
    { theme: "dark" as const, light: false },
  ])("draws the trigger and the dialog in the $theme theme, every text readable", async ({ theme, light }) => {
    const { page } = s;
    await page.emulateMedia({ colorScheme: theme });
    await waitForViews(page, (v, t) => v.theme === t, theme);
    const trigger = await readTheme(page, ".dunmarra-adapter-trigger");
    await page.click(".dunmarra-adapter-trigger");
    await page.locator("dialog.dunmarra-adapter-dialog[open]").waitFor();
    const dialog = await readTheme(page, "dialog.dunmarra-adapter-dialog");
    await screenshot(page, `adapter-picker-${theme}`);
    await page.keyboard.press("Escape");
    await page.locator("dialog.dunmarra-adapter-dialog").waitFor({ state: "detached" });
    expect([...trigger.unreadable, ...dialog.unreadable]).toEqual([]);
    for (const surface of [trigger.surface, dialog.surface]) {
      if (light) expect(surface).toBeGreaterThan(0.8);
      else expect(surface).toBeLessThan(0.1);
    }
  });
});
