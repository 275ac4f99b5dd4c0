// The user's settings: one flat JSON object kept in browser storage
// ("quorvane-settings") and in `quorvane/settings.json` of the application
// configuration folder. Every change is written to both; at start the file
// wins over the browser-storage copy.
//
// File writes go through one writer: it always writes the newest object, a
// burst of changes (typing a host name) becomes one write of the last value,
// and an older object can never land after a newer one. A settings file that
// exists but does not parse is moved aside to `settings.json.bad` (one kept)
// before a new one is written; one that cannot be read is left alone and not
// written at all during this run. No file write happens before the file has
// been consulted at start.

import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { appConfigDir, exists, joinPath, mkdir, readTextFile, writeTextFile, type ConnectionType } from "../host";

export type ThemeSetting = "system" | "dark" | "light";
/**
 * "system", "en" or "de" from the menu; a hand-edited file may hold any other
 * language code, which is then used as it stands (texts it lacks are English).
 */
export type LocaleSetting = "system" | "en" | "de" | (string & {});
/** The connection tab: the native connection types. */
export type ConnectionMode = ConnectionType;
export type J2534ProtocolSetting = "can" | "kline";
export type CanModeSetting = "classic" | "fd";
export type AccessModeSetting = "normal" | "listen_only";

export interface Settings {
  theme: ThemeSetting;
  locale: LocaleSetting;
  /** Recently loaded log files, newest first, at most 10. */
  recentFiles: string[];
  showQualityTest: boolean;
  connectionMode: ConnectionMode;
  lastJ2534DevicePath: string;
  lastJ2534DeviceName: string;
  j2534Protocol: J2534ProtocolSetting;
  j2534BaudRate: number;
  j2534DataBaudRate: number;
  j2534CanMode: CanModeSetting;
  j2534AccessMode: AccessModeSetting;
  j2534Termination: boolean;
  j2534KlineKeepalive: boolean;
  connectionHost: string;
  connectionPort: number;
  socketcanInterface: string;
  socketcanBitrate: number;
  socketcanDataBitrate: number;
  socketcanMode: CanModeSetting;
  socketcanAccessMode: AccessModeSetting;
}

export const defaultSettings: Readonly<Settings> = Object.freeze({
  theme: "system",
  locale: "system",
  recentFiles: [],
  showQualityTest: false,
  connectionMode: "tcp",
  lastJ2534DevicePath: "",
  lastJ2534DeviceName: "",
  j2534Protocol: "can",
  j2534BaudRate: 500000,
  j2534DataBaudRate: 2000000,
  j2534CanMode: "classic",
  // Pass-thru listens by default; SocketCAN takes part in the bus.
  j2534AccessMode: "listen_only",
  j2534Termination: false,
  j2534KlineKeepalive: false,
  connectionHost: "",
  connectionPort: 0,
  socketcanInterface: "",
  socketcanBitrate: 500000,
  socketcanDataBitrate: 2000000,
  socketcanMode: "classic",
  socketcanAccessMode: "normal",
} satisfies Settings);

export const SETTINGS_STORAGE_KEY = "quorvane-settings";
export const SETTINGS_FOLDER = "quorvane";
export const SETTINGS_FILE = "settings.json";
export const SETTINGS_BAD_FILE = "settings.json.bad";
export const RECENT_FILES_MAX = 10;

const enumValues: Partial<Record<keyof Settings, readonly string[]>> = {
  theme: ["system", "dark", "light"],
  connectionMode: ["tcp", "socketcan", "j2534"],
  j2534Protocol: ["can", "kline"],
  j2534CanMode: ["classic", "fd"],
  j2534AccessMode: ["normal", "listen_only"],
  socketcanMode: ["classic", "fd"],
  socketcanAccessMode: ["normal", "listen_only"],
};

