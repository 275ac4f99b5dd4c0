// @vitest-environment jsdom
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { defaultFilterState, type CanFrame, type TransportMessage } from "../engine";
import { setUpCanvasDom } from "../testing/canvasDom";
import { PdfExportDialog, type PdfExportDeps } from "./pdfExportDialog";
import { setExportLimits } from "./exportLimits";
import type { PdfExportPlan, PdfExportSource } from "./pdfModel";
import { pdfTexts } from "./pdfTexts";

const dom = setUpCanvasDom(pdfTexts, { width: 800, height: 600 });
const q = <T extends Element = HTMLElement>(sel: string) => dom.container.querySelector<T>(sel);
const button = (text: string) => [...dom.container.querySelectorAll("button")].find((b) => b.textContent === text)!;

function source(frames: number, messages: number): PdfExportSource {
  const frame: CanFrame = { timestamp_us: 0, id: 0x100, dlc: 1, data: [1] };
  const message: TransportMessage = {
    timestamp_us: 0,
    txId: 0x7e0,
    direction: "request",
    data: Uint8Array.of(0x3e),
    frameCount: 1,
    complete: true,
    frameIndices: [],
    dlc: 8,
  };
  return {
    frames: Array(frames).fill(frame),
    messages: Array(messages).fill(message),
    filter: defaultFilterState,
    smartCaptureEnabled: false,
    classifyTraffic: () => true,
    sourceName: "trace.txt",
    appVersion: "1.0",
    syntheticTimestamps: false,
    capturedAt: "2025-06-01T00:00:00.000Z",
  };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const plan = (rows: number) =>
  ({ header: { rows: { count: rows } }, rows: function* () {} }) as unknown as PdfExportPlan;

function deps(over: Partial<PdfExportDeps> = {}): PdfExportDeps {
  return {
    prepare: vi.fn(async () => plan(1)),
    typeset: vi.fn(async () => [new Uint8Array([37]), new Uint8Array([80])]),
    chooseFile: vi.fn(async () => "/tmp/out.pdf"),
    writeParts: vi.fn(async () => {}),
    ...over,
  };
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });

