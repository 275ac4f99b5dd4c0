import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryFsHost, readTextFile, setHost } from "../host";
import { qualityTestFileName, saveQualityTestFile } from "./qualityTestFiles";

afterEach(() => {
  setHost(null);
  vi.restoreAllMocks();
});

const at = new Date(Date.UTC(2025, 5, 1, 8, 15, 30, 123));

describe("quality-test file saves", () => {
  it.each([
    ["csv", "quality-test-2025-06-01T08-15-30-123Z.csv"],
    ["json", "quality-test-2025-06-01T08-15-30-123Z.json"],
  ] as const)("default %s name", (kind, name) => expect(qualityTestFileName(kind, at)).toBe(name));

  it.each([
    ["a chosen path receives the text", "/home/tester/out.csv", null, true],
    ["cancelled: nothing written", null, null, false],
    ["a failing write is reported, not taken as saved", "/home/tester/out.csv", "Permission denied", false],
  ])("%s", async (_name, chosen, writeError, ok) => {
    const dialogs: unknown[] = [];
    const host = new MemoryFsHost({
      commands: {
        "plugin:dialog|save": (args) => {
          dialogs.push(args);
          return chosen;
        },
      },
    });
    if (writeError) host.fail("write_text_file", null, writeError);
    setHost(host);
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await saveQualityTestFile("csv", "Sequence,ä", at)).toBe(ok);
    expect(dialogs).toEqual([{ defaultPath: "quality-test-2025-06-01T08-15-30-123Z.csv", filters: [{ name: "CSV", extensions: ["csv"] }] }]);
    if (ok) expect(await readTextFile(chosen!)).toBe("Sequence,ä");
    expect(errors).toHaveBeenCalledTimes(writeError ? 1 : 0);
  });
});
