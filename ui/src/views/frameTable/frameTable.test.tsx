// @vitest-environment jsdom
import i18next from "i18next";
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { FilteredFrameView, FrameList, IndexList } from "../../capture";
import { flushFrames, setUpCanvasDom } from "../../testing/canvasDom";
import { drawnRows, recordDrawnRows } from "../drawnRows";
import { FrameTable, type FrameTableProps } from "./frameTable";
import { GoToDialog } from "./goToDialog";
import { frameTableTexts } from "./texts";

const dom = setUpCanvasDom(frameTableTexts, { width: 1000, height: 320 });
recordDrawnRows(true);

function frames(n: number): FrameList {
  const list = new FrameList();
  for (let i = 0; i < n; i++)
    list.push({ timestamp_us: 10_000_000 + i * 500, id: 0x7e0 + (i % 2), dlc: 3, data: [0x02, 0x10, i & 0xff] });
  return list;
}

function props(over: Partial<FrameTableProps> = {}): FrameTableProps {
  return {
    frames: frames(3),
    filteredFrames: null,
    datasetRevision: 0,
    paused: false,
    isLiveMode: false,
    isKline: false,
    selectedFrameIndex: null,
    measureFrameIndex: null,
    onSelectFrame: () => {},
    onManualScroll: () => {},
    ...over,
  };
}

const text = (sel: string) => dom.container.querySelector(sel)?.textContent ?? null;

describe("FrameTable", () => {
  it("titles the table with the visible and stored counts in the interface language", async () => {
    const list = frames(1234);
    const idx = new IndexList();
    for (let i = 0; i < 1234; i += 2) idx.push(i);
    dom.render(<FrameTable {...props({ frames: list, filteredFrames: new FilteredFrameView(list, idx) })} />);
    expect(text("h2")).toBe("Bus Frames");
    expect(text("[data-role=count]")).toBe("617 / 1,234 frames");
    await act(() => i18next.changeLanguage("de"));
    expect(text("h2")).toBe("Bus-Nachrichten");
    expect(text("[data-role=count]")).toBe("617 / 1.234 Frames");
  });

  it("shows the Δt chip only with both a selected and a measure frame", () => {
    const list = frames(10);
    dom.render(<FrameTable {...props({ frames: list, selectedFrameIndex: 3 })} />);
    expect(dom.container.querySelector("[data-role=delta]")).toBeNull();
    dom.render(<FrameTable {...props({ frames: list, selectedFrameIndex: 3, measureFrameIndex: 0 })} />);
    expect(text("[data-role=delta]")).toBe("Δt: \u22121.500 ms");
  });

  it("shows the selected frame's bytes in full in the strip", () => {
    dom.render(<FrameTable {...props({ selectedFrameIndex: 2 })} />);
    const strip = text("[data-role=selected-frame]");
    expect(strip).toContain("Frame #3");
    expect(strip).toContain("Data 02 10 02");
    expect(strip).toContain("ASCII ...");
  });

  it("names column 4 CHK in K-Line mode and Ext otherwise", () => {
    dom.render(<FrameTable {...props()} />);
    const headers = () => [...dom.container.querySelectorAll("[role=columnheader]")].map((h) => h.textContent);
    expect(headers()).toEqual(["", "#", "Time", "ID", "Ext", "Mode", "DLC", "Data", "ASCII"]);
    dom.render(<FrameTable {...props({ isKline: true })} />);
    expect(headers()[4]).toBe("CHK");
  });

  it("paints the rows in the next animation frame", async () => {
    dom.render(<FrameTable {...props()} />);
    await flushFrames();
    expect(drawnRows("frames").map((r) => r.slice(0, 3))).toEqual([
      ["1", "0.000", "7E0"],
      ["2", "0.001", "7E1"],
      ["3", "0.001", "7E0"],
    ]);
  });

  it("a click selects the row under the pointer, with the Shift state", () => {
    const onSelectFrame = vi.fn();
    dom.render(<FrameTable {...props({ onSelectFrame })} />);
    const canvas = dom.container.querySelector("canvas")!;
    vi.spyOn(canvas, "getBoundingClientRect").mockReturnValue({ top: 100, left: 0 } as DOMRect);
    act(() => canvas.dispatchEvent(new MouseEvent("click", { bubbles: true, clientY: 100 + 40, shiftKey: true })));
    expect(onSelectFrame).toHaveBeenCalledWith(1, true);
    act(() => canvas.dispatchEvent(new MouseEvent("click", { bubbles: true, clientY: 100 + 32 * 3 + 1 })));
    expect(onSelectFrame).toHaveBeenCalledTimes(1);
  });
  it("a click on the scroll element over the canvas selects the row beneath it, one on the scrollbar none", () => {
    // The scroll element lies over the canvas: that is where the pointer's clicks land.
    const onSelectFrame = vi.fn();
    dom.render(<FrameTable {...props({ onSelectFrame })} />);
    const canvas = dom.container.querySelector("canvas")!;
    vi.spyOn(canvas, "getBoundingClientRect").mockReturnValue({ top: 100, left: 10, width: 300 } as DOMRect);
    const scroll = dom.container.querySelector("[data-table=frames] [data-role=scroll]")!;
    const click = (clientX: number, clientY: number) =>
      act(() => scroll.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX, clientY })));
    click(10 + 305, 100 + 40);
    expect(onSelectFrame).not.toHaveBeenCalled();
    click(10 + 150, 100 + 40);
    expect(onSelectFrame).toHaveBeenCalledWith(1, false);
  });
});

