// When the automatic check is due, and the stored version override. Storage
// that cannot be read or written never stops a check: an unreadable time
// counts as due, a failed write is ignored, an unreadable override is none.

import { UPDATE_CHECK_INTERVAL_MS } from "./settings";

export const LAST_CHECK_KEY = "quorvane-update-last-check";
export const VERSION_OVERRIDE_KEY = "quorvane-update-version-override";

export type UpdateStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

/** The page's storage, or null where it cannot be reached. */
export function pageStorage(): UpdateStorage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/**
 * True when 24 hours have passed since the last check started (no record:
 * due). A stored text that is not a number is never due.
 */
export function isUpdateCheckDue(storage: UpdateStorage | null = pageStorage(), now: number = Date.now()): boolean {
  let stored: string | null;
  try {
    if (!storage) return true;
    stored = storage.getItem(LAST_CHECK_KEY);
  } catch {
    return true;
  }
  const last = stored === null ? 0 : Number(stored);
  return now - last >= UPDATE_CHECK_INTERVAL_MS;
}

/** Records now as the start of the last check. */
export function markUpdateChecked(storage: UpdateStorage | null = pageStorage(), now: number = Date.now()): void {
  try {
    storage?.setItem(LAST_CHECK_KEY, String(now));
  } catch {
    // A check that cannot be recorded is simply due again next time.
  }
}

/** The stored version override, or null when none (or unreadable). */
export function readVersionOverride(storage: UpdateStorage | null = pageStorage()): string | null {
  try {
    const v = storage?.getItem(VERSION_OVERRIDE_KEY) ?? null;
    return v !== null && v.trim() !== "" ? v : null;
  } catch {
    return null;
  }
}

/** Stores a version override (one of only white space, or none, removes it). */
export function storeVersionOverride(value: string | null, storage: UpdateStorage | null = pageStorage()): void {
  try {
    if (value !== null && value.trim() !== "") storage?.setItem(VERSION_OVERRIDE_KEY, value);
    else storage?.removeItem(VERSION_OVERRIDE_KEY);
  } catch {
    // The override then lasts only until the interface starts again.
  }
}
