// The update manifest: reading it, the platform keys and the judgement of
// one manifest against the running version.

import { fetchUpdateManifest, getPlatformInfo, type PlatformInfo } from "../host";
import { compareVersions } from "./versions";

/** One platform's package. */
export interface UpdatePlatformEntry {
  /** Package address, absolute or relative to the manifest's address. */
  url: string;
  /** This platform's newest version; wins over the manifest's. */
  version?: string | null;
  /** The package's SHA-256 as hexadecimal text. */
  sha256?: string;
  /** The package's size in bytes; the native side downloads no more than that. */
  size?: number;
}

/** The manifest document (fields read; others are ignored). */
export interface UpdateManifest {
  version: string;
  notes?: string;
  platforms?: Record<string, UpdatePlatformEntry>;
}

export type UpdateCheckResult =
  | { status: "unsupported"; reason: "unsupported_platform" | "missing_platform" }
  | { status: "current"; manifest: UpdateManifest }
  | { status: "update"; manifest: UpdateManifest; platformKey: string; platform: UpdatePlatformEntry };

const MACOS_UNIVERSAL = "macos-universal";

/** The manifest key for a platform, or null when no package is built for it. */
export function platformKeyFor(info: PlatformInfo): string | null {
  switch (info.platform) {
    case "macos":
      return info.arch === "aarch64" || info.arch === "arm64" ? "macos-arm64" : "macos-x64";
    case "windows":
      return info.arch === "x86_64" ? "windows-x64" : null;
    case "linux":
      return info.arch === "x86_64" ? "linux-x64-appimage" : null;
    default:
      return null;
  }
}

/** The running platform's manifest key (asks the native side). */
export async function updatePlatformKey(info: () => Promise<PlatformInfo> = getPlatformInfo): Promise<string | null> {
  return platformKeyFor(await info());
}

/**
 * The package address resolved against the manifest's address. An absolute
 * address whose host is the manifest's host without its leading "www." gets
 * the prefix back, so the package comes from the same origin.
 */
export function resolvePackageUrl(base: string, packageUrl: string): string {
  let resolved: URL;
  let baseHost: string;
  try {
    resolved = new URL(packageUrl, base);
    baseHost = new URL(base).hostname;
  } catch {
    return packageUrl;
  }
  if (baseHost.startsWith("www.") && resolved.hostname === baseHost.slice(4)) resolved.hostname = baseHost;
  return resolved.href;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** Parses the manifest text; a text that is not a JSON object, or lacks a version, is refused. */
export function parseUpdateManifest(text: string): UpdateManifest {
  const doc: unknown = JSON.parse(text);
  if (!isRecord(doc)) throw new Error("The update manifest is not a JSON object.");
  if (typeof doc.version !== "string") throw new Error("The update manifest has no version.");
  return doc as unknown as UpdateManifest;
}

/** Fetches and parses the manifest; a refused command or a parse error is passed on. */
export async function loadUpdateManifest(
  address: string,
  fetchText: (url: string) => Promise<string> = fetchUpdateManifest,
): Promise<UpdateManifest> {
  return parseUpdateManifest(await fetchText(address));
}

/** Judges a manifest for `platformKey` against `currentVersion`. */
export function evaluateUpdateManifest(
  manifest: UpdateManifest,
  manifestAddress: string,
  currentVersion: string,
  platformKey: string | null,
): UpdateCheckResult {
  if (platformKey === null) return { status: "unsupported", reason: "unsupported_platform" };
  const platforms = isRecord(manifest.platforms) ? manifest.platforms : {};
  let entry: unknown = platforms[platformKey];
  if (!isRecord(entry) && platformKey.startsWith("macos-")) entry = platforms[MACOS_UNIVERSAL];
  if (!isRecord(entry)) return { status: "unsupported", reason: "missing_platform" };
  if (typeof entry.url !== "string")
    throw new Error(`The update manifest gives no package address for ${platformKey}.`);
  const platform = entry as unknown as UpdatePlatformEntry;
  const entryVersion = platform.version;
  const version = typeof entryVersion === "string" ? entryVersion : manifest.version;
  const effective: UpdateManifest = { ...manifest, version };
  if (compareVersions(version, currentVersion) === 1) {
    return {
      status: "update",
      manifest: effective,
      platformKey,
      platform: { ...platform, url: resolvePackageUrl(manifestAddress, platform.url) },
    };
  }
  return { status: "current", manifest: effective };
}

export interface CheckSources {
  fetchText?: (url: string) => Promise<string>;
  platformInfo?: () => Promise<PlatformInfo>;
}

/** Loads the manifest, takes the platform key and judges. */
export async function checkForUpdate(
  address: string,
  currentVersion: string,
  sources: CheckSources = {},
): Promise<UpdateCheckResult> {
  const manifest = await loadUpdateManifest(address, sources.fetchText);
  const key = await updatePlatformKey(sources.platformInfo);
  return evaluateUpdateManifest(manifest, address, currentVersion, key);
}
