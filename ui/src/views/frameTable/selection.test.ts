import { afterEach, describe, expect, it, vi } from "vitest";
import type { TransportMessage } from "../../engine";
import {
  copyBytesToClipboard,
  emptySelection,
  messageForFrame,
  selectFrame,
  selectMessage,
  type SelectionStore,
} from "./selection";

const msg = (frameIndices: number[], data: number[] = [0x62, 0xf1, 0x90]): TransportMessage => ({
  timestamp_us: 0,
  txId: 0x7e8,
  rxId: 0x7e0,
  direction: "response",
  data: Uint8Array.from(data),
  frameCount: frameIndices.length,
  complete: true,
  frameIndices,
  dlc: data.length,
});

function store(messages: TransportMessage[], frameCount = 100): SelectionStore {
  return { frames: { length: frameCount, dataAt: (i) => [i & 0xff, 0x10, 0x03] }, messages };
}

describe("messageForFrame", () => {
  it.each([
    ["the first message holding the frame", [msg([1, 2]), msg([20, 22]), msg([22, 25])], 22, 1],
    ["frame − 1 before frame + 1", [msg([31]), msg([29])], 30, 1],
    ["frame + 1 when frame − 1 has none", [msg([31]), msg([50])], 30, 0],
    ["nearer neighbours first", [msg([37]), msg([32])], 30, 1],
    ["up to ten frames away", [msg([40])], 30, 0],
    ["none beyond ten frames", [msg([41]), msg([19])], 30, null],
    ["near frame 0", [msg([5])], 0, 0],
    ["no messages", [], 5, null],
  ])("%s", (_, messages, frame, expected) => {
    expect(messageForFrame(messages, frame)).toBe(expected);
  });

  it("sees messages appended after an earlier look-up", () => {
    const messages = [msg([1])];
    expect(messageForFrame(messages, 50)).toBeNull();
    messages.push(msg([49, 50]));
    expect(messageForFrame(messages, 50)).toBe(1);
  });

  it("handles a message whose frames span a long stretch", () => {
    expect(messageForFrame([msg([10, 5000])], 2000)).toBeNull();
    expect(messageForFrame([msg([10, 2000, 5000])], 2000)).toBe(0);
  });
});

describe("selectFrame and selectMessage", () => {
  const messages = [msg([3, 4]), msg([10])];
  const s = store(messages);

  it("a click selects, clears the measure frame, copies the bytes and follows with the message", () => {
    const copy = vi.fn();
    const next = selectFrame(
      { selectedFrameIndex: 1, measureFrameIndex: 2, selectedMessageIndex: null },
      4,
      false,
      s,
      copy,
    );
    expect(next).toEqual({ selectedFrameIndex: 4, measureFrameIndex: null, selectedMessageIndex: 0 });
    expect(copy).toHaveBeenCalledWith([4, 0x10, 0x03]);
  });

  it("Shift with a selection sets the measure frame and keeps the selection; nothing is copied", () => {
    const copy = vi.fn();
    const next = selectFrame(
      { selectedFrameIndex: 4, measureFrameIndex: null, selectedMessageIndex: 0 },
      10,
      true,
      s,
      copy,
    );
    expect(next).toEqual({ selectedFrameIndex: 4, measureFrameIndex: 10, selectedMessageIndex: 1 });
    expect(copy).not.toHaveBeenCalled();
  });

  it("Shift without a selection selects and copies", () => {
    const copy = vi.fn();
    expect(selectFrame(emptySelection, 60, true, s, copy)).toEqual({
      selectedFrameIndex: 60,
      measureFrameIndex: null,
      selectedMessageIndex: null,
    });
    expect(copy).toHaveBeenCalledTimes(1);
  });

  it("selecting a message copies its payload and selects its first frame; the measure frame stays", () => {
    const copy = vi.fn();
    const next = selectMessage(
      { selectedFrameIndex: 50, measureFrameIndex: 51, selectedMessageIndex: null },
      0,
      s,
      copy,
    );
    expect(next).toEqual({ selectedFrameIndex: 3, measureFrameIndex: 51, selectedMessageIndex: 0 });
    expect(copy).toHaveBeenCalledWith(Uint8Array.of(0x62, 0xf1, 0x90));
  });

  it("a message without frames keeps the frame selection", () => {
    const next = selectMessage(
      { selectedFrameIndex: 7, measureFrameIndex: null, selectedMessageIndex: null },
      0,
      store([msg([])]),
      vi.fn(),
    );
    expect(next.selectedFrameIndex).toBe(7);
  });
});

describe("copyBytesToClipboard", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("writes upper-case hex pairs", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    await copyBytesToClipboard([0x02, 0x10, 0x03]);
    expect(writeText).toHaveBeenCalledWith("02 10 03");
  });

  it("reports a failed write to the console and carries on", async () => {
    vi.stubGlobal("navigator", { clipboard: { writeText: vi.fn().mockRejectedValue(new Error("denied")) } });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(copyBytesToClipboard([1])).resolves.toBeUndefined();
    expect(error).toHaveBeenCalledWith("Failed to copy to clipboard:", expect.any(Error));
    error.mockRestore();
  });
});
