// Loading plug-in files from the user's plug-in folder.

import type { FileAccess } from "../files";
import { listPlugins, registerPlugin } from "./registry";
import type { PluginLoadFailure, PluginLoadResult, ProtocolPlugin, RegisteredPlugin } from "./types";

/** The plug-in folder, relative to the home folder. */
export const PLUGIN_FOLDER = ".config/quorvane/plugins";

/** Name of the example plug-in file. */
export const EXAMPLE_PLUGIN_FILE = "example.json";

/** Failure text of a file that is not valid JSON or lacks a required key. */
export const INVALID_PLUGIN_ERROR = "Invalid plugin: missing required fields (id, name, version, or services)";

/**
 * The example plug-in's text. It is its own asset, fetched only when the
 * folder needs it.
 */
export async function examplePluginText(): Promise<string> {
  const mod = await import("./example.json?raw");
  return mod.default;
}

function errorMessage(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

async function pluginFolderPath(files: FileAccess): Promise<string> {
  return files.joinPath(await files.homeDir(), PLUGIN_FOLDER);
}

/** Makes sure the plug-in folder exists and returns its path. */
export async function ensurePluginFolder(files: FileAccess): Promise<string> {
  const folder = await pluginFolderPath(files);
  try {
    if (!(await files.exists(folder))) {
      await files.mkdir(folder, true);
      console.log("Created plugin directory: " + folder);
    }
  } catch (err) {
    console.warn("Could not create plugin directory:", err);
  }
  return folder;
}

/**
 * Writes the example plug-in into a folder that holds no plug-in file (".json"
 * compared in any case) and no "example.json".
 */
export async function writeExamplePlugin(files: FileAccess): Promise<void> {
  const folder = await ensurePluginFolder(files);
  let names: string[];
  try {
    names = (await files.readDir(folder)).map((e) => e.name);
  } catch (err) {
    console.warn("Could not read plugin directory for example plugin:", err);
    return;
  }
  if (names.some((n) => typeof n === "string" && n.toLowerCase().endsWith(".json"))) return;
  try {
    const path = await files.joinPath(folder, EXAMPLE_PLUGIN_FILE);
    if (await files.exists(path)) return;
    await files.writeTextFile(path, await examplePluginText());
    console.log("Wrote example plugin to " + path);
  } catch (err) {
    console.warn("Failed to write example plugin:", err);
  }
}

function isRequiredPresent(v: unknown): boolean {
  // "Required" means present and truthy: "" and 0 count as missing.
  return Boolean(v);
}

/**
 * Parses a plug-in file and registers it. Gives undefined for text that is not
 * JSON or lacks `id`, `name`, `version` or `services`.
 */
export function parsePlugin(text: string, filePath: string): RegisteredPlugin | undefined {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (err) {
    console.warn("Failed to parse plugin JSON:", err);
    return undefined;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) {
    console.warn("Invalid plugin: missing required fields");
    return undefined;
  }
  const obj = parsed as Record<string, unknown>;
  if (
    !isRequiredPresent(obj.id) ||
    !isRequiredPresent(obj.name) ||
    !isRequiredPresent(obj.version) ||
    !isRequiredPresent(obj.services)
  ) {
    console.warn("Invalid plugin: missing required fields");
    return undefined;
  }
  return registerPlugin(obj as ProtocolPlugin, filePath);
}

/** Why a refused plug-in file was refused: its JSON syntax error, else the missing fields. */
function pluginFailureText(text: string): string {
  try {
    JSON.parse(text);
  } catch (err) {
    return `Invalid plugin JSON: ${errorMessage(err)}`;
  }
  return INVALID_PLUGIN_ERROR;
}

/**
 * Reads every "*.json" file (exact case) of the plug-in folder in listing
 * order and registers the valid ones.
 */
export async function readPluginFiles(files: FileAccess): Promise<PluginLoadResult> {
  const loaded: RegisteredPlugin[] = [];
  const failed: PluginLoadFailure[] = [];
  let folder: string;
  try {
    folder = await pluginFolderPath(files);
    if (!(await files.exists(folder))) return { loaded, failed };
  } catch (err) {
    console.warn("Could not read plugin directory:", err);
    return { loaded, failed };
  }
  let names: string[];
  try {
    names = (await files.readDir(folder)).map((e) => e.name);
  } catch (err) {
    console.warn("Could not read plugin directory:", err);
    return { loaded, failed };
  }
  for (const name of names) {
    if (typeof name !== "string" || !name.endsWith(".json")) continue;
    let filePath = name;
    try {
      filePath = await files.joinPath(folder, name);
      const text = await files.readTextFile(filePath);
      const entry = parsePlugin(text, filePath);
      if (entry) {
        loaded.push(entry);
        console.log(`Loaded plugin: ${entry.name} (${entry.id}) from ${name}`);
      } else {
        failed.push({ fileName: name, filePath, error: pluginFailureText(text) });
      }
    } catch (err) {
      console.warn(`Failed to load plugin ${name}:`, err);
      failed.push({ fileName: name, filePath, error: errorMessage(err) });
    }
  }
  return { loaded, failed };
}

/**
 * The one load at start: the example when the folder needs it, then every
 * plug-in file. `loaded` is the whole registry afterwards, `failed` the files
 * of this load that failed.
 */
export async function loadPlugins(files: FileAccess): Promise<PluginLoadResult> {
  await writeExamplePlugin(files);
  const { failed } = await readPluginFiles(files);
  return { loaded: listPlugins(), failed };
}

/** The console lines the interface writes after the load. */
export function logPluginLoad(result: PluginLoadResult): void {
  if (result.loaded.length > 0) console.log(`Loaded ${result.loaded.length} protocol hint plugin(s)`);
  if (result.failed.length > 0) console.warn(`Failed to load ${result.failed.length} plugin(s)`);
}
