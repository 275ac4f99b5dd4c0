// The benchmark page: both tables over a synthetic capture, stacked as the
// window's split shows them, with hints on, fed 30 batches a second. It
// times every paint (the renderers' `render`) and every update (from a
// batch's append to the end of the tables' layout effects), and exposes the
// phases to the runner as `window.tableBench`.

import i18next from "i18next";
import { useLayoutEffect, useRef, useState } from "react";
import { createRoot } from "react-dom/client";
import { initReactI18next } from "react-i18next";
import "./bench.css";
import { buildTranslations } from "../../src/i18n";
import {
  FrameTable,
  FrameTableRenderer,
  MessageTable,
  MessageTableRenderer,
  emptySelection,
  selectFrame,
  selectMessage,
  viewTexts,
  type TableSelection,
} from "../../src/views";
import { append, buildStore, type BenchStore } from "./data";

const samples = { framePaint: [] as number[], messagePaint: [] as number[], update: [] as number[] };
let flush = false;

function timed<T extends { render(offset: number): void; ctx: CanvasRenderingContext2D }>(
  proto: T,
  into: () => number[],
): void {
  const render = proto.render;
  proto.render = function (this: T, offset: number) {
    const t0 = performance.now();
    render.call(this, offset);
    // Canvas drawing is recorded and rasterised later; reading one pixel makes the paint include it.
    if (flush) this.ctx.getImageData(0, 0, 1, 1);
    into().push(performance.now() - t0);
  };
}
timed(FrameTableRenderer.prototype, () => samples.framePaint);
timed(MessageTableRenderer.prototype, () => samples.messagePaint);

let batchStart = 0;

function Bench({
  store,
  api,
  showHints,
}: {
  store: BenchStore;
  api: { bump: () => void; setPaused: (p: boolean) => void };
  showHints: boolean;
}) {
  const [, setVersion] = useState(0);
  const [paused, setPaused] = useState(false);
  const [selection, setSelection] = useState<TableSelection>(emptySelection);
  const sel = useRef(selection);
  sel.current = selection;
  api.bump = () => setVersion((v) => v + 1);
  api.setPaused = setPaused;
  useLayoutEffect(() => {
    if (batchStart > 0) samples.update.push(performance.now() - batchStart);
    batchStart = 0;
  });
  const copy = () => {};
  return (
    <div
      style={{
        height: "100vh",
        display: "flex",
        flexDirection: "column",
        gap: 16,
        padding: 16,
        boxSizing: "border-box",
      }}
      className="bg-slate-900"
    >
      <div style={{ flex: 1, minHeight: 0 }}>
        <FrameTable
          frames={store.frames}
          filteredFrames={null}
          datasetRevision={0}
          paused={paused}
          isLiveMode={true}
          isKline={false}
          selectedFrameIndex={selection.selectedFrameIndex}
          measureFrameIndex={selection.measureFrameIndex}
          onSelectFrame={(i, shift) => setSelection(selectFrame(sel.current, i, shift, store, copy))}
          onManualScroll={() => setPaused(true)}
        />
      </div>
      <div style={{ flex: 1, minHeight: 0 }}>
        <MessageTable
          messages={store.messages}
          filteredMessages={store.filteredMessages}
          datasetRevision={0}
          paused={paused}
          isLiveMode={true}
          showHints={showHints}
          smartCaptureEnabled={false}
          selectedMessageIndex={selection.selectedMessageIndex}
          onSelectMessage={(i) => setSelection(selectMessage(sel.current, i, store, copy))}
          onManualScroll={() => setPaused(true)}
        />
      </div>
    </div>
  );
}

const pct = (xs: number[], p: number) => {
  if (xs.length === 0) return 0;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const summary = (xs: number[]) => ({ n: xs.length, p50: pct(xs, 50), p95: pct(xs, 95), max: pct(xs, 100) });
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

interface Params {
  frames: number;
  messages: number;
  batchFrames: number;
  batchMessages: number;
  seconds: number;
  showHints: boolean;
}

async function run(p: Params) {
  const t0 = performance.now();
  const store = buildStore(p.frames, p.messages);
  const buildMs = performance.now() - t0;
  await i18next.use(initReactI18next).init({
    resources: buildTranslations(...viewTexts),
    lng: "en",
    fallbackLng: "en",
    interpolation: { escapeValue: false },
  });
  const api = { bump: () => {}, setPaused: (_: boolean) => {} };
  createRoot(document.getElementById("root")!).render(<Bench store={store} api={api} showHints={p.showHints} />);
  await sleep(500);

  let timer = 0;
  const feed = () => {
    timer = window.setInterval(() => {
      append(store, p.batchFrames, p.batchMessages);
      batchStart = performance.now();
      api.bump();
    }, 1000 / 30);
  };
  const phase = async (name: string, seconds: number, during?: () => void) => {
    samples.framePaint = [];
    samples.messagePaint = [];
    samples.update = [];
    let stop = false;
    const loop = () => {
      if (stop) return;
      during?.();
      requestAnimationFrame(loop);
    };
    if (during) requestAnimationFrame(loop);
    await sleep(seconds * 1000);
    stop = true;
    return {
      phase: name,
      framePaint: summary(samples.framePaint),
      messagePaint: summary(samples.messagePaint),
      update: summary(samples.update),
    };
  };

  const results = [];
  feed();
  await sleep(1000); // warm-up
  results.push(await phase("following live traffic", p.seconds));
  flush = true;
  results.push(await phase("following, paint incl. rasterisation", p.seconds));
  flush = false;

  // The user scrolls away: paused, the message table in the middle with rows unfolded.
  api.setPaused(true);
  await sleep(200);
  const scrollers = [...document.querySelectorAll<HTMLDivElement>("[data-table] [data-role=scroll]")];
  const canvases = [...document.querySelectorAll<HTMLCanvasElement>("[data-table=messages] canvas")];
  const msgScroller = scrollers[scrollers.length - 1];
  msgScroller.scrollTop = msgScroller.scrollHeight / 2;
  await sleep(200);
  const rect = canvases[0].getBoundingClientRect();
  // Hint lines (unfold where the hint has details) and data cells (unfold long payloads) of the first rows in view.
  for (let row = 0; row < 4; row++) {
    for (const [x, d] of [
      [100, 34 + 10],
      [600, 10],
    ]) {
      canvases[0].dispatchEvent(
        new MouseEvent("click", { bubbles: true, clientX: rect.left + x, clientY: rect.top + row * 62 + d }),
      );
      await sleep(50);
    }
  }
  results.push(await phase("paused in the middle, rows unfolded", p.seconds));

  let k = 0;
  results.push(
    await phase("scrolling both tables every frame", p.seconds, () => {
      k++;
      for (const s of scrollers) s.scrollTop = (((k * 7919) % 1000) / 1000) * (s.scrollHeight - s.clientHeight);
    }),
  );
  window.clearInterval(timer);
  return { buildMs, frames: store.frames.length, messages: store.messages.length, results };
}

declare global {
  interface Window {
    tableBench: (p: Params) => Promise<unknown>;
  }
}
window.tableBench = run;
