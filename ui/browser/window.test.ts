// The window in Chromium with the in-memory host: a large capture fed
// through frame events, the header, the search, both themes.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  emit,
  feedFrames,
  HANG_MS,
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
const FRAMES = 1_100_000;

async function typeSearch(page: Page, text: string) {
  await page.keyboard.press("Control+f");
  const input = page.locator("[data-search-bar] input");
  await input.waitFor();
  await input.pressSequentially(text);
}

describe.skipIf(why !== null)(`window with ${FRAMES.toLocaleString("en")} frames`, () => {
  let server: Awaited<ReturnType<typeof servePage>>;
  let s: PageSession;

  beforeAll(async () => {
    server = await servePage();
    s = await openPage({ url: server.url, theme: "dark" });
  });
  afterAll(async () => {
    await s?.close();
    await server?.close();
  });

  it("starts empty with only Open enabled", async () => {
    // The platform part of the title arrives with an asynchronous host answer.
    await expect
      .poll(async () => (await views(s.page)).header.title, { timeout: HANG_MS })
      .toBe("Quorvane Desktop · 1.3.1291 · Linux · x86 · 64");
    const v = await views(s.page);
    expect(v.header.controls.filter((c) => c.enabled).map((c) => c.id)).toEqual(["open"]);
    expect(v.mainArea).toBe("frames");
    expect(v.theme).toBe("dark");
  });

  it("stores every frame of the batches and enables the data actions while recording", async () => {
    await emit(s.page, "connection-status", {
      active: true,
      connected: true,
      host: "127.0.0.1",
      port: 2518,
      frames_received: 0,
      bytes_received: 0,
      connection_type: "tcp",
    });
    await feedFrames(s.page, FRAMES);
    const v = await views(s.page);
    expect(v.counts.storedFrames).toBe(FRAMES);
    expect(v.counts.filteredFrames).toBe(FRAMES);
    expect(v.header.status).toBe("🔴 Recording");
    expect(Object.fromEntries(v.header.controls.map((c) => [c.id, c.enabled]))).toEqual({
      pause: true,
      search: true,
      open: true,
      save: true,
      export: true,
      clear: true,
    });
    await screenshot(s.page, "window-dark-recording");
  });

  it("finds 22F190 in every request frame", async () => {
    await typeSearch(s.page, "22f1 90");
    await s.page.waitForFunction(() => {
      const v = (
        window as unknown as { __quorvaneTest: { views: () => { search: { resultText: string } } } }
      ).__quorvaneTest.views();
      return v.search.resultText.startsWith("1 of");
    });
    const v = await views(s.page);
    expect(v.search.query).toBe("22F190");
    expect(v.search.matches).toBe(FRAMES / 500);
    expect(v.search.resultText).toBe(`1 of ${FRAMES / 500}`);
    await s.page.keyboard.press("Enter");
    await s.page.waitForFunction(
      () =>
        (
          window as unknown as { __quorvaneTest: { views: () => { search: { currentIndex: number } } } }
        ).__quorvaneTest.views().search.currentIndex === 1,
    );
    await screenshot(s.page, "window-dark-search");
    await s.page.keyboard.press("Escape");
    await waitForViews(s.page, (x) => !x.search.open);
  });

  it("narrows the frames with the ID filter and the ECU list", async () => {
    const field = s.page.locator("#filter-id");
    await field.fill("7E0");
    await s.page.waitForFunction(
      (n) =>
        (
          window as unknown as { __quorvaneTest: { views: () => { counts: { filteredFrames: number } } } }
        ).__quorvaneTest.views().counts.filteredFrames === n,
      // The VIN request and the plug-in request of every 500 frames.
      (FRAMES / 500) * 2,
    );
    await field.fill("");
    await s.page.waitForFunction(
      (n) =>
        (
          window as unknown as { __quorvaneTest: { views: () => { counts: { filteredFrames: number } } } }
        ).__quorvaneTest.views().counts.filteredFrames === n,
      FRAMES,
    );
  });
});

describe.skipIf(why !== null)("light theme and German", () => {
  it("draws the light theme from the system preference, in the stored language", async () => {
    const server = await servePage();
    const s = await openPage({ url: server.url, theme: "light", storedSettings: { locale: "de" } });
    try {
      await feedFrames(s.page, 20_000);
      await s.page.locator("[data-field=transport-decode]").check();
      const v = await views(s.page);
      expect(v.theme).toBe("light");
      expect(v.language).toBe("de");
      expect(v.mainArea).toBe("split");
      expect(v.header.controls.find((c) => c.id === "open")!.label).toBe("Protokoll öffnen");
      const background = await s.page.evaluate(() =>
        getComputedStyle(document.documentElement).getPropertyValue("--bg-primary").trim(),
      );
      expect(background).not.toBe("");
      // No text may be drawn light on a light background.
      const { unreadable } = await readTheme(s.page);
      expect(unreadable).toEqual([]);
      await screenshot(s.page, "window-light-german-split");
    } finally {
      await s.close();
      await server.close();
    }
  });
});

if (why !== null) console.warn(`browser tests skipped: ${why}`);
