// The native updater's commands, as typed functions.

import { invokeCommand } from "./ipc";

/** The update manifest's text, fetched by the native side from the update origin. */
export async function fetchUpdateManifest(url: string): Promise<string> {
  const text = await invokeCommand<unknown>("fetch_update_manifest", { url });
  if (typeof text !== "string") throw "The update manifest did not arrive as text";
  return text;
}

/**
 * Downloads, verifies and stages the package at `url`; the native side
 * installs it once the program has ended. `sha256` is "" when the manifest
 * gives none (the native side then refuses). `size`, the package's size in
 * bytes as the manifest declares it, bounds the download.
 */
export async function applyUpdate(url: string, sha256: string, size?: number): Promise<void> {
  await invokeCommand("apply_update", size === undefined ? { url, sha256 } : { url, sha256, size });
}

/**
 * The note of the last update whose install did not complete (the native side
 * reads it once at start and keeps it for this run), or null.
 */
export async function lastUpdateFailure(): Promise<string | null> {
  const note = await invokeCommand<unknown>("last_update_failure", {});
  return typeof note === "string" && note !== "" ? note : null;
}
