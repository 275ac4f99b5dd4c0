// Renders the built-in manual of one language into one printable HTML page,
// the source of the PDF handbook: the same manifest and Markdown pages as the
// help window, with links between chapters turned into links within the page
// and the pages' pictures embedded.
//
//   node handbook.mjs <help folder> <en|de> <version> <output.html>

import { readFileSync, writeFileSync } from "node:fs";
import { join, normalize, sep } from "node:path";
import { createElement as h } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import Markdown from "react-markdown";
import remarkGfm from "remark-gfm";

const [helpDir, language, version, output] = process.argv.slice(2);
if (!output) {
  console.error("usage: handbook.mjs <help folder> <en|de> <version> <output.html>");
  process.exit(2);
}
const manifest = JSON.parse(readFileSync(join(helpDir, "manifest.json"), "utf8"));
const locale = manifest.locales[language];
if (!locale) throw new Error(`Missing help language: ${language}`);
const ids = new Set(manifest.chapters.map((c) => c.id));

// A picture named by a path relative to its page's folder, as the help window
// resolves it; anything else is left out.
function picture(folder, src) {
  if (/^[a-z][a-z0-9+.-]*:/i.test(src) || src.startsWith("/") || src.includes("\\") || !src.endsWith(".png")) return "";
  const relativePath = normalize(join(folder, src));
  if (relativePath.startsWith("..") || relativePath.split(sep).includes("..")) return "";
  return `data:image/png;base64,${readFileSync(join(helpDir, relativePath)).toString("base64")}`;
}

const sections = manifest.chapters.map(({ id }) => {
  const path = locale.directory === "." ? `${id}.md` : join(locale.directory, `${id}.md`);
  const text = readFileSync(join(helpDir, path), "utf8").replaceAll("{{APP_VERSION}}", version);
  if (/\{\{\w+\}\}/.test(text)) throw new Error(`Unresolved help placeholder: ${path}`);
  const title = /^# (.*?)\r?$/m.exec(text)?.[1];
  if (!title) throw new Error(`Missing help title: ${path}`);
  const urlTransform = (url, key) => {
    if (key === "src") return picture(locale.directory, url);
    const target = url.endsWith(".md") ? url.slice(0, -3) : null;
    if (target && ids.has(target)) return `#${target}`;
    return /^(https|mailto):/i.test(url) ? url : "";
  };
  const body = renderToStaticMarkup(h(Markdown, { remarkPlugins: [remarkGfm], skipHtml: true, urlTransform }, text));
  return { id, title, body };
});

const heading = language === "de" ? "Quorvane-Handbuch" : "Quorvane Manual";
const contents = language === "de" ? "Inhalt" : "Contents";
const escape = (s) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
const html = `<!doctype html>
<html lang="${language}"><head><meta charset="utf-8"><title>${heading}</title>
<style>
@page { size: A4; margin: 18mm 16mm; }
body { font-family: "DejaVu Sans", sans-serif; font-size: 10.5pt; line-height: 1.5; color: #1e293b; }
.cover { page-break-after: always; padding-top: 30%; text-align: center; }
.cover h1 { font-size: 30pt; border: 0; }
section { page-break-before: always; }
h1 { font-size: 20pt; border-bottom: 1px solid #94a3b8; padding-bottom: 4pt; color: #0f172a; }
h2 { font-size: 14pt; margin-top: 18pt; color: #0f172a; }
h3 { font-size: 12pt; color: #0f172a; }
a { color: #2563eb; text-decoration: none; }
code { font-family: "DejaVu Sans Mono", monospace; font-size: 9pt; color: #be185d; background: #e2e8f0; padding: 0 2pt; border-radius: 2pt; }
pre { background: #e2e8f0; border: 1px solid #cbd5e1; padding: 6pt 8pt; border-radius: 4pt; page-break-inside: avoid; }
pre code { color: #0f172a; background: none; padding: 0; }
table { border-collapse: collapse; font-size: 9.5pt; margin: 6pt 0; page-break-inside: avoid; }
th { background: #e2e8f0; font-weight: 500; text-align: left; padding: 3pt 6pt; }
img { display: block; max-width: 100%; border: 1px solid #cbd5e1; border-radius: 4pt; margin: 6pt 0; page-break-inside: avoid; }
td { border-top: 1px solid #cbd5e1; padding: 3pt 6pt; vertical-align: top; }
</style></head><body>
<div class="cover"><h1>${heading}</h1><p>Quorvane ${escape(version)}</p>
<h2>${contents}</h2><ol style="display:inline-block;text-align:left">${sections
  .map((s) => `<li><a href="#${s.id}">${escape(s.title)}</a></li>`)
  .join("")}</ol></div>
${sections.map((s) => `<section id="${s.id}">${s.body}</section>`).join("\n")}
</body></html>
`;
writeFileSync(output, html);