function validValue(key: keyof Settings, value: unknown): boolean {
  if (key === "locale") return typeof value === "string" && value.length > 0;
  const allowed = enumValues[key];
  if (allowed) return typeof value === "string" && allowed.includes(value);
  const def = defaultSettings[key];
  if (Array.isArray(def)) return Array.isArray(value);
  if (typeof def === "number") return typeof value === "number" && Number.isFinite(value);
  return typeof value === typeof def;
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/**
 * A stored object merged over the defaults key by key: a stored key wins, a
 * missing one takes its default, a key unknown to this version is kept. A
 * known key holding a value of the wrong kind takes its default, so that a
 * hand-edited file cannot break the views that read it.
 */
export function mergeSettings(stored: Record<string, unknown>): Settings {
  const out: Record<string, unknown> = { ...defaultSettings, recentFiles: [] };
  for (const [key, value] of Object.entries(stored)) {
    if (!(key in defaultSettings)) {
      out[key] = value;
      continue;
    }
    const k = key as keyof Settings;
    if (!validValue(k, value)) continue;
    out[key] = k === "recentFiles" ? (value as unknown[]).filter((p): p is string => typeof p === "string") : value;
  }
  return out as unknown as Settings;
}

/** The part of `localStorage` the store uses. */
export interface SettingsStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function defaultStorage(): SettingsStorage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** The browser-storage copy merged over the defaults; the defaults when absent or unreadable. */
export function loadStoredSettings(storage: SettingsStorage | null = defaultStorage()): Settings {
  try {
    const text = storage?.getItem(SETTINGS_STORAGE_KEY);
    if (text === null || text === undefined) return mergeSettings({});
    const parsed: unknown = JSON.parse(text);
    if (!isPlainObject(parsed)) throw new Error("settings are not a JSON object");
    return mergeSettings(parsed);
  } catch (err) {
    console.error("Failed to load settings:", err);
    return mergeSettings({});
  }
}

/** Where the settings file lives. */
export interface SettingsPaths {
  folder: string;
  file: string;
  bad: string;
}

export async function settingsPaths(): Promise<SettingsPaths> {
  const folder = await joinPath(await appConfigDir(), SETTINGS_FOLDER);
  return { folder, file: await joinPath(folder, SETTINGS_FILE), bad: await joinPath(folder, SETTINGS_BAD_FILE) };
}

export type SettingsFileResult =
  { kind: "ok"; settings: Settings } | { kind: "absent" } | { kind: "corrupt"; text: string } | { kind: "unreadable" };

/** Reads the settings file: its settings, or why there are none. */
export async function loadSettingsFile(paths: Promise<SettingsPaths> = settingsPaths()): Promise<SettingsFileResult> {
  let text: string;
  try {
    const { file } = await paths;
    if (!(await exists(file))) return { kind: "absent" };
    text = await readTextFile(file);
  } catch (err) {
    console.error("Failed to load settings from disk:", err);
    return { kind: "unreadable" };
  }
  try {
    const parsed: unknown = JSON.parse(text);
    if (!isPlainObject(parsed)) throw new Error("settings are not a JSON object");
    return { kind: "ok", settings: mergeSettings(parsed) };
  } catch (err) {
    console.error("Failed to load settings from disk:", err);
    return { kind: "corrupt", text };
  }
}

/**
 * The one writer of the settings file. `schedule` notes the newest object;
 * the writer writes it once the running write is done, so a burst of changes
 * costs one write (the first change waits a microtask for the rest of its
 * burst) and the file always ends with the newest object.
 */
export class SettingsFileWriter {
  private latest: Settings | null = null;
  private running: Promise<void> | null = null;
  private badText: string | null = null;
  private disabled = false;
  // Nothing is written before the file has been consulted at start: an early
  // write could replace a file that is about to win, or one that must first
  // be moved aside.
  private held = true;
  /** Number of settings-file writes done (tests, diagnostics). */
  writes = 0;

  constructor(private readonly paths: () => Promise<SettingsPaths>) {}

  /** Moves the unparseable file's text aside before the next settings write. */
  moveAside(text: string): void {
    this.badText = text;
  }

  /** No settings-file writes for the rest of this run (the file could not be read). */
  disable(): void {
    this.disabled = true;
    this.latest = null;
  }

  schedule(settings: Settings): void {
    if (this.disabled) return;
    this.latest = settings;
    if (!this.running && !this.held) this.running = this.run();
  }

  /** Starts writing (after the start-up read); `dropPending` forgets what was noted before. */
  release(dropPending = false): void {
    this.held = false;
    if (dropPending) this.latest = null;
    if (this.latest !== null && !this.running && !this.disabled) this.running = this.run();
  }

  /** Resolves once nothing is left to write. */
  async flush(): Promise<void> {
    while (this.running) await this.running;
  }

  private async run(): Promise<void> {
    await Promise.resolve();
    while (this.latest !== null && !this.disabled) {
      const settings = this.latest;
      this.latest = null;
      await this.write(JSON.stringify(settings));
    }
    this.running = null;
  }

  private async write(text: string): Promise<void> {
    let paths: SettingsPaths;
    try {
      paths = await this.paths();
    } catch (err) {
      console.error("Failed to save settings:", err);
      return;
    }
    try {
      if (!(await exists(paths.folder))) await mkdir(paths.folder, true);
    } catch (err) {
      console.error("Failed to create settings directory:", err);
    }
    if (this.badText !== null) {
      try {
        await writeTextFile(paths.bad, this.badText);
        this.badText = null;
      } catch (err) {
        // Without the copy aside the unreadable file stays as it is.
        console.error("Failed to save settings:", err);
        this.disabled = true;
        this.latest = null;
        return;
      }
    }
    try {
      await writeTextFile(paths.file, text);
      this.writes++;
    } catch (err) {
      console.error("Failed to save settings:", err);
    }
  }
}

export interface SettingsStoreOptions {
  storage?: SettingsStorage | null;
  paths?: () => Promise<SettingsPaths>;
}

type SettingsUpdate = Settings | ((current: Settings) => Settings);

/** The settings state and its operations, independent of the view library. */
export class SettingsStore {
  settings: Settings;
  settingsLoaded = false;
  readonly writer: SettingsFileWriter;
  private readonly storage: SettingsStorage | null;
  private readonly pathsOf: () => Promise<SettingsPaths>;
  private readonly listeners = new Set<() => void>();
  private generation = 0;
  private disposed = false;

  constructor(options: SettingsStoreOptions = {}) {
    this.storage = options.storage === undefined ? defaultStorage() : options.storage;
    let cached: Promise<SettingsPaths> | null = null;
    const paths =
      options.paths ??
      (() => {
        cached ??= settingsPaths().catch((err) => {
          cached = null;
          throw err;
        });
        return cached;
      });
    this.writer = new SettingsFileWriter(paths);
    this.pathsOf = paths;
    this.settings = loadStoredSettings(this.storage);
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private emit(): void {
    for (const l of [...this.listeners]) l();
  }

  /** Consults the settings file (called right after the first drawing). */
  async start(): Promise<void> {
    this.disposed = false;
    const generation = ++this.generation;
    const result = await loadSettingsFile(this.pathsOf());
    if (this.disposed || generation !== this.generation) return;
    if (result.kind === "ok") {
      // The file wins; a change made on the browser-storage copy meanwhile is not written over it.
      this.settings = result.settings;
      this.writer.release(true);
    } else {
      if (result.kind === "corrupt") this.writer.moveAside(result.text);
      if (result.kind === "unreadable") this.writer.disable();
      else this.writer.release();
      this.settings = loadStoredSettings(this.storage);
      if (result.kind !== "unreadable") this.save(this.settings);
    }
    this.settingsLoaded = true;
    this.emit();
  }

  /** The view went away: a pending file answer changes nothing. */
  dispose(): void {
    this.disposed = true;
  }

  setSettings = (update: SettingsUpdate): void => {
    const next = typeof update === "function" ? update(this.settings) : update;
    this.settings = next;
    this.save(next);
    this.emit();
  };

  private save(settings: Settings): void {
    try {
      this.storage?.setItem(SETTINGS_STORAGE_KEY, JSON.stringify(settings));
    } catch (err) {
      console.error("Failed to save settings:", err);
    }
    this.writer.schedule(settings);
  }

  private setKey<K extends keyof Settings>(key: K): (value: Settings[K]) => void {
    return (value) => this.setSettings((s) => ({ ...s, [key]: value }));
  }

  setTheme = this.setKey("theme");
  setLocale = this.setKey("locale");
  setShowQualityTest = this.setKey("showQualityTest");
  setConnectionMode = this.setKey("connectionMode");
  setJ2534Protocol = this.setKey("j2534Protocol");
  setJ2534BaudRate = this.setKey("j2534BaudRate");
  setJ2534DataBaudRate = this.setKey("j2534DataBaudRate");
  setJ2534CanMode = this.setKey("j2534CanMode");
  setJ2534AccessMode = this.setKey("j2534AccessMode");
  setJ2534Termination = this.setKey("j2534Termination");
  setJ2534KlineKeepalive = this.setKey("j2534KlineKeepalive");
  setConnectionHost = this.setKey("connectionHost");
  setConnectionPort = this.setKey("connectionPort");
  setSocketcanInterface = this.setKey("socketcanInterface");
  setSocketcanBitrate = this.setKey("socketcanBitrate");
  setSocketcanDataBitrate = this.setKey("socketcanDataBitrate");
  setSocketcanMode = this.setKey("socketcanMode");
  setSocketcanAccessMode = this.setKey("socketcanAccessMode");

  setLastJ2534Device = (path: string, name: string): void => {
    this.setSettings((s) => ({ ...s, lastJ2534DevicePath: path, lastJ2534DeviceName: name }));
  };

  /** Puts the path first (removing equal entries) and keeps the first 10. */
  addRecentFile = (path: string): void => {
    this.setSettings((s) => ({
      ...s,
      recentFiles: [path, ...s.recentFiles.filter((p) => p !== path)].slice(0, RECENT_FILES_MAX),
    }));
  };

  clearRecentFiles = (): void => {
    this.setSettings((s) => ({ ...s, recentFiles: [] }));
  };
}

/** The operations `useSettings` returns besides the state. */
export type SettingsOperations = Pick<
  SettingsStore,
  | "setSettings"
  | "setTheme"
  | "setLocale"
  | "setShowQualityTest"
  | "setConnectionMode"
  | "setJ2534Protocol"
  | "setJ2534BaudRate"
  | "setJ2534DataBaudRate"
  | "setJ2534CanMode"
  | "setJ2534AccessMode"
  | "setJ2534Termination"
  | "setJ2534KlineKeepalive"
  | "setConnectionHost"
  | "setConnectionPort"
  | "setSocketcanInterface"
  | "setSocketcanBitrate"
  | "setSocketcanDataBitrate"
  | "setSocketcanMode"
  | "setSocketcanAccessMode"
  | "setLastJ2534Device"
  | "addRecentFile"
  | "clearRecentFiles"
>;

export interface UseSettingsResult extends SettingsOperations {
  settings: Settings;
  /** False until the settings file has been consulted at start. */
  settingsLoaded: boolean;
}

/**
 * The settings store of the root view: the first drawing shows the
 * browser-storage copy; right after it the file is consulted and, when it
 * exists and parses, wins.
 */
export function useSettings(options?: SettingsStoreOptions): UseSettingsResult {
  const [store] = useState(() => new SettingsStore(options));
  const settings = useSyncExternalStore(store.subscribe, () => store.settings);
  const settingsLoaded = useSyncExternalStore(store.subscribe, () => store.settingsLoaded);
  useEffect(() => {
    void store.start();
    return () => store.dispose();
  }, [store]);
  return useMemo(
    () => ({
      settings,
      settingsLoaded,
      setSettings: store.setSettings,
      setTheme: store.setTheme,
      setLocale: store.setLocale,
      setShowQualityTest: store.setShowQualityTest,
      setConnectionMode: store.setConnectionMode,
      setJ2534Protocol: store.setJ2534Protocol,
      setJ2534BaudRate: store.setJ2534BaudRate,
      setJ2534DataBaudRate: store.setJ2534DataBaudRate,
      setJ2534CanMode: store.setJ2534CanMode,
      setJ2534AccessMode: store.setJ2534AccessMode,
      setJ2534Termination: store.setJ2534Termination,
      setJ2534KlineKeepalive: store.setJ2534KlineKeepalive,
      setConnectionHost: store.setConnectionHost,
      setConnectionPort: store.setConnectionPort,
      setSocketcanInterface: store.setSocketcanInterface,
      setSocketcanBitrate: store.setSocketcanBitrate,
      setSocketcanDataBitrate: store.setSocketcanDataBitrate,
      setSocketcanMode: store.setSocketcanMode,
      setSocketcanAccessMode: store.setSocketcanAccessMode,
      setLastJ2534Device: store.setLastJ2534Device,
      addRecentFile: store.addRecentFile,
      clearRecentFiles: store.clearRecentFiles,
    }),
    [store, settings, settingsLoaded],
  );
}
