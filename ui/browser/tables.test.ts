// The tables in Chromium: follow while frames arrive, pause on a wheel step,
// the scroll bar dragged to the end of a tall capture, a row clicked, a hint
// unfolded, a search result shown, both themes.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  emit,
  feedFrames,
  openPage,
  screenshot,
  scrollBox,
  servePage,
  unavailable,
  views,
  waitForViews,
  type PageSession,
} from "./harness";

const why = unavailable();
const FRAMES = 1_100_000;

describe.skipIf(why !== null)("tables with a tall live capture", () => {
  let server: Awaited<ReturnType<typeof servePage>>;
  let s: PageSession;

  beforeAll(async () => {
    server = await servePage();
    s = await openPage({ url: server.url, theme: "dark", height: 1100 });
    await emit(s.page, "connection-status", {
      active: true,
      connected: true,
      host: "127.0.0.1",
      port: 2518,
      frames_received: 0,
      bytes_received: 0,
      connection_type: "tcp",
    });
    await s.page.locator("[data-field=transport-decode]").check();
    await s.page.locator("[data-row=hints] input[type=checkbox]").first().check();
  });
  afterAll(async () => {
    await s?.close();
    await server?.close();
  });

  it("follows the newest frame and message while frames arrive", async () => {
    await feedFrames(s.page, FRAMES);
    await waitForViews(
      s.page,
      (v, n) => v.tables.frames.length > 0 && v.tables.frames[v.tables.frames.length - 1][0] === String(n),
      FRAMES,
    );
    // Body frames that look like single ISO-TP frames make messages too: follow whatever the count is.
    await waitForViews(
      s.page,
      (v) =>
        v.tables.messages.length > 0 &&
        v.tables.messages[v.tables.messages.length - 1][0] === String(v.counts.storedMessages),
    );
    const v = await views(s.page);
    expect(v.counts.storedMessages).toBeGreaterThan((FRAMES / 500) * 2);
    expect(v.mainArea).toBe("split");
    expect(v.paused).toBe(false);
    // Hints are on: every message row carries a hint line after its eight cells.
    expect(v.tables.messages.every((r) => r.length === 9 && r[8] !== "")).toBe(true);
    await screenshot(s.page, "tables-dark-following");
  });

  it("pauses on a wheel step up and stays put while frames keep arriving", async () => {
    const box = await scrollBox(s.page, "frames");
    await s.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await s.page.mouse.wheel(0, -96);
    await waitForViews(s.page, (v) => v.paused);
    const pause = (await views(s.page)).header.controls.find((c) => c.id === "pause")!;
    expect(pause).toMatchObject({ active: true, label: "Resume auto-scroll" });
    const before = (await views(s.page)).tables.frames;
    await feedFrames(s.page, 20_000, FRAMES * 250);
    await s.page.waitForTimeout(100);
    const after = await views(s.page);
    expect(after.counts.storedFrames).toBe(FRAMES + 20_000);
    expect(after.tables.frames.at(-1)![0]).toBe(before.at(-1)![0]);
  });

  it("reaches the last frame when the scroll bar is dragged to the end", async () => {
    const box = await scrollBox(s.page, "frames");
    // Far from the end first, then drag the thumb down past the bottom.
    await s.page.evaluate(() => {
      const el = document.querySelector<HTMLElement>("[data-table=frames] [data-role=scroll]")!;
      el.scrollTop = 0;
    });
    await waitForViews(s.page, (v) => v.tables.frames.length > 0 && v.tables.frames[0][0] === "1");
    const x = box.x + box.width - 4;
    await s.page.mouse.move(x, box.y + 6);
    await s.page.mouse.down();
    await s.page.mouse.move(x, box.y + box.height + 200, { steps: 12 });
    await s.page.mouse.up();
    await waitForViews(s.page, (v, n) => v.tables.frames[v.tables.frames.length - 1][0] === String(n), FRAMES + 20_000);
    const rows = (await views(s.page)).tables.frames;
    const numbers = rows.map((r) => Number(r[0]));
    expect(numbers).toEqual(numbers.map((_, k) => numbers[0] + k));
    await screenshot(s.page, "tables-dark-end");
  });

  it("selects the clicked row and the message that holds it", async () => {
    const rows = (await views(s.page)).tables.frames;
    const box = await scrollBox(s.page, "frames");
    // The drawn rows end at the bottom: count back from there.
    const target = rows.length - 4;
    const rowTop = box.y + box.height - (rows.length - target) * 32;
    await s.page.mouse.click(box.x + 200, rowTop + 16);
    const frame = Number(rows[target][0]) - 1;
    await waitForViews(s.page, (v, f) => v.selection.frame === f, frame);
    const strip = await s.page.locator("[data-table=frames] [data-role=selected-frame]").innerText();
    expect(strip).toContain(`#${(frame + 1).toLocaleString("en")}`.slice(1));
  });

  it("unfolds a hint's details under its message", async () => {
    await s.page.evaluate(() => {
      const el = document.querySelector<HTMLElement>("[data-table=messages] [data-role=scroll]")!;
      el.scrollTop = 0;
    });
    await waitForViews(s.page, (v) => v.tables.messages.length > 0 && v.tables.messages[0][0] === "1");
    const before = (await views(s.page)).tables.messages;
    // The plug-in service's response: its hint has details. Rows are 34 px main line + 28 px hint line while folded.
    const k = before.findIndex((r) => r.some((t) => t.includes("F2 02 12 34")));
    expect(k).toBeGreaterThanOrEqual(0);
    const box = await scrollBox(s.page, "messages");
    await s.page.mouse.click(box.x + 300, box.y + k * 62 + 34 + 14);
    await waitForViews(s.page, (v, n) => v.tables.messages.length < n, before.length);
    // Unfolding is no selection.
    expect((await views(s.page)).selection.message).not.toBe(Number(before[k][0]) - 1);
    await screenshot(s.page, "tables-dark-hint-open");
  });

  it("shows the current search match for 22F190 in the frame table", async () => {
    await s.page.keyboard.press("Control+f");
    await s.page.locator("[data-search-bar] input").pressSequentially("22F190");
    await waitForViews(s.page, (v) => v.search.resultText.startsWith("1 of"));
    const v = await views(s.page);
    // Every request frame and every request message match.
    expect(v.search.matches).toBe(((FRAMES + 20_000) / 500) * 2);
    await s.page.keyboard.press("Enter");
    await s.page.keyboard.press("Enter");
    await waitForViews(s.page, (x) => x.search.currentIndex === 2);
    // Matches run in time order, a frame before the message it makes: the third is frame 501.
    await waitForViews(s.page, (x) => x.tables.frames.some((r) => r[0] === "501"));
    await screenshot(s.page, "tables-dark-search");
  });

  it("repaints in the light theme", async () => {
    await s.page.emulateMedia({ colorScheme: "light" });
    await waitForViews(s.page, (v) => v.theme === "light");
    await s.page.waitForTimeout(200);
    await screenshot(s.page, "tables-light-search");
    const background = await s.page.evaluate(() =>
      getComputedStyle(document.documentElement).getPropertyValue("--table-panel-bg").trim(),
    );
    expect(background).not.toBe("");
  });
});

if (why !== null) console.warn(`browser tests skipped: ${why}`);
