// Bytes per stored frame in the frame store's columns: live batches of 4,096
// frames appended as the intake appends them, then the memory the columns
// hold (the capacity of every buffer, not just the used part) divided by the
// frames. Run from ui/:
//
//   bench/run-node.sh bench/core/storeBytes.ts [frames] [data bytes per frame]
//
// Defaults: 5,000,000 classic frames of 8 data bytes. Data bytes "mix" are
// those of the logger simulator's classic frames (0 to 8, about 4 on average).
// Prints one line: frames=<n> data_per_frame=<bytes> bytes_per_frame=<bytes>
// beyond_data=<bytes>.

import { FrameList } from "../../src/capture";

const FRAMES = Number(process.argv[2] ?? 5_000_000);
const DATA = process.argv[3] ?? "8";
const BATCH = 4096;

/** A batch of `n` rows in the columns a live batch brings, with seeded lengths. */
function batchOf(n: number, first: number) {
  const lengths = new Uint8Array(n);
  let seed = first * 2654435761;
  for (let i = 0; i < n; i++) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    lengths[i] = DATA === "mix" ? (seed >>> 16) % 9 : Number(DATA);
  }
  const data = new Uint8Array(lengths.reduce((a, b) => a + b, 0));
  for (let i = 0; i < data.length; i++) data[i] = (first + i) & 0xff;
  return {
    timestamps: Float64Array.from({ length: n }, (_, i) => 1.7e15 + (first + i) * 50),
    ids: Uint32Array.from({ length: n }, (_, i) => 0x100 + ((first + i) % 64)),
    flags: new Uint8Array(n),
    lengths,
    data,
  };
}

const list = new FrameList();
for (let start = 0; start < FRAMES; start += BATCH) {
  const n = Math.min(BATCH, FRAMES - start);
  list.appendRows(batchOf(n, start), 0, n, 0, 0x1f);
}
const perFrame = list.capacityBytes / list.length;
const data = list.dataBytes / list.length;
console.log(
  `frames=${list.length} data_per_frame=${data.toFixed(2)} bytes_per_frame=${perFrame.toFixed(2)} ` +
    `beyond_data=${(perFrame - data).toFixed(2)}`,
);
