import { readFileSync } from "node:fs";
import i18next from "i18next";
import { beforeAll, expect, it } from "vitest";
import { buildFriendlyLog, renderFriendlyLogMarkdown } from "../exports";
import { readCl1000Log } from "../logs";
import { EXAMPLE_LOG_NAME, exampleLog } from "./loading/exampleLog";

beforeAll(async () => {
  await i18next.init({ lng: "en" });
});

it("the friendly log of the built-in example log, loaded without transport decoding", async () => {
  const { frames } = await readCl1000Log(exampleLog);
  const log = buildFriendlyLog({
    sourceName: EXAMPLE_LOG_NAME,
    frames,
    preferredMode: "auto",
    appVersion: "1.3.0",
    generatedAt: new Date("2025-12-20T11:30:00Z"),
  });
  expect(log.candidates.map((c) => c.mode)).toEqual(["normal", "extended", "tp20"]);
  expect(renderFriendlyLogMarkdown(log)).toBe(
    readFileSync(new URL("./testdata/example.friendly.md", import.meta.url), "utf8"),
  );
});
