// @vitest-environment jsdom
import i18next from "i18next";
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { FilteredMessageView, IndexList } from "../../capture";
import type { TransportMessage } from "../../engine";
import { drawnRows, recordDrawnRows } from "../drawnRows";
import { flushFrames, setUpCanvasDom } from "../../testing/canvasDom";
import { MessageTable, type MessageTableProps } from "./messageTable";
import { messageTableTexts } from "./texts";

const dom = setUpCanvasDom(messageTableTexts, { width: 1000, height: 400 });
recordDrawnRows(true);

let t = 0;
const msg = (
  direction: "request" | "response",
  data: number[],
  over: Partial<TransportMessage> = {},
): TransportMessage => ({
  timestamp_us: (t += 1000),
  txId: direction === "request" ? 0x7e0 : 0x7e8,
  rxId: direction === "request" ? 0x7e8 : 0x7e0,
  direction,
  data: Uint8Array.from(data),
  frameCount: 1,
  complete: true,
  frameIndices: [],
  dlc: data.length,
  transportProtocol: "isotp",
  ...over,
});

/** A download session: RequestDownload to 0x1000 of 8 bytes, two TransferData blocks, exit. */
function download(): TransportMessage[] {
  return [
    msg("request", [0x34, 0x00, 0x44, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x08]),
    msg("response", [0x74, 0x20, 0x01, 0x02]),
    msg("request", [0x36, 0x01, 1, 2, 3, 4]),
    msg("response", [0x76, 0x01]),
    msg("request", [0x36, 0x02, 5, 6, 7, 8]),
    msg("response", [0x76, 0x02]),
    msg("request", [0x37]),
    msg("response", [0x77]),
  ];
}

function viewOf(messages: TransportMessage[], indices = messages.map((_, i) => i)): FilteredMessageView {
  const idx = new IndexList();
  for (const i of indices) idx.push(i);
  return new FilteredMessageView(messages, idx);
}

function props(messages: TransportMessage[], over: Partial<MessageTableProps> = {}): MessageTableProps {
  return {
    messages,
    filteredMessages: viewOf(messages),
    datasetRevision: 0,
    paused: false,
    isLiveMode: false,
    showHints: false,
    smartCaptureEnabled: false,
    selectedMessageIndex: null,
    onSelectMessage: () => {},
    onManualScroll: () => {},
    ...over,
  };
}

function click(x: number, y: number) {
  const canvas = dom.container.querySelector("canvas")!;
  vi.spyOn(canvas, "getBoundingClientRect").mockReturnValue({ top: 0, left: 0 } as DOMRect);
  act(() => canvas.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: x, clientY: y })));
}

