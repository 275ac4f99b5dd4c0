// The dialogs in Chromium in both themes: the PDF export dialog draws on the
// same surface as the About dialog and keeps its texts readable.
import { describe, expect, it } from "vitest";
import { emit, feedFrames, openPage, readTheme, screenshot, servePage, unavailable } from "./harness";

const why = unavailable();

describe.skipIf(why !== null)("dialogs follow the theme", () => {
  it.each([
    { theme: "dark" as const, dark: true },
    { theme: "light" as const, dark: false },
  ])("the PDF export dialog in the $theme theme", async ({ theme, dark }) => {
    const server = await servePage();
    const s = await openPage({ url: server.url, theme });
    try {
      await feedFrames(s.page, 2_000);

      await emit(s.page, "menu-event", "about");
      const about = s.page.locator("[data-overlay=about] [role=dialog]");
      await about.waitFor();
      const aboutSurface = (await readTheme(s.page, "[data-overlay=about] [role=dialog]")).surface;
      await s.page.click("[data-overlay=about] [data-close]");
      await about.waitFor({ state: "detached" });

      await emit(s.page, "menu-event", "export_pdf");
      await s.page.locator(".pdf-export-dialog").waitFor();
      const pdf = await readTheme(s.page, ".pdf-export-dialog");
      await screenshot(s.page, `pdf-export-${theme}`);
      expect(pdf.unreadable).toEqual([]);
      expect(pdf.surface).toBeCloseTo(aboutSurface, 3);
      if (dark) expect(pdf.surface).toBeLessThan(0.1);
      else expect(pdf.surface).toBeGreaterThan(0.8);
    } finally {
      await s.close();
      await server.close();
    }
  });
});

if (why !== null) console.warn(`browser tests skipped: ${why}`);
