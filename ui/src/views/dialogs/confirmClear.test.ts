import { beforeAll, describe, expect, it, vi } from "vitest";
import { CaptureCore } from "../../capture";
import { initI18n } from "../../i18n";
import { canFrame, inputsMirror } from "../../testing";
import { confirmClearCapture } from "./confirmClear";
import { dialogTexts } from "./texts";

beforeAll(async () => {
  await initI18n("en", dialogTexts);
});

describe("confirmClearCapture", () => {
  it.each([
    ["empty store: clears without asking", false, false, null],
    [
      "data, declined: keeps everything",
      true,
      false,
      "This will permanently remove all captured frames and decoded messages from the current buffer. This cannot be undone.",
    ],
    [
      "data, accepted: clears",
      true,
      true,
      "This will permanently remove all captured frames and decoded messages from the current buffer. This cannot be undone.",
    ],
  ])("%s", async (_, withData, answer, asked) => {
    const confirm = vi.fn(async () => answer);
    const mirror = inputsMirror();
    const core = new CaptureCore({ inputs: mirror.get, createWorker: () => null });
    if (withData) core.intake.processFrameBatch([canFrame(0x100, [1], 1)]);
    await confirmClearCapture(core, confirm);
    expect(confirm.mock.calls.length).toBe(asked ? 1 : 0);
    if (asked) expect(confirm.mock.calls[0]).toEqual([asked, { title: "Clear Data Buffer?", kind: "warning" }]);
    expect(core.store.frames.length).toBe(withData && !answer ? 1 : 0);
  });

  it("while a connection is active the question says that it stays", async () => {
    const confirm = vi.fn(async () => false);
    const core = new CaptureCore({ inputs: inputsMirror().get, createWorker: () => null });
    core.onConnectionStatus({
      active: true,
      connected: false,
      host: "h",
      port: 1,
      frames_received: 0,
      bytes_received: 0,
      connection_type: "tcp",
    });
    core.intake.processFrameBatch([canFrame(0x100, [1], 1)]);
    await confirmClearCapture(core, confirm);
    expect((confirm.mock.calls[0] as unknown[])[0]).toContain("The connection will stay active");
  });
});
