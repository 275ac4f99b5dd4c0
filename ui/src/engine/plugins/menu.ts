// Plug-in entries of the Plugins menu and the dialog selection of a chosen entry.

import type { PluginLoadFailure, RegisteredPlugin } from "./types";

/** One entry pushed to the native Plugins menu. */
export interface PluginMenuEntry {
  id: string;
  name: string;
  title?: string;
}

/** Loaded plug-ins first, then each failed file as "failed_<file name>" with a warning sign. */
export function pluginMenuEntries(
  loaded: readonly RegisteredPlugin[],
  failed: readonly PluginLoadFailure[],
): PluginMenuEntry[] {
  const entries: PluginMenuEntry[] = loaded.map((p) => {
    const e: PluginMenuEntry = { id: String(p.id), name: String(p.name) };
    if (typeof p.title === "string") e.title = p.title;
    return e;
  });
  for (const f of failed)
    entries.push({ id: `failed_${f.fileName}`, name: f.fileName, title: `\u26A0\uFE0F ${f.fileName}` });
  return entries;
}

/** What the information dialog shows. */
export type PluginSelection =
  { kind: "loaded"; plugin: RegisteredPlugin } | { kind: "failed"; failure: PluginLoadFailure };

/**
 * The selection for a menu item id ("plugin_<id>" or "plugin_failed_<file
 * name>"); undefined for any other id or an entry no longer in the lists.
 */
export function pluginSelectionForMenuItem(
  itemId: string,
  loaded: readonly RegisteredPlugin[],
  failed: readonly PluginLoadFailure[],
): PluginSelection | undefined {
  if (!itemId.startsWith("plugin_")) return undefined;
  const rest = itemId.slice("plugin_".length);
  if (rest.startsWith("failed_")) {
    const fileName = rest.slice("failed_".length);
    const failure = failed.find((f) => f.fileName === fileName);
    return failure ? { kind: "failed", failure } : undefined;
  }
  const plugin = loaded.find((p) => String(p.id) === rest);
  return plugin ? { kind: "loaded", plugin } : undefined;
}
