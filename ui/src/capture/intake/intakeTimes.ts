// Main-thread time of the live intake, for automated measurement: how long
// the page spends reading frame batches as they arrive and moving them into
// the store, apart from repainting. Off unless automation turns it on; then
// each batch and each drain costs two clock reads.

export interface IntakeTimes {
  /** Batches read as they arrived (decoded and queued). */
  batches: number;
  batchMs: number;
  /** Queue drains: frames into the store, statistics, decoders, views. */
  drains: number;
  drainMs: number;
}

const times: IntakeTimes = { batches: 0, batchMs: 0, drains: 0, drainMs: 0 };
let recording = false;

/** Turns timing on or off; either way the sums start again from zero. */
export function recordIntakeTimes(on: boolean): void {
  recording = on;
  times.batches = 0;
  times.batchMs = 0;
  times.drains = 0;
  times.drainMs = 0;
}

/** The sums so far (a copy). */
export function intakeTimes(): IntakeTimes {
  return { ...times };
}

/** Runs `work`, adding its time to the batch or drain sum while timing is on. */
export function timedIntake(kind: "batch" | "drain", work: () => void): void {
  if (!recording) {
    work();
    return;
  }
  const t0 = performance.now();
  try {
    work();
  } finally {
    const ms = performance.now() - t0;
    if (kind === "batch") {
      times.batches++;
      times.batchMs += ms;
    } else {
      times.drains++;
      times.drainMs += ms;
    }
  }
}
