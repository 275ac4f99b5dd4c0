import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  TransportDecoderManager,
  defaultFilterState,
  editFilter,
  type AddressingMode,
  type FilterFields,
  type TransportMessage,
} from "../engine";
import type { CanFrame } from "../logs";
import { hex } from "../testing";
import { initI18n } from "../i18n";
import { captureTexts } from "./texts";
import { CaptureCore } from "./captureCore";
import type { CaptureInputs } from "./intake";
import { canFrame, inputsMirror, loggerStream } from "../testing";
import { runFrames, useFakeClock } from "../testing/fakeClock";

let restore: () => void;
beforeAll(async () => {
  await initI18n("en", captureTexts);
});
beforeEach(() => {
  restore = useFakeClock();
});
afterEach(() => restore());

function setup(changes: Partial<CaptureInputs>, filter: Partial<FilterFields>) {
  const mirror = inputsMirror(changes);
  mirror.current.filter = editFilter(defaultFilterState, filter);
  const overlay = { texts: [] as string[], shown: false, show: vi.fn(), setText: vi.fn(), hide: vi.fn() };
  overlay.show.mockImplementation((t: string) => {
    overlay.shown = true;
    overlay.texts.push(t);
  });
  overlay.setText.mockImplementation((t: string) => overlay.texts.push(t));
  overlay.hide.mockImplementation(() => {
    overlay.shown = false;
  });
  const core = new CaptureCore({ inputs: mirror.get, createWorker: () => null, overlay });
  const setFilter = (c: Partial<FilterFields>) => {
    mirror.current = { ...mirror.current, filter: editFilter(mirror.current.filter, c) };
    core.refresh();
  };
  return { core, mirror, overlay, setFilter };
}

describe("redecodeStoredFrames", () => {
  it("a loaded file is decoded in slices of 50,000 with progress texts, then the overlay goes", async () => {
    const { core, overlay } = setup({ sourceFileLoaded: true }, { showIsoTp: true });
    const frames = loggerStream(120_000, 9);
    core.replaceFrames(frames);
    expect(overlay.texts).toEqual(["Processing transport messages..."]);
    await vi.advanceTimersByTimeAsync(49);
    expect(core.store.messages).toHaveLength(0);
    const run = core.redecode.lastRun;
    await vi.advanceTimersByTimeAsync(200);
    await run;
    const progress = overlay.texts.slice(1, 4);
    expect(progress.map((t) => t.match(/(\d+)% \(/)?.[1])).toEqual(["42", "83", "100"]);
    expect(progress[2]).toBe(
      `Processing transport messages... 100% (${new Intl.NumberFormat().format(core.store.messages.length)} messages)`,
    );
    expect(core.store.messages.length).toBeGreaterThan(1000);
    expect(core.store.messagesRevision).toBe(1);
    await runFrames(2);
    expect(overlay.shown).toBe(false);
    expect(overlay.texts.at(-1)).toBe("");
  });

  it.each<AddressingMode>(["normal", "extended", "j1939", "kline"])(
    "gives the messages of the frames decoded one by one, across slices and store chunks with K-Line rows among them (%s)",
    async (mode) => {
      const { core } = setup({ sourceFileLoaded: true }, { showIsoTp: true, isotpAddressing: mode });
      // Past two slices and one store chunk; some K-Line rows fall inside multi-frame messages.
      const frames: CanFrame[] = loggerStream(140_000, 5).map((f, i) =>
        i % 997 === 0 ? { ...f, is_kline: true, extended: false } : f,
      );
      const reference = new TransportDecoderManager();
      reference.setAddressingMode(mode);
      const expected: TransportMessage[] = [];
      frames.forEach((f, i) => {
        if (f.is_kline && mode !== "kline") return;
        expected.push(...reference.flushExpired(f.timestamp_us));
        const m = reference.processFrame(f, i);
        if (m !== undefined) expected.push(m);
      });
      expected.push(...reference.flushPending());
      expect(expected.length).toBeGreaterThan(mode === "normal" || mode === "extended" ? 1000 : 0);

      core.replaceFrames(frames);
      const run = core.redecode.lastRun;
      await vi.advanceTimersByTimeAsync(1000);
      await run;
      expect(core.store.messages).toEqual(expected);
    },
  );

  it("a protocol change while live traffic flows keeps the messages; while the connection is idle it re-decodes without overlay", async () => {
    const { core, overlay, setFilter } = setup({}, { showIsoTp: true });
    core.intake.processFrameBatch([
      canFrame(0x7e0, hex("0322F19000000000"), 1),
      canFrame(0x7e8, hex("0462F19001AAAAAA"), 2),
    ]);
    core.live.frameRate = 25;
    setFilter({ isotpAddressing: "extended" });
    expect(core.redecode.running).toBe(false);
    expect(core.store.messagesRevision).toBe(0);
    // A change seen while traffic flows does not count later.
    core.live.frameRate = 0;
    core.refresh();
    expect(core.redecode.running).toBe(false);
    setFilter({ isotpAddressing: "normal" });
    expect(core.redecode.running).toBe(true);
    const run = core.redecode.lastRun;
    await vi.advanceTimersByTimeAsync(100);
    await run;
    expect(core.store.messagesRevision).toBe(1);
    expect(core.store.messages.map((m) => m.data[0])).toEqual([0x22, 0x62]);
    expect(overlay.show).not.toHaveBeenCalled();
  });

  it("a new evaluation cancels a run, which delivers nothing", async () => {
    const { core, overlay } = setup({ sourceFileLoaded: true }, { showIsoTp: true });
    const decoders = core.manager.isoTpDecoder;
    core.replaceFrames(loggerStream(120_000, 3));
    await vi.advanceTimersByTimeAsync(60);
    core.replaceFrames(loggerStream(10, 4)); // frames replaced: a new evaluation
    const run = core.redecode.lastRun;
    await vi.advanceTimersByTimeAsync(500);
    await run;
    await runFrames(3);
    expect(core.store.messagesRevision).toBe(1); // the second run only
    expect(core.store.frames.length).toBe(10);
    expect(overlay.shown).toBe(false);
    expect(core.manager.isoTpDecoder).not.toBe(decoders); // taken over from the completed run
  });

  it("a run cancelled by new traffic leaves the live decoders as they were", async () => {
    const { core, setFilter } = setup({}, { showIsoTp: true });
    core.intake.processFrameBatch([canFrame(0x7e0, hex("023E00AAAAAAAAAA"), 0)]);
    core.intake.processFrameBatch(Array.from({ length: 60_000 }, (_, i) => canFrame(0x3b3, [0xff, i & 0xff], i + 1)));
    // A First Frame is pending in the live decoder when the connection goes idle.
    core.intake.processFrameBatch([canFrame(0x7e8, hex("100862F190010203"), 70_000)]);
    setFilter({ isotpAddressing: "tp20" });
    setFilter({ isotpAddressing: "normal" });
    expect(core.redecode.running).toBe(true);
    // Traffic resumes before the run's second slice: the run is cancelled.
    core.live.frameRate = 30;
    core.intake.processFrameBatch([
      canFrame(0x7e0, hex("300000AAAAAAAAAA"), 70_001),
      canFrame(0x7e8, hex("2104050607AAAAAA"), 70_002),
    ]);
    expect(core.redecode.running).toBe(false);
    expect(core.store.messages.map((m) => m.data.length)).toEqual([2, 8]);
    await vi.advanceTimersByTimeAsync(200);
    expect(core.store.messagesRevision).toBe(0);
  });
});
