// The platform the native side runs on, and which platforms offer which
// connection kind. Pass-thru adapters are offered on Windows and macOS and,
// in this build, on Linux too (J2534 libraries through the file-backed
// registry, gs_usb through libusb), so the platforms are named per feature
// here, in one place.

import type { ConnectionType } from "./capture";
import { invokeCommand } from "./ipc";

export interface PlatformInfo {
  platform: string;
  arch: string;
}

/** The platform and architecture the native side was built for. */
export function getPlatformInfo(): Promise<PlatformInfo> {
  return invokeCommand<PlatformInfo>("get_platform_info");
}

export type PlatformFeature = "socketcan" | "passThru" | "adapterPicker";

export const featurePlatforms: Readonly<Record<PlatformFeature, readonly string[]>> = {
  socketcan: ["linux"],
  passThru: ["windows", "macos", "linux"],
  // Elsewhere the pass-thru tab lists the adapters in a plain drop-down.
  adapterPicker: ["windows", "linux"],
};

export function platformSupports(feature: PlatformFeature, platform: string | null | undefined): boolean {
  return platform !== null && platform !== undefined && featurePlatforms[feature].includes(platform);
}

/** The connection tab a stored `connectionMode` restores to on a platform: the mode if allowed, else "tcp". */
export function connectionTabFor(mode: ConnectionType, platform: string): ConnectionType {
  if (mode === "socketcan") return platformSupports("socketcan", platform) ? mode : "tcp";
  if (mode === "j2534") return platformSupports("passThru", platform) ? mode : "tcp";
  return "tcp";
}

/** A path written the Windows way: a drive letter, a UNC prefix or a backslash. */
export function isWindowsStylePath(path: string): boolean {
  return /^[A-Za-z]:[\\/]/.test(path) || path.startsWith("\\\\") || path.includes("\\");
}

/**
 * The form in which adapter library paths are compared: trimmed; Windows
 * paths also with "/" turned into "\" and lower-cased (their file systems
 * ignore case). Other paths keep their case: on Linux two libraries may
 * differ only in it.
 */
export function normalizeAdapterPath(path: string): string {
  const trimmed = path.trim();
  return isWindowsStylePath(trimmed) ? trimmed.replace(/\//g, "\\").toLowerCase() : trimmed;
}

/**
 * The form in which the pass-thru tab compares adapter paths on a platform:
 * on Linux a path is a Linux path (trimmed only: "/" is its separator and
 * case tells files apart); elsewhere trimmed, "/" turned into a backslash and
 * lower-cased, as the vendors' Windows registry spells them.
 */
export function normalizeDllPath(path: string | null | undefined, platform: string | null | undefined): string {
  if (path === null || path === undefined) return "";
  const trimmed = path.trim();
  return platform === "linux" ? trimmed : trimmed.replace(/\//g, "\\").toLowerCase();
}

/** The adapter-list entry the selection names (compared after normalisation), or null. */
export function rememberedAdapter<D extends { dllPath: string; name: string }>(
  selection: string | null | undefined,
  devices: readonly D[],
): D | null {
  if (!selection) return null;
  const wanted = normalizeAdapterPath(selection);
  return devices.find((d) => normalizeAdapterPath(d.dllPath) === wanted) ?? null;
}
