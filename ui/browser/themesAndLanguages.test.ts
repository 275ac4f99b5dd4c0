// The window in both themes and both languages, on a log opened from a real
// file: the message table under a display filter typed while it was scrolled
// to its end, the drop-downs, the PDF export dialog, a dialog's close button,
// and the pass-thru tab with a K-Line adapter reported connected, then lost.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  emit,
  openPage,
  readTheme,
  screenshot,
  scrollBox,
  servePage,
  unavailable,
  views,
  waitForViews,
} from "./harness";

const why = unavailable();

/**
 * A candump log of 12,000 frames: 400 UDS request/response pairs, each a
 * single ISO-TP frame, spread over three ECUs, and body traffic between them
 * that carries no transport message. More frames than 10,000, fewer messages.
 */
function writeLog(path: string): { requests: number } {
  const lines: string[] = [];
  const pairs = [
    ["7E0", "7E8"],
    ["7E1", "7E9"],
    ["7E2", "7EA"],
  ];
  let requests = 0;
  for (let i = 0; i < 12_000; i++) {
    const t = (1_700_000_000 + i / 1000).toFixed(6);
    const k = i % 30;
    if (k < 2 && i / 30 < 400) {
      const [tx, rx] = pairs[Math.floor(i / 30) % 3];
      const b = (Math.floor(i / 30) & 0xff).toString(16).padStart(2, "0").toUpperCase();
      if (k === 0) requests++;
      lines.push(k === 0 ? `(${t}) can0 ${tx}#0322F1${b}` : `(${t}) can0 ${rx}#0562F1${b}0102`);
    } else {
      lines.push(`(${t}) can0 1A0#FF${(i & 0xffff).toString(16).padStart(4, "0").toUpperCase()}000000`);
    }
  }
  writeFileSync(path, lines.join("\n") + "\n");
  return { requests };
}

const kline = {
  name: "Acme K-Line",
  vendor: "Acme",
  dllPath: "/opt/acme/libkline.so",
  compatible: true,
  available: true,
  supportsCan: false,
  supportsCanFd: false,
  supportsListenOnly: false,
  supportsKline: true,
  supportsTermination: false,
  bitness: 64,
  apiVersion: "04.04",
  supportedProtocols: ["ISO 14230"],
  baudRates: [10400],
};

const TEXTS = {
  en: {
    total: "21,548",
    rate: "0.0 fps",
    count: "Records in log: 12,000",
    close: "Close",
  },
  de: {
    total: "21.548",
    rate: "0,0 fps",
    count: "Einträge im Protokoll: 12.000",
    close: "Schließen",
  },
} as const;

async function open(page: Page, path: string): Promise<{ loaded: boolean; error: string | null }> {
  return page.evaluate(
    (p) =>
      (
        window as unknown as {
          __quorvaneTest: { open: (p: string) => Promise<{ loaded: boolean; error: string | null }> };
        }
      ).__quorvaneTest.open(p),
    path,
  );
}