describe("PdfExportDialog", () => {
  it.each([
    ["frames and messages open on Messages", 2, 3, "messages", false, false, "Records in log: 2"],
    [
      "a messages-only source opens on Transport with Messages disabled",
      0,
      3,
      "transport",
      true,
      false,
      "Records in log: 3",
    ],
  ])("%s", (_n, frames, messages, checked, messagesDisabled, transportDisabled, count) => {
    dom.render(<PdfExportDialog source={source(frames, messages)} onClose={() => {}} deps={deps()} />);
    expect(q<HTMLInputElement>(`input[value=${checked}]`)!.checked).toBe(true);
    expect(q<HTMLInputElement>("input[value=messages]")!.disabled).toBe(messagesDisabled);
    expect(q<HTMLInputElement>("input[value=transport]")!.disabled).toBe(transportDisabled);
    expect(q(".pdf-export-count")!.textContent).toBe(count);
    expect(q(".pdf-export-secondary")).not.toBeNull();
  });

  it("Export is disabled at count 0 and large logs get the note", () => {
    dom.render(<PdfExportDialog source={source(0, 0)} onClose={() => {}} deps={deps()} />);
    expect(button("Export PDF…").disabled).toBe(true);
    dom.render(<PdfExportDialog key="large" source={source(10_001, 0)} onClose={() => {}} deps={deps()} />);
    expect(dom.container.textContent).toContain("Large logs can produce many pages.");
    expect(q(".pdf-export-count")!.textContent).toBe("Records in log: 10,001");
  });

  it("the large-log note keeps its place, unseen, on the smaller content, so the dialog keeps its size", () => {
    dom.render(<PdfExportDialog source={source(10_001, 3)} onClose={() => {}} deps={deps()} />);
    expect(q("[data-large-note]")!.getAttribute("data-large-note")).toBe("shown");
    act(() => q<HTMLInputElement>("input[value=transport]")!.click());
    const note = q<HTMLElement>("[data-large-note]")!;
    expect([note.getAttribute("data-large-note"), note.style.visibility, note.getAttribute("aria-hidden")]).toEqual([
      "reserved",
      "hidden",
      "true",
    ]);
    // A small log has nothing to reserve.
    dom.render(<PdfExportDialog key="small" source={source(20, 3)} onClose={() => {}} deps={deps()} />);
    expect(q("[data-large-note]")).toBeNull();
  });

  it("exports: default name, typesetting, writing, then closes", async () => {
    const d = deps();
    const onClose = vi.fn();
    dom.render(<PdfExportDialog source={source(0, 2)} onClose={onClose} deps={d} />);
    act(() => button("Export PDF…").click());
    await settle();
    expect(d.chooseFile).toHaveBeenCalledWith(
      "trace-transport.pdf",
      [{ name: "PDF", extensions: ["pdf"] }],
      "Export as PDF",
    );
    expect(d.writeParts).toHaveBeenCalledWith("/tmp/out.pdf", [new Uint8Array([37]), new Uint8Array([80])]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each<[string, Partial<PdfExportDeps>, string | null, boolean]>([
    [
      "no records",
      { prepare: vi.fn(async () => plan(0)) },
      "No records match this selection. Change the filters or choose Everything.",
      false,
    ],
    [
      "more rows than a report takes, refused before the save dialog and typesetting",
      { prepare: vi.fn(async () => plan(2_000_001)) },
      "This selection has 2,000,001 records; a PDF report holds at most 2,000,000. Narrow it with the display filters (ID pattern, hidden ECUs, lengths) and choose Current filters, or choose Transport to report the reassembled messages instead of every frame.",
      false,
    ],
    ["a cancelled save dialog stays silent", { chooseFile: vi.fn(async () => null) }, null, false],
    [
      "a worker failure",
      { typeset: vi.fn(async () => Promise.reject(new Error("PDF worker failed"))) },
      "PDF export failed: PDF worker failed",
      true,
    ],
    [
      "a write failure",
      { writeParts: vi.fn(async () => Promise.reject("disk full")) },
      "PDF export failed: disk full",
      true,
    ],
  ])("%s", async (_n, over, alert, chose) => {
    const d = deps(over);
    const onClose = vi.fn();
    dom.render(<PdfExportDialog source={source(2, 0)} onClose={onClose} deps={d} />);
    act(() => button("Export PDF…").click());
    await settle();
    expect(q("[role=alert]")?.textContent ?? null).toBe(alert);
    expect(onClose).not.toHaveBeenCalled();
    expect(q("[role=status]")).toBeNull();
    expect(button("Export PDF…").disabled).toBe(false);
    if (!chose) expect(d.writeParts).not.toHaveBeenCalled();
    if (!chose) expect(d.typeset).not.toHaveBeenCalled();
    expect(d.chooseFile).toHaveBeenCalledTimes(
      alert?.startsWith("This selection") || alert?.startsWith("No records") ? 0 : 1,
    );
  });

  describe("the row limit (lowered to 5)", () => {
    const LIMIT = 5;
    // `shown` frames and messages pass the filter, `hidden` more are hidden ECUs.
    function limited(shown: number, hidden: number): PdfExportSource {
      const base = source(0, 0);
      const frame = (id: number): CanFrame => ({ timestamp_us: 0, id, dlc: 1, data: [1] });
      const message = (txId: number): TransportMessage => ({ ...source(0, 1).messages[0], txId });
      return {
        ...base,
        frames: [...Array<CanFrame>(shown).fill(frame(0x100)), ...Array<CanFrame>(hidden).fill(frame(0x200))],
        messages: [...Array(shown).fill(message(0x7e0)), ...Array(hidden).fill(message(0x200))],
        filter: { ...defaultFilterState, hiddenEcus: [0x200] },
      };
    }
    const refusal = (rows: number) =>
      `This selection has ${rows} records; a PDF report holds at most ${LIMIT}. Narrow it with the display filters (ID pattern, hidden ECUs, lengths) and choose Current filters, or choose Transport to report the reassembled messages instead of every frame.`;

    it.each<[string, "messages" | "transport", "filtered" | "all", number, number, number | null]>([
      ["one row over, filtered", "messages", "filtered", LIMIT + 1, 0, LIMIT + 1],
      ["over in the log, at the limit after the filter", "messages", "filtered", LIMIT, 1, null],
      ["over in the log, everything", "messages", "all", LIMIT, 1, LIMIT + 1],
      ["at the limit, everything", "messages", "all", LIMIT, 0, null],
      ["just under, everything", "messages", "all", LIMIT - 1, 0, null],
      ["one row over, filtered", "transport", "filtered", LIMIT + 1, 0, LIMIT + 1],
      ["over in the log, at the limit after the filter", "transport", "filtered", LIMIT, 1, null],
      ["over in the log, everything", "transport", "all", LIMIT, 1, LIMIT + 1],
      ["at the limit, everything", "transport", "all", LIMIT, 0, null],
      ["just under, filtered", "transport", "filtered", LIMIT - 1, 3, null],
    ])("%s (%s, %s): refused before any preparing, or prepared", async (_n, view, scope, shown, hidden, refused) => {
      setExportLimits({ pdfRows: LIMIT });
      try {
        const d = deps();
        dom.render(
          <PdfExportDialog key={`${view}-${scope}`} source={limited(shown, hidden)} onClose={() => {}} deps={d} />,
        );
        act(() => q<HTMLInputElement>(`input[value=${view}]`)!.click());
        act(() => q<HTMLInputElement>(`input[value=${scope}]`)!.click());
        // Whether a progress block ever shows, however briefly.
        let progressShown = false;
        const watch = new MutationObserver(() => (progressShown ||= q(".pdf-export-progress") !== null));
        watch.observe(dom.container, { subtree: true, childList: true });
        act(() => button("Export PDF…").click());
        await settle();
        watch.disconnect();
        if (refused !== null) {
          expect(q("[role=alert]")?.textContent).toBe(refusal(refused));
          expect(d.prepare).not.toHaveBeenCalled();
          expect(progressShown).toBe(false);
          expect(d.chooseFile).not.toHaveBeenCalled();
          expect(button("Export PDF…").disabled).toBe(false);
        } else {
          expect(q("[role=alert]")).toBeNull();
          expect(d.prepare).toHaveBeenCalledTimes(1);
          expect(vi.mocked(d.prepare).mock.calls[0].slice(1, 3)).toEqual([view, scope]);
          expect(d.writeParts).toHaveBeenCalledTimes(1);
        }
      } finally {
        setExportLimits({ pdfRows: undefined });
      }
    });
  });

  it("closing is refused while saving, and cancelling during typesetting aborts without writing", async () => {
    const writing = deferred<void>();
    const d = deps({ writeParts: vi.fn(() => writing.promise) });
    const onClose = vi.fn();
    dom.render(<PdfExportDialog source={source(2, 0)} onClose={onClose} deps={d} />);
    act(() => button("Export PDF…").click());
    await settle();
    expect(q("[role=status]")!.textContent).toContain("Saving PDF…");
    expect(button("Cancel").disabled).toBe(true);
    act(() => q(".pdf-export-dialog")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(onClose).not.toHaveBeenCalled();
    writing.resolve();
    await settle();
    expect(onClose).toHaveBeenCalledTimes(1);

    const typesetting = deferred<Uint8Array[]>();
    let signal: AbortSignal | undefined;
    const d2 = deps({ typeset: vi.fn((_s, sig) => ((signal = sig), typesetting.promise)) });
    const onClose2 = vi.fn();
    dom.render(<PdfExportDialog key="second" source={source(2, 0)} onClose={onClose2} deps={d2} />);
    act(() => button("Export PDF…").click());
    await settle();
    expect(q("[role=status]")!.textContent).toContain("Typesetting PDF… 0%");
    act(() => button("Cancel").click());
    expect(signal?.aborted).toBe(true);
    expect(onClose2).toHaveBeenCalledTimes(1);
    typesetting.resolve([new Uint8Array([1])]);
    await settle();
    expect(d2.writeParts).not.toHaveBeenCalled();
  });

  it("gives the focus back when it closes", () => {
    const opener = document.createElement("button");
    document.body.appendChild(opener);
    opener.focus();
    dom.render(<PdfExportDialog source={source(1, 0)} onClose={() => {}} deps={deps()} />);
    expect(document.activeElement).toBe(q(".pdf-export-dialog"));
    dom.render(null);
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});
