// The built-in manual: the manifest, the 28 Markdown pages of docs/help and
// the pictures they show, compiled into the interface.

import type { HelpImages, HelpManifest, HelpPages } from "./chapters";

const manifests = import.meta.glob<HelpManifest>("../../../../docs/help/manifest.json", {
  eager: true,
  import: "default",
});
const sources = import.meta.glob<string>("../../../../docs/help/**/*.md", {
  eager: true,
  query: "?raw",
  import: "default",
});

const pictures = import.meta.glob<string>("../../../../docs/help/**/*.png", {
  eager: true,
  query: "?url",
  import: "default",
});

const PREFIX = "../../../../docs/help/";

function relative(all: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [path, value] of Object.entries(all)) out[path.slice(PREFIX.length)] = value;
  return out;
}

export const helpManual: { manifest: HelpManifest; pages: HelpPages; images: HelpImages } = {
  manifest: manifests[`${PREFIX}manifest.json`],
  pages: relative(sources),
  images: relative(pictures),
};
