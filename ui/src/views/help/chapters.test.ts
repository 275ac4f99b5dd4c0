import { describe, expect, it } from "vitest";
import { formatVersionLabel } from "../../update";
import {
  buildHelpChapters,
  chapterFor,
  chapterLinkTarget,
  helpImageSource,
  helpLanguage,
  isOutsideLink,
  type HelpManifest,
} from "./chapters";
import { helpManual } from "./manual";

const { manifest, pages, images } = helpManual;

const TITLES = {
  en: [
    "Meet Quorvane",
    "Quorvane Help",
    "Connecting to CAN Hardware",
    "File Formats",
    "CAN Frame Table",
    "ISO-TP Messages",
    "Filtering",
    "Protocols Quick Reference",
    "Protocol Hints",
    "Plugins",
    "J1939 Dashboard",
    "Quality Test",
    "Utilities",
    "Troubleshooting",
  ],
  de: [
    "Quorvane kennenlernen",
    "Quorvane-Hilfe",
    "Verbindung mit CAN-Hardware",
    "Dateiformate",
    "CAN-Frame-Tabelle",
    "Transport-Nachrichten",
    "Filterung",
    "Protokollreferenz",
    "Protokollhinweise",
    "Plugins",
    "J1939-Dashboard",
    "Qualitätstest",
    "Utilities",
    "Fehlersuche",
  ],
};

function built(language: string, version = "1.4.2") {
  const r = buildHelpChapters(manifest, pages, language, version);
  if (!r.ok) throw new Error(r.message);
  return r.chapters;
}

describe("the shipped manual", () => {
  it.each(["en", "de"] as const)("%s: 14 chapters in order with their titles", (language) => {
    const chapters = built(language);
    expect(chapters.map((c) => c.title)).toEqual(TITLES[language]);
    expect(chapters.map((c) => c.id)).toEqual(manifest.chapters.map((c) => c.id));
  });

  it("has exactly the 28 pages, each with CRLF line ends, a level-1 heading first and no raw HTML", () => {
    expect(Object.keys(pages).sort()).toEqual(manifest.chapters.flatMap((c) => [`${c.id}.md`, `de/${c.id}.md`]).sort());
    for (const [path, text] of Object.entries(pages)) {
      expect(text.startsWith("# "), path).toBe(true);
      expect(/(^|[^\r])\n/.test(text), `${path} has a bare LF`).toBe(false);
      // Outside code blocks no tag-like text stands in a page.
      const prose = text.replace(/```[\s\S]*?```/g, "");
      expect(/<\/?[a-zA-Z][^>]*>/.test(prose), `${path} holds HTML`).toBe(false);
    }
  });

  it.each(["en", "de"] as const)("%s: the version goes into index and introduction only, as given", (language) => {
    const chapters = built(language, "9.8.7");
    const holding = chapters.filter((c) => c.content.includes("9.8.7")).map((c) => c.id);
    expect(holding.sort()).toEqual(["index", "introduction"]);
    expect(chapters.some((c) => c.content.includes("{{"))).toBe(false);
  });

  it("a four-part version shows its build number in brackets", () => {
    const index = built("en", formatVersionLabel("1.4.2.77")).find((c) => c.id === "index")!;
    expect(index.content).toContain("Quorvane 1.4.2 [77]");
  });

  it.each(["en", "de"] as const)(
    "%s: every chapter link names a chapter, and index links to chapters 3 to 14",
    (language) => {
      const chapters = built(language);
      for (const c of chapters) {
        for (const [, target] of c.content.matchAll(/\]\(([^)\s]+\.md)\)/g)) {
          expect(chapterLinkTarget(chapters, target), `${c.id} -> ${target}`).toBeDefined();
        }
      }
      const index = chapters.find((c) => c.id === "index")!;
      for (const c of chapters.slice(2)) expect(index.content).toContain(`](${c.id}.md)`);
    },
  );
});

describe("the shipped pictures", () => {
  const PICTURE = /!\[([^\]]*)\]\(([^)\s]+)\)/g;
  const shown = (language: "en" | "de") =>
    built(language).flatMap((c) => [...c.content.matchAll(PICTURE)].map((m) => ({ page: c.id, alt: m[1], src: m[2] })));

  it.each(["en", "de"] as const)(
    "%s: every picture a page shows is shipped in the language's own folder and described",
    (language) => {
      const pictures = shown(language);
      expect(pictures.length).toBeGreaterThan(0);
      for (const { page, alt, src } of pictures) {
        expect(helpImageSource(manifest, images, language, src), `${page}: ${src}`).toBeDefined();
        expect(alt.trim(), `${page}: ${src} has no description`).not.toBe("");
      }
    },
  );

  it("every shipped picture is shown by a page, and both languages show the same set", () => {
    const used = new Set<string>();
    for (const language of ["en", "de"] as const) {
      const folder = manifest.locales[language].directory;
      for (const { src } of shown(language)) used.add(folder === "." ? src : `${folder}/${src}`);
    }
    expect([...used].sort()).toEqual(Object.keys(images).sort());
    const names = (language: "en" | "de") =>
      shown(language)
        .map((p) => `${p.page}/${p.src}`)
        .sort();
    expect(names("de")).toEqual(names("en"));
  });
});