/** Contrast of each drop-down and of each of its options: text against the surface it is drawn on. */
async function dropDowns(page: Page) {
  return page.evaluate(() => {
    const ctx = document.createElement("canvas").getContext("2d", { willReadFrequently: true })!;
    const rgba = (css: string) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = "rgba(0, 0, 0, 0)";
      ctx.fillStyle = css;
      ctx.fillRect(0, 0, 1, 1);
      return [...ctx.getImageData(0, 0, 1, 1).data];
    };
    const lum = (css: string) => {
      const [r, g, b] = rgba(css).map((c) => {
        const v = c / 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const contrast = (fg: string, bg: string) => {
      const [a, b] = [lum(fg), lum(bg)];
      return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    };
    return [...document.querySelectorAll("select")].map((s) => {
      const st = getComputedStyle(s);
      const options = [...s.options].map((o) => {
        const os = getComputedStyle(o);
        return { opaque: rgba(os.backgroundColor)[3] === 255, contrast: contrast(os.color, os.backgroundColor) };
      });
      return {
        id: s.id || s.dataset.field || s.className,
        appearance: st.appearance,
        contrast: contrast(st.color, st.backgroundColor),
        options,
      };
    });
  });
}

const combos = [
  { theme: "dark" as const, language: "en" as const },
  { theme: "light" as const, language: "en" as const },
  { theme: "dark" as const, language: "de" as const },
  { theme: "light" as const, language: "de" as const },
];

describe.skipIf(why !== null)("the window in both themes and both languages", () => {
  let server: Awaited<ReturnType<typeof servePage>>;
  let folder: string;
  let requests = 0;

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "qv-browser-themes-"));
    requests = writeLog(join(folder, "bus.log")).requests;
    server = await servePage();
  });
  afterAll(async () => {
    await server?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it.each(combos)("$theme, $language", async ({ theme, language }) => {
    const texts = TEXTS[language];
    const s = await openPage({
      url: server.url,
      theme,
      realFiles: true,
      storedSettings: {
        locale: language,
        connectionMode: "j2534",
        j2534Protocol: "kline",
        lastJ2534DevicePath: kline.dllPath,
        lastJ2534DeviceName: kline.name,
      },
      commands: {
        j2534_check_bridge: () => null,
        j2534_enumerate_devices: () => [kline],
        start_mdns_discovery: () => null,
        stop_mdns_discovery: () => null,
        get_discovered_services: () => [],
        list_socketcan_interfaces: () => [],
      },
    });
    const { page } = s;
    try {
      await waitForViews(page, (v, want) => v.language === want.language && v.theme === want.theme, {
        language,
        theme,
      });

      // A log scrolled to the end of its message table, then filtered: the table shows the
      // remaining messages at once, without a turn of the wheel.
      expect(await open(page, join(folder, "bus.log"))).toEqual({ loaded: true, error: null });
      await waitForViews(page, (v) => v.counts.storedFrames === 12_000 && !v.overlays.loading);
      await page.locator("[data-field=transport-decode]").check();
      await waitForViews(page, (v, n) => v.counts.storedMessages === n, requests * 2);
      const box = await scrollBox(page, "messages");
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, 1_000_000);
      const lastRow = (v: { tables: { messages: string[][] } }) => v.tables.messages.at(-1)?.[0];
      await waitForViews(page, (v, n) => lastRow(v) === String(n), requests * 2);
      await page.locator("#filter-id").fill("7E0,7E8");
      // Every third ECU pair: 134 requests and their responses, the last of them message 800.
      await waitForViews(page, (v) => v.counts.filteredMessages === 268);
      await waitForViews(page, (v) => lastRow(v) === "800");
      const filtered = (await views(page)).tables.messages;
      expect(filtered.length).toBeGreaterThan(1);
      expect(filtered.every((r) => r[2] === "7E0" || r[2] === "7E8")).toBe(true);

      // Drop-downs: drawn by the page, text readable on the control and on every option.
      for (const d of await dropDowns(page)) {
        expect(d.appearance, d.id).toBe("none");
        expect(d.contrast, d.id).toBeGreaterThan(3);
        for (const o of d.options) {
          expect(o.opaque, d.id).toBe(true);
          expect(o.contrast, d.id).toBeGreaterThan(3);
        }
      }
      await screenshot(page, `themes-${theme}-${language}-filtered`);

      // The PDF export dialog: the count in the language's number style; picking Transport
      // leaves the Export button where it was.
      await emit(page, "menu-event", "export_pdf");
      const dialog = page.locator(".pdf-export-dialog");
      await dialog.waitFor();
      expect(await page.locator(".pdf-export-count").textContent()).toBe(texts.count);
      const exportButton = page.locator(".pdf-export-actions button.primary");
      const before = await exportButton.boundingBox();
      await page.locator("input[value=transport]").check();
      expect(await page.locator(".pdf-export-count").textContent()).not.toBe(texts.count);
      expect(await exportButton.boundingBox()).toEqual(before);
      expect((await readTheme(page, ".pdf-export-dialog")).unreadable).toEqual([]);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });

      // A dialog's close button is named in the interface language.
      await emit(page, "menu-event", "about");
      const close = page.locator("[data-overlay=about] [data-close]");
      await close.waitFor();
      expect(await close.getAttribute("aria-label")).toBe(texts.close);
      await close.click();

      // The pass-thru tab with a K-Line adapter: connected, the USB glyph and the statistics in
      // the language's number style, no busload and no controller state; lost, the unplugged
      // plug and the transport's fault in the error box.
      await page.locator(".dunmarra-adapter-trigger", { hasText: kline.name }).waitFor();
      const status = {
        active: true,
        connected: true,
        host: kline.name,
        port: 10400,
        frames_received: 21_548,
        bytes_received: 501_760,
        connection_type: "j2534",
      };
      await emit(page, "connection-status", status);
      const panel = page.locator("[data-panel=connection]");
      await page.locator("[data-icon=usb]").waitFor();
      expect(await panel.locator("[data-stat=total-frames]").textContent()).toBe(texts.total);
      expect(await panel.locator("[data-stat=frame-rate]").textContent()).toBe(texts.rate);
      expect(await panel.locator("[data-stat=busload]").count()).toBe(0);
      expect(await panel.locator(".can-health-status").count()).toBe(0);
      await emit(page, "connection-status", {
        ...status,
        active: false,
        connected: false,
        host: "",
        transport_error: "USB transfer failed",
      });
      await page.locator("[data-icon=unplugged]").waitFor();
      expect(await panel.locator("[data-connect-error]").textContent()).toBe("USB transfer failed");
      expect(await panel.locator("[data-stat=busload]").count()).toBe(0);
      const aside = await readTheme(page, "[data-sidebar]");
      await screenshot(page, `themes-${theme}-${language}-passthru`);
      expect(aside.unreadable).toEqual([]);
    } finally {
      await s.close();
    }
  });
});

if (why !== null) console.warn(`browser tests skipped: ${why}`);
