// What each canvas table drew last, as plain data: the store index and the
// cell texts of every painted row. Automation reads the window through it
// (canvas pixels cannot be read back as text).

export interface DrawnRow {
  storeIndex: number;
  texts: string[];
}

export type DrawnTableName = "frames" | "messages";

const drawn: Record<DrawnTableName, DrawnRow[]> = { frames: [], messages: [] };

/** Records the rows a paint drew (replacing the previous paint's). */
export function recordDrawnRows(table: DrawnTableName, rows: DrawnRow[]): void {
  drawn[table] = rows;
}

/** The rows the table painted last, top to bottom. */
export function drawnRows(table: DrawnTableName): readonly DrawnRow[] {
  return drawn[table];
}