describe("helpImageSource", () => {
  const shipped = { "images/a.png": "/assets/a-en.png", "de/images/a.png": "/assets/a-de.png" };
  const base: HelpManifest = { locales: { en: { directory: "." }, de: { directory: "de" } }, chapters: [] };
  it.each<[string, string, string | undefined]>([
    ["en", "images/a.png", "/assets/a-en.png"],
    ["de", "images/a.png", "/assets/a-de.png"],
    ["en", "./images/a.png", "/assets/a-en.png"],
    ["de", "../images/a.png", undefined],
    ["en", "images/../de/images/a.png", undefined],
    ["en", "de/images/a.png", "/assets/a-de.png"],
    ["en", "/images/a.png", undefined],
    ["en", "images\\a.png", undefined],
    ["en", "https://example.org/images/a.png", undefined],
    ["en", "data:image/png;base64,AAAA", undefined],
    ["en", "file:///etc/hosts", undefined],
    ["en", "images/b.png", undefined],
    ["en", "", undefined],
    ["fr", "images/a.png", undefined],
    ["toString", "images/a.png", undefined],
  ])("%s %s -> %s", (language, src, expected) => {
    expect(helpImageSource(base, shipped, language, src)).toBe(expected);
  });
});

describe("buildHelpChapters on inconsistent manuals", () => {
  const base: HelpManifest = {
    locales: { en: { directory: "." }, de: { directory: "de" } },
    chapters: [{ id: "a", icon: "Plug" }],
  };
  const ok = { "a.md": "# A\r\n\r\nText {{APP_VERSION}}\r\n", "de/a.md": "# A de\r\n" };
  it.each<[string, HelpManifest, Record<string, string>, string, string]>([
    ["unknown language", base, ok, "fr", "Missing help language: fr"],
    ["inherited key is no language", base, ok, "toString", "Missing help language: toString"],
    [
      "repeated chapter",
      {
        ...base,
        chapters: [
          { id: "a", icon: "X" },
          { id: "a", icon: "X" },
        ],
      },
      ok,
      "en",
      "Duplicate help chapter: a",
    ],
    ["page absent", base, { "a.md": "# A\r\n" }, "de", "Missing help source: de/a.md"],
    ["page empty", base, { ...ok, "a.md": "" }, "en", "Missing help source: a.md"],
    ["no title line", base, { ...ok, "a.md": "Intro\r\n## Sub\r\n#NoBlank\r\n" }, "en", "Missing help title: a.md"],
    [
      "other placeholder",
      base,
      { ...ok, "de/a.md": "# A\r\n{{OTHER_1}}\r\n" },
      "de",
      "Unresolved help placeholder: de/a.md",
    ],
  ])("%s", (_what, manifest, pages, language, message) => {
    expect(buildHelpChapters(manifest, pages, language, "1.0.0")).toEqual({ ok: false, message });
  });

  it("takes the title without the CR and keeps the whole page as content", () => {
    const r = buildHelpChapters(base, { "a.md": "Lead\r\n# Title one \r\n# Second\r\n" }, "en", "1");
    expect(r).toEqual({
      ok: true,
      chapters: [{ id: "a", icon: "Plug", title: "Title one ", content: "Lead\r\n# Title one \r\n# Second\r\n" }],
    });
  });
});

describe("chapter choice and links", () => {
  const chapters = built("en");
  it.each([
    ["de", "de"],
    ["de-DE", "de"],
    ["DE-at", "de"],
    ["en", "en"],
    ["en-GB", "en"],
    ["fr", "en"],
    [undefined, "en"],
  ] as const)("language %s gives %s", (resolved, expected) => {
    expect(helpLanguage(resolved)).toBe(expected);
  });

  it("an unknown page shows the first chapter", () => {
    expect(chapterFor(chapters, "plugins")?.id).toBe("plugins");
    expect(chapterFor(chapters, "nope")?.id).toBe("introduction");
  });

  it.each([
    ["plugins.md", "plugins"],
    ["nope.md", undefined],
    ["./plugins.md", undefined],
    ["plugins", undefined],
    ["https://example.org/plugins.md", undefined],
  ])("link %s -> %s", (href, expected) => {
    expect(chapterLinkTarget(chapters, href)).toBe(expected);
  });

  it.each([
    ["https://example.org/x", true],
    ["mailto:help@example.org", true],
    ["HTTPS://EXAMPLE.ORG", true],
    ["http://example.org", false],
    ["file:///etc/passwd", false],
    ["javascript:alert(1)", false],
    ["https://a b", false],
    ["", false],
  ])("outside link %s: %s", (href, expected) => {
    expect(isOutsideLink(href)).toBe(expected);
  });
});
