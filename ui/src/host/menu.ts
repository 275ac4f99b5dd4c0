// The native menu module: its commands as typed functions. Each resolves with
// nothing and rejects with the native error text.

import { invokeCommand } from "./ipc";

/** One Plugins entry: the label is `title` when present, else `name`. */
export interface MenuPluginEntry {
  id: string;
  name: string;
  title?: string;
}

/** One logger entry of the Connection menu. */
export interface MenuServiceEntry {
  instanceName: string;
  host: string;
  port: number;
}

/** Rebuilds the whole native menu from the 39 labels (keyed by record field). */
export async function setMenuLabels(labels: Record<string, string>): Promise<void> {
  await invokeCommand("set_menu_labels", { labels });
}

export async function setCheckMenuItem(itemId: string, checked: boolean): Promise<void> {
  await invokeCommand("set_check_menu_item", { itemId, checked });
}

export async function setMenuItemEnabled(itemId: string, enabled: boolean): Promise<void> {
  await invokeCommand("set_menu_item_enabled", { itemId, enabled });
}

/** File > Recent; entry ids carry `generation` ("recent_<n>@<generation>"). */
export async function updateRecentFilesMenu(files: readonly string[], generation: number): Promise<void> {
  await invokeCommand("update_recent_files_menu", { files: [...files], generation });
}

export async function updatePluginsMenu(plugins: readonly MenuPluginEntry[]): Promise<void> {
  await invokeCommand("update_plugins_menu", { plugins: [...plugins] });
}

/** The Connection menu; logger ids carry `generation` ("service_<n>@<generation>"). */
export async function updateConnectionsMenu(
  services: readonly MenuServiceEntry[],
  connected: boolean,
  canConnect: boolean,
  generation: number,
): Promise<void> {
  await invokeCommand("update_connections_menu", { services: [...services], connected, canConnect, generation });
}
