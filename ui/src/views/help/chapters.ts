// Builds the help window's chapter list for one language from the manual's
// manifest and its Markdown pages, checking that the manual is consistent.

/** Where each language's pages lie and which chapters exist, in order. */
export interface HelpManifest {
  /** Language code -> folder of its pages relative to the help folder ("." is the folder itself). */
  locales: Record<string, { directory: string }>;
  chapters: ReadonlyArray<{ id: string; icon: string }>;
}

/** Page texts by path relative to the help folder ("index.md", "de/index.md"). */
export type HelpPages = Readonly<Record<string, string>>;

/** Picture addresses by path relative to the help folder ("images/main.png", "de/images/main.png"). */
export type HelpImages = Readonly<Record<string, string>>;

export interface HelpChapter {
  id: string;
  /** The icon key of the manifest. */
  icon: string;
  /** The text of the page's first level-1 heading. */
  title: string;
  /** The whole page, its heading included, with the version filled in. */
  content: string;
}

export type HelpBuild = { ok: true; chapters: HelpChapter[] } | { ok: false; message: string };

const VERSION_PLACEHOLDER = "{{APP_VERSION}}";
const ANY_PLACEHOLDER = /\{\{\w+\}\}/;
const TITLE_LINE = /^# (.*?)\r?$/m;

/** The chapters of `language` in manifest order, or the first inconsistency found. */
export function buildHelpChapters(
  manifest: HelpManifest,
  pages: HelpPages,
  language: string,
  version: string,
): HelpBuild {
  const locale = Object.hasOwn(manifest.locales, language) ? manifest.locales[language] : undefined;
  if (!locale) return { ok: false, message: `Missing help language: ${language}` };
  const seen = new Set<string>();
  const chapters: HelpChapter[] = [];
  for (const { id, icon } of manifest.chapters) {
    if (seen.has(id)) return { ok: false, message: `Duplicate help chapter: ${id}` };
    seen.add(id);
    const name = `${id}.md`;
    const path = locale.directory === "." ? name : `${locale.directory}/${name}`;
    const source = Object.hasOwn(pages, path) ? pages[path] : "";
    if (!source) return { ok: false, message: `Missing help source: ${path}` };
    const heading = TITLE_LINE.exec(source);
    if (!heading) return { ok: false, message: `Missing help title: ${path}` };
    const content = source.replaceAll(VERSION_PLACEHOLDER, version);
    if (ANY_PLACEHOLDER.test(content)) return { ok: false, message: `Unresolved help placeholder: ${path}` };
    chapters.push({ id, icon, title: heading[1], content });
  }
  return { ok: true, chapters };
}

/** The help's language for an interface language: German when it begins with "de", else English. */
export function helpLanguage(resolved: string | undefined): "en" | "de" {
  return (resolved ?? "").toLowerCase().startsWith("de") ? "de" : "en";
}

/** The chapter shown for a page id: that chapter, else the first one. */
export function chapterFor(chapters: readonly HelpChapter[], page: string): HelpChapter | undefined {
  return chapters.find((c) => c.id === page) ?? chapters[0];
}

/** The chapter a link points at when its target is exactly "<id>.md" of a chapter; else undefined. */
export function chapterLinkTarget(chapters: readonly HelpChapter[], href: string | undefined): string | undefined {
  if (!href || !href.endsWith(".md")) return undefined;
  const id = href.slice(0, -".md".length);
  return chapters.some((c) => c.id === id) ? id : undefined;
}

/** An address the system's opener may receive from a help page: https and mailto only. */
export function isOutsideLink(href: string | undefined): href is string {
  if (!href) return false;
  return /^https:\/\/[^\s]+$/i.test(href) || /^mailto:[^\s]+$/i.test(href);
}

/**
 * The address of a picture that a page of `language` names by a path relative
 * to its own folder ("images/main.png"); undefined for a picture the manual
 * does not ship, an address with a scheme, an absolute path or one that climbs
 * out of the folder.
 */
export function helpImageSource(
  manifest: HelpManifest,
  images: HelpImages,
  language: string,
  src: string | undefined,
): string | undefined {
  const locale = Object.hasOwn(manifest.locales, language) ? manifest.locales[language] : undefined;
  if (!locale || !src) return undefined;
  if (/^[a-z][a-z0-9+.-]*:/i.test(src) || src.startsWith("/") || src.includes("\\")) return undefined;
  const parts = src.split("/").filter((p) => p !== "" && p !== ".");
  if (parts.length === 0 || parts.includes("..")) return undefined;
  const path = locale.directory === "." ? parts.join("/") : `${locale.directory}/${parts.join("/")}`;
  return Object.hasOwn(images, path) ? images[path] : undefined;
}