describe("FrameTable without a canvas context", () => {
  it("stays up, blank, and says why on the console once", async () => {
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    dom.render(<FrameTable {...props()} />);
    dom.render(<FrameTable {...props({ selectedFrameIndex: 1 })} />);
    await flushFrames();
    expect(text("h2")).toBe("Bus Frames");
    expect(error).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalledWith("Table:", "Failed to get 2D context");
  });
});

describe("FrameTable scrolling", () => {
  const scroller = () => dom.container.querySelector<HTMLDivElement>("[data-table=frames] [data-role=scroll]")!;

  it("centres a selection made elsewhere, but not one clicked in the table or hidden by the filter", () => {
    const list = frames(1000);
    const rerender = (over: Partial<FrameTableProps>) =>
      dom.render(<FrameTable {...props({ frames: list, ...over })} />);
    rerender({});
    rerender({ selectedFrameIndex: 500 });
    expect(scroller().scrollTop).toBe(500 * 32 - (320 - 32) / 2);

    // A click on the canvas selects without scrolling.
    const onSelectFrame = vi.fn();
    rerender({ selectedFrameIndex: 500, onSelectFrame });
    const canvas = dom.container.querySelector("canvas")!;
    vi.spyOn(canvas, "getBoundingClientRect").mockReturnValue({ top: 0, left: 0 } as DOMRect);
    act(() => canvas.dispatchEvent(new MouseEvent("click", { bubbles: true, clientY: 5 })));
    const clickedIndex = onSelectFrame.mock.calls[0][0] as number;
    const before = scroller().scrollTop;
    rerender({ selectedFrameIndex: clickedIndex, onSelectFrame });
    expect(scroller().scrollTop).toBe(before);

    // A frame the filter hides stays selected but is not scrolled to.
    const idx = new IndexList();
    for (let i = 0; i < 1000; i += 2) idx.push(i);
    rerender({ filteredFrames: new FilteredFrameView(list, idx), selectedFrameIndex: clickedIndex });
    const kept = scroller().scrollTop;
    rerender({ filteredFrames: new FilteredFrameView(list, idx), selectedFrameIndex: 701 });
    expect(scroller().scrollTop).toBe(kept);
  });

  it("a Shift+click that leaves the selection alone does not stop a later selection of that frame from centring", () => {
    const list = frames(1000);
    const rerender = (over: Partial<FrameTableProps>) =>
      dom.render(<FrameTable {...props({ frames: list, ...over })} />);
    const scrollTo = (top: number) =>
      act(() => {
        scroller().scrollTop = top;
        scroller().dispatchEvent(new Event("scroll"));
      });
    rerender({ selectedFrameIndex: 0 });
    scrollTo(500 * 32);
    const canvas = dom.container.querySelector("canvas")!;
    vi.spyOn(canvas, "getBoundingClientRect").mockReturnValue({ top: 0, left: 0 } as DOMRect);
    const onSelectFrame = vi.fn();
    rerender({ selectedFrameIndex: 0, onSelectFrame });
    act(() => canvas.dispatchEvent(new MouseEvent("click", { bubbles: true, clientY: 5, shiftKey: true })));
    expect(onSelectFrame).toHaveBeenCalledWith(500, true);
    rerender({ selectedFrameIndex: 0, measureFrameIndex: 500 });
    scrollTo(0);
    rerender({ selectedFrameIndex: 500, measureFrameIndex: 500 });
    expect(scroller().scrollTop).toBe(500 * 32 - 144);
  });

  it("re-centres the current search result whenever the mapping changes, also while following live rows", async () => {
    const list = frames(1000);
    const render = () =>
      dom.render(<FrameTable {...props({ frames: list, isLiveMode: true, searchResultIndex: 500 })} />);
    const more = (n: number) => {
      for (let i = 0; i < n; i++) list.push({ timestamp_us: 20_000_000 + i, id: 0x100, dlc: 1, data: [i & 0xff] });
    };
    const centred = 500 * 32 - (320 - 32) / 2;
    dom.render(<FrameTable {...props({ frames: list, isLiveMode: true })} />);
    render();
    expect(scroller().scrollTop).toBe(centred);
    // New rows: the follow step brings the newest into view...
    more(10);
    render();
    await flushFrames();
    expect(scroller().scrollTop).toBe(1010 * 32 - 320);
    // ...and the next change of the mapping centres the result once more before that step runs again.
    more(10);
    render();
    expect(scroller().scrollTop).toBe(centred);
    await flushFrames();
    expect(scroller().scrollTop).toBe(1020 * 32 - 320);
  });

  it("rows filtered away under a table scrolled to its end leave it showing the new last rows", async () => {
    const list = frames(1000);
    dom.render(<FrameTable {...props({ frames: list })} />);
    await flushFrames();
    act(() => {
      scroller().scrollTop = 1000 * 32 - 320;
      scroller().dispatchEvent(new Event("scroll"));
    });
    await flushFrames();
    const idx = new IndexList();
    for (let i = 0; i < 1000; i += 50) idx.push(i);
    dom.render(<FrameTable {...props({ frames: list, filteredFrames: new FilteredFrameView(list, idx) })} />);
    await flushFrames();
    // 20 rows, 640 px: the view ends at the last of them.
    expect(drawnRows("frames").map((r) => r[0])).toEqual([
      "501",
      "551",
      "601",
      "651",
      "701",
      "751",
      "801",
      "851",
      "901",
      "951",
    ]);
  });

  it("a new dataset returns to the top", () => {
    const list = frames(1000);
    dom.render(<FrameTable {...props({ frames: list })} />);
    dom.render(<FrameTable {...props({ frames: list, selectedFrameIndex: 900 })} />);
    expect(scroller().scrollTop).toBeGreaterThan(0);
    dom.render(<FrameTable {...props({ frames: frames(10), datasetRevision: 1 })} />);
    expect(scroller().scrollTop).toBe(0);
  });

  it("a wheel step up while following live traffic asks the root to pause", () => {
    const onManualScroll = vi.fn();
    dom.render(<FrameTable {...props({ frames: frames(1000), isLiveMode: true, onManualScroll })} />);
    act(() => scroller().dispatchEvent(new WheelEvent("wheel", { bubbles: true, deltaY: -100 })));
    expect(onManualScroll).toHaveBeenCalledTimes(1);
  });
});

