// The version badge: the version label and, once the platform is known, the
// operating system's logo, the architecture and the bitness as small chips.

import type { PlatformInfo } from "../../host";

/** "64" or "32", and "ARM" or "x86", read from the architecture name. */
export function architectureTexts(arch: string): { bits: "64" | "32"; family: "ARM" | "x86" } {
  return {
    bits: arch.includes("64") || arch === "aarch64" ? "64" : "32",
    family: arch.includes("arm") || arch === "aarch64" ? "ARM" : "x86",
  };
}

function OsLogo({ platform }: { platform: string }) {
  const common = { width: 16, height: 16, viewBox: "0 0 16 16", fill: "currentColor", "aria-hidden": true } as const;
  switch (platform) {
    case "windows":
      return (
        <svg {...common} data-os="windows">
          <rect x="1" y="1" width="6.5" height="6.5" />
          <rect x="8.5" y="1" width="6.5" height="6.5" />
          <rect x="1" y="8.5" width="6.5" height="6.5" />
          <rect x="8.5" y="8.5" width="6.5" height="6.5" />
        </svg>
      );
    case "macos":
      return (
        <svg {...common} data-os="macos">
          <path d="M10.6 1c.1 1-.3 1.9-.9 2.6-.6.7-1.5 1.1-2.3 1-.1-.9.3-1.9.9-2.5.6-.7 1.6-1.1 2.3-1.1zM13.4 11.3c-.4.9-.6 1.3-1.1 2.1-.7 1.1-1.7 2.4-2.9 2.4-1.1 0-1.4-.7-2.8-.7-1.5 0-1.8.7-2.9.7-1.2 0-2.1-1.2-2.8-2.3C-1 10.4 1.1 5.4 4 5.4c1.2 0 2 .7 2.9.7.9 0 1.5-.7 2.9-.7 1 0 2.1.6 2.9 1.5-2.5 1.4-2.1 5 .7 4.4z" />
        </svg>
      );
    case "linux":
      return (
        <svg {...common} data-os="linux">
          <path d="M8 1C6.3 1 5.4 2.4 5.4 4.2c0 1.1-.4 1.9-1.2 3C3.2 8.6 2.4 10 2.6 11.6c-.6.3-1.1.8-.9 1.4.2.8 1.4.8 2.4 1.4.9.5 1.8.8 2.5.2.4-.3.9-.4 1.4-.4s1 .1 1.4.4c.7.6 1.6.3 2.5-.2 1-.6 2.2-.6 2.4-1.4.2-.6-.3-1.1-.9-1.4.2-1.6-.6-3-1.6-4.4-.8-1.1-1.2-1.9-1.2-3C10.6 2.4 9.7 1 8 1zm-1.2 3.1c.3 0 .5.3.5.7s-.2.7-.5.7-.5-.3-.5-.7.2-.7.5-.7zm2.4 0c.3 0 .5.3.5.7s-.2.7-.5.7-.5-.3-.5-.7.2-.7.5-.7zM8 6c.6 0 1.3.4 1.3.7S8.6 7.6 8 7.6s-1.3-.6-1.3-.9S7.4 6 8 6z" />
        </svg>
      );
    default:
      return null;
  }
}

const dot = <span className="text-slate-600">·</span>;
const osNames: Record<string, string> = { windows: "Windows", macos: "macOS", linux: "Linux" };
const chip = "rounded px-1.5 py-px text-[11px] font-medium";

export interface VersionBadgeProps {
  /** The version label (see formatVersionLabel). */
  label: string;
  platform: PlatformInfo | null;
}

export function VersionBadge({ label, platform }: VersionBadgeProps) {
  const version = (
    <span className="text-slate-400" data-version="">
      {label}
    </span>
  );
  if (!platform) return <span data-version-badge="">{version}</span>;
  const { bits, family } = architectureTexts(platform.arch);
  // The blanks between the parts take no room in the flex row; they keep the
  // badge's text readable ("1.3.1291 · Linux · x86 · 64") for screen readers.
  return (
    <span className="inline-flex items-center gap-1.5" data-version-badge="" data-platform={platform.platform}>
      {version} {dot}{" "}
      <span className="text-slate-300" data-os-logo="">
        <OsLogo platform={platform.platform} />
        <span className="sr-only">{osNames[platform.platform] ?? platform.platform}</span>
      </span>{" "}
      {dot}{" "}
      <span className={`${chip} bg-slate-700 text-slate-300`} data-arch="">
        {family}
      </span>{" "}
      {dot}{" "}
      <span className={`${chip} bg-blue-900/60 text-blue-300`} data-bits="">
        {bits}
      </span>
    </span>
  );
}
