// The plug-in registry and the conversation map.

import type { ProtocolPlugin, RegisteredPlugin } from "./types";

// In order of first registration; the order plug-ins are tried in.
const registry: RegisteredPlugin[] = [];

/**
 * Stores a plug-in with its file path, enabled. A plug-in with an id already
 * registered replaces that entry in place; others are appended.
 */
export function registerPlugin(plugin: ProtocolPlugin, filePath: string): RegisteredPlugin {
  const entry: RegisteredPlugin = { ...plugin, filePath, enabled: true };
  const index = registry.findIndex((p) => p.id === plugin.id);
  if (index >= 0) registry[index] = entry;
  else registry.push(entry);
  return entry;
}

/** A copy of the registry, in registry order. */
export function listPlugins(): RegisteredPlugin[] {
  return registry.slice();
}

/** The registry itself, for the hint path (no copy per message). */
export function registeredPlugins(): readonly RegisteredPlugin[] {
  return registry;
}

/** The registered plug-in with an id, or undefined. */
export function findPlugin(id: string): RegisteredPlugin | undefined {
  return registry.find((p) => p.id === id);
}

/** Empties the registry and the conversation map (tests; a restart in place). */
export function clearPluginRegistry(): void {
  registry.length = 0;
  conversations.clear();
}

// --- conversations --------------------------------------------------------------

// "<txId>-<rxId>" (decimal) of a request → id of the plug-in that read it.
const conversations = new Map<string, string>();

/** The conversation map (read-only use). */
export const pluginConversations: ReadonlyMap<string, string> = conversations;

function key(first: number, second: number): string {
  return `${first}-${second}`;
}

/** Remembers that a plug-in read the request sent from `txId` to `rxId`. */
export function rememberPluginConversation(txId: number, rxId: number, pluginId: string): void {
  conversations.set(key(txId, rxId), pluginId);
}

/**
 * The plug-in remembered for a pair. A response looks up (its rxId, its txId):
 * the same pair seen from the requester's side.
 */
export function lookupPluginConversation(first: number, second: number): string | undefined {
  // Most captures have no plug-in conversation: skip building the key.
  return conversations.size === 0 ? undefined : conversations.get(key(first, second));
}

/** Forgets the plug-in of a pair (a standard request ended the conversation). */
export function forgetPluginConversation(txId: number, rxId: number): void {
  if (conversations.size !== 0) conversations.delete(key(txId, rxId));
}

/** Forgets every conversation: call when the capture is cleared, replaced or decoded again. */
export function clearPluginConversations(): void {
  conversations.clear();
}
