// How long the PDF dialog takes to count the rows of a large capture before
// it refuses a choice over the row limit (or prepares it): a frame list of
// FRAMES rows in the store's columns, counted under the display filter on the
// columns (Current filters), against the same count through frame objects.
// Run from ui/:
//
//   bench/run-node.sh bench/pdf/countRows.ts [frames]

import { FrameList, frameListSnapshot } from "../../src/capture";
import { defaultFilterState, editFilter } from "../../src/engine";
import { countPdfRows, takePdfSnapshot } from "../../src/exports/pdfModel";

const FRAMES = Number(process.argv[2] ?? 5_000_000);
const list = new FrameList();
for (let i = 0; i < FRAMES; i++) {
  const data = new Uint8Array(8);
  data[0] = i & 0xff;
  list.pushRow(1e15 + i * 50, 0x100 + (i % 64), 0, data, 0, 8);
}
const filter = editFilter(defaultFilterState, { idFilter: "10*,12*" });
const source = (frames: Parameters<typeof takePdfSnapshot>[0]["frames"]) =>
  takePdfSnapshot({
    frames,
    messages: [],
    filter,
    smartCaptureEnabled: false,
    sourceName: "bench",
    appVersion: "",
    syntheticTimestamps: false,
  });

async function time(name: string, run: () => Promise<number>) {
  const best: number[] = [];
  let rows = 0;
  for (let round = 0; round < 5; round++) {
    const started = performance.now();
    rows = await run();
    best.push(performance.now() - started);
  }
  console.log(
    `${name}: ${rows.toLocaleString("en")} rows of ${FRAMES.toLocaleString("en")}, best of 5 ${Math.min(...best).toFixed(0)} ms`,
  );
}

async function main() {
  const columns = source(frameListSnapshot(list));
  await time("Everything", () => countPdfRows(columns, "messages", "all"));
  await time("Current filters, on the columns", () => countPdfRows(columns, "messages", "filtered"));
  const objects = source({ length: list.length, get: (i) => list.get(i) });
  await time("Current filters, through frame objects", () => countPdfRows(objects, "messages", "filtered"));
}

main().then(() => process.exit(0));