describe("GoToDialog", () => {
  function open(onGo = vi.fn(), onClose = vi.fn()) {
    dom.render(<GoToDialog mode="frame" max={500} onGo={onGo} onClose={onClose} />);
    const input = dom.container.querySelector("input")!;
    const button = [...dom.container.querySelectorAll("button")].find((b) => b.textContent === "Go")!;
    const type = (value: string) =>
      act(() => {
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
        setter.call(input, value);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
    const key = (k: string) => act(() => input.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));
    return { input, button, type, key, onGo, onClose };
  }

  it("focuses the field and shows the range in the placeholder", () => {
    const { input } = open();
    expect(document.activeElement).toBe(input);
    expect(input.placeholder).toBe("Frame number (1–500)");
    expect(text("h2")).toBe("Go to Frame");
  });

  it.each(["", "0", "501", "-3", "5010"])("leaves Go disabled for %j; Enter does nothing", (value) => {
    const { button, type, key, onGo, onClose } = open();
    type(value);
    expect(button.disabled).toBe(true);
    key("Enter");
    expect(onGo).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });

  it.each([
    ["500", 499],
    ["1", 0],
    ["42.9", 41],
  ])("%s goes to index %d and closes", (value, index) => {
    const { button, type, onGo, onClose } = open();
    type(value);
    expect(button.disabled).toBe(false);
    act(() => button.click());
    expect(onGo).toHaveBeenCalledWith(index);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("Enter with a valid number goes; Escape closes without going", () => {
    const a = open();
    a.type("7");
    a.key("Enter");
    expect(a.onGo).toHaveBeenCalledWith(6);
    const b = open();
    b.type("7");
    b.key("Escape");
    expect(b.onGo).not.toHaveBeenCalled();
    expect(b.onClose).toHaveBeenCalled();
  });

  it("a click on the backdrop closes, a click inside does not", () => {
    const { onClose } = open();
    act(() => (dom.container.querySelector("[role=dialog]") as HTMLElement).click());
    expect(onClose).not.toHaveBeenCalled();
    act(() => (dom.container.querySelector("[data-dialog=goto]") as HTMLElement).click());
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
