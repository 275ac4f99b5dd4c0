// The built-in manual: the manifest and the 28 Markdown pages of docs/help,
// compiled into the interface.

import type { HelpManifest, HelpPages } from "./chapters";

const manifests = import.meta.glob<HelpManifest>("../../../../docs/help/manifest.json", { eager: true, import: "default" });
const sources = import.meta.glob<string>("../../../../docs/help/**/*.md", { eager: true, query: "?raw", import: "default" });

const PREFIX = "../../../../docs/help/";

function relative(all: Record<string, string>): HelpPages {
  const pages: Record<string, string> = {};
  for (const [path, text] of Object.entries(all)) pages[path.slice(PREFIX.length)] = text;
  return pages;
}

export const helpManual: { manifest: HelpManifest; pages: HelpPages } = {
  manifest: manifests[`${PREFIX}manifest.json`],
  pages: relative(sources),
};
