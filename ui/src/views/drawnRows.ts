// What each canvas table drew last, as cell texts, for automated tests that
// read the window as data (canvas pixels cannot be read back as text).
// Tables report after every paint; reporting costs a few array writes per
// visible row and is skipped unless a reader asked.

export type TableName = "frames" | "messages";

const last: Record<TableName, string[][]> = { frames: [], messages: [] };
let recording = false;

/** Turns recording on (automation mode only). */
export function recordDrawnRows(on: boolean): void {
  recording = on;
  if (!on) {
    last.frames = [];
    last.messages = [];
  }
}

export function isRecordingDrawnRows(): boolean {
  return recording;
}

/** A table painted these rows (each row its cells' texts, left to right). */
export function reportDrawnRows(table: TableName, rows: string[][]): void {
  if (recording) last[table] = rows;
}

/** The rows a table drew last (a copy). */
export function drawnRows(table: TableName): string[][] {
  return last[table].map((r) => [...r]);
}