describe("MessageTable", () => {
  it("titles the table with the filtered and stored counts", async () => {
    const messages = download();
    dom.render(<MessageTable {...props(messages, { filteredMessages: viewOf(messages, [0, 2]) })} />);
    expect(dom.container.querySelector("h2")!.textContent).toBe("Transport Messages");
    expect(dom.container.querySelector("[data-role=count]")!.textContent).toBe("2 / 8 messages");
    await act(() => i18next.changeLanguage("de"));
    expect(dom.container.querySelector("[data-role=count]")!.textContent).toBe("2 / 8 Nachrichten");
  });

  it("offers Save Transfer Data for a TransferData message, with the direction, counts and address", () => {
    const messages = download();
    const onSave = vi.fn();
    dom.render(<MessageTable {...props(messages, { selectedMessageIndex: 2, onSaveTransferData: onSave })} />);
    const button = dom.container.querySelector("button")!;
    expect(button.textContent).toBe("⬇ Save Transfer Data");
    expect(button.title).toBe("Save download payload (8 bytes from 4 messages) @ 0x1000");
    act(() => button.click());
    expect([...onSave.mock.calls[0][0]]).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    expect(onSave.mock.calls[0][1]).toMatchObject({ direction: "download", startIndex: 0, endIndex: 6 });
  });

  it.each([
    ["another message selected", 1, true],
    ["no save callback", 2, false],
  ])("hides the button with %s", (_, selected, withCallback) => {
    const messages = download();
    dom.render(
      <MessageTable
        {...props(messages, { selectedMessageIndex: selected, onSaveTransferData: withCallback ? vi.fn() : undefined })}
      />,
    );
    expect(dom.container.querySelector("button")).toBeNull();
  });

  it("a click on a long message's data cell unfolds it; a click elsewhere selects", async () => {
    const long = msg(
      "response",
      Array.from({ length: 40 }, (_, i) => i),
    );
    const messages = [msg("request", [0x22, 0xf1, 0x90]), long];
    const onSelectMessage = vi.fn();
    dom.render(<MessageTable {...props(messages, { onSelectMessage })} />);
    await flushFrames();
    click(500, 34 + 10);
    await flushFrames();
    expect(onSelectMessage).not.toHaveBeenCalled();
    expect(drawnRows("messages")[1].at(-1)!.startsWith("▼ ")).toBe(true);
    click(100, 34 + 10);
    expect(onSelectMessage).toHaveBeenCalledWith(1);
    click(100, 390);
    expect(onSelectMessage).toHaveBeenLastCalledWith(1);
  });

  it("centres the current search result by its row offset, and a selection made elsewhere", () => {
    const messages = Array.from({ length: 1000 }, () => msg("request", [0x3e, 0x00]));
    const scroller = () => dom.container.querySelector<HTMLDivElement>("[data-role=scroll]")!;
    dom.render(<MessageTable {...props(messages, { showHints: true })} />);
    dom.render(<MessageTable {...props(messages, { showHints: true, searchResultIndex: 500 })} />);
    expect(scroller().scrollTop).toBe(500 * 62 - (400 - 62) / 2);
    dom.render(
      <MessageTable {...props(messages, { showHints: true, searchResultIndex: 500, selectedMessageIndex: 10 })} />,
    );
    expect(scroller().scrollTop).toBe(10 * 62 - (400 - 62) / 2);
  });

  it("a tall, unfolded row is centred by its own height", async () => {
    const long = Array.from({ length: 200 }, (_, i) => i & 0xff);
    const messages = Array.from({ length: 300 }, (_, i) => msg("request", i === 150 ? long : [0x3e, 0x00]));
    const scroller = () => dom.container.querySelector<HTMLDivElement>("[data-role=scroll]")!;
    dom.render(<MessageTable {...props(messages)} />);
    await flushFrames();
    // Unfold the long message's data (its row in view first).
    dom.render(<MessageTable {...props(messages, { selectedMessageIndex: 150 })} />);
    await flushFrames();
    const rowTop = 150 * 34 - scroller().scrollTop;
    click(600, rowTop + 10);
    await flushFrames();
    // 200 bytes at 32 a line ("FF " is 24 px in the test font): 7 lines, 16 + 7 × 14 = 114 px under the main line.
    const height = 34 + 114;
    dom.render(<MessageTable {...props(messages, { selectedMessageIndex: 150, searchResultIndex: 1 })} />);
    dom.render(<MessageTable {...props(messages, { selectedMessageIndex: 150, searchResultIndex: 150 })} />);
    expect(scroller().scrollTop).toBe(150 * 34 - (400 - height) / 2);
  });

  it("rows filtered away under a table scrolled to its end leave it showing the new last rows", async () => {
    const messages = Array.from({ length: 100 }, () => msg("request", [0x3e, 0x00]));
    const scroller = () => dom.container.querySelector<HTMLDivElement>("[data-role=scroll]")!;
    dom.render(<MessageTable {...props(messages)} />);
    await flushFrames();
    act(() => {
      scroller().scrollTop = 100 * 34 - 400;
      scroller().dispatchEvent(new Event("scroll"));
    });
    await flushFrames();
    const everyFifth = messages.map((_, i) => i).filter((i) => i % 5 === 0);
    dom.render(<MessageTable {...props(messages, { filteredMessages: viewOf(messages, everyFifth) })} />);
    await flushFrames();
    // 20 rows, 680 px: the view ends at the last of them, with the eleven before it.
    expect(drawnRows("messages").map((r) => r[0])).toEqual([
      "41",
      "46",
      "51",
      "56",
      "61",
      "66",
      "71",
      "76",
      "81",
      "86",
      "91",
      "96",
    ]);
  });

  it("a new message list folds every row", async () => {
    const long = msg(
      "response",
      Array.from({ length: 40 }, (_, i) => i),
    );
    const messages = [long];
    dom.render(<MessageTable {...props(messages)} />);
    await flushFrames();
    click(500, 10);
    await flushFrames();
    expect(drawnRows("messages")[0].at(-1)!.startsWith("▼ ")).toBe(true);
    dom.render(<MessageTable {...props(messages, { datasetRevision: 1 })} />);
    await flushFrames();
    expect(drawnRows("messages")[0].at(-1)!.startsWith("▶ ")).toBe(true);
  });
});
