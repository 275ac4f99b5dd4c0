// Reports typeset in Node, then read back with the real PDF tools: pdfinfo,
// pdffonts, pdftotext, qpdf. Typesetting is what costs here (about a second a
// report), so cases whose checks do not interfere share one report. The first
// page of the frame report is kept as an image (pdftoppm) under
// build/artifacts/pdf/ for a human look.

import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { beforeAll, describe, expect, it } from "vitest";
import { reportAssetFiles } from "../../reportAssets";
import { defaultFilterState, type CanFrame, type TransportMessage } from "../engine";
import { loadReportAsset, loadReportAssets } from "./pdfAssets";
import { PdfReportTypesetter, buildPdfReport, type ReportAssets } from "./pdfLayout";
import { buildPdfRecordSet, summarizeRows, type PdfExportSource, type PdfRecordSet } from "./pdfModel";
import { pdfTexts } from "./pdfTexts";
import { decodePng } from "./pdfWriter";

const repo = join(dirname(fileURLToPath(import.meta.url)), "../../..");
const artifacts = join(process.env.QUORVANE_BUILD_DIR ?? join(repo, "build"), "artifacts", "pdf");
const copy = pdfTexts.en.pdf_report;
let assets: ReportAssets;

beforeAll(() => {
  const files = reportAssetFiles();
  assets = {
    title: files["Barlow-SemiBold.ttf"],
    body: files["BarlowCondensed-Regular.ttf"],
    label: files["BarlowCondensed-SemiBold.ttf"],
    mono: files["Iosevka-Regular.ttf"],
    logo: files["quorvane-logo.png"],
  };
  mkdirSync(artifacts, { recursive: true });
});

function source(
  frames: CanFrame[],
  messages: TransportMessage[],
  extra: Partial<PdfExportSource> = {},
): PdfExportSource {
  return {
    frames,
    messages,
    filter: { ...defaultFilterState, showHints: true },
    smartCaptureEnabled: false,
    classifyTraffic: () => true,
    sourceName: "trace.log",
    appVersion: "1.3.1291",
    syntheticTimestamps: false,
    capturedAt: "2025-06-01T08:15:30.123Z",
    ...extra,
  };
}

function message(
  t: number,
  txId: number,
  rxId: number,
  direction: "request" | "response",
  data: number[],
): TransportMessage {
  return {
    timestamp_us: t,
    txId,
    rxId,
    direction,
    data: Uint8Array.from(data),
    frameCount: data.length > 7 ? 2 : 1,
    complete: true,
    frameIndices: [],
    dlc: 8,
  };
}

interface Tools {
  info: string;
  fonts: string;
  text: string;
  pages: number;
}

function check(name: string, bytes: Uint8Array, images = true): Tools {
  const file = join(artifacts, `${name}.pdf`);
  writeFileSync(file, bytes);
  execFileSync("qpdf", ["--check", file], { stdio: "pipe" });
  const info = execFileSync("pdfinfo", [file], { encoding: "utf8" });
  const fonts = execFileSync("pdffonts", [file], { encoding: "utf8" });
  const text = execFileSync("pdftotext", ["-layout", file, "-"], { encoding: "utf8", maxBuffer: 1 << 28 });
  if (images) execFileSync("pdftoppm", ["-png", "-r", "60", "-f", "1", "-l", "1", file, join(artifacts, name)]);
  const pages = Number(/^Pages:\s+(\d+)/m.exec(info)?.[1]);
  return { info, fonts, text, pages };
}

/** The page content of an artefact written by `check`, with its streams uncompressed by qpdf. */
function contentOperators(name: string): string {
  const file = join(artifacts, `${name}.pdf`);
  const plain = join(artifacts, `${name}.qdf`);
  execFileSync("qpdf", ["--qdf", "--object-streams=disable", file, plain], { stdio: "pipe" });
  return readFileSync(plain, "latin1");
}

function fontRows(fonts: string): string[][] {
  return fonts
    .split("\n")
    .slice(2)
    .filter((l) => l.trim() !== "")
    .map((l) => l.trim().split(/\s+/));
}

async function build(
  src: PdfExportSource,
  view: "messages" | "transport",
  scope: "filtered" | "all" = "filtered",
): Promise<PdfRecordSet> {
  return buildPdfRecordSet(src, view, scope, "en", copy);
}

describe("PDF report read back by the PDF tools", () => {
  it("a frame report: properties, embedded TrueType fonts, dump lines and page numbers", async () => {
    const frames: CanFrame[] = [
      { timestamp_us: 1_000_000, id: 0x7e0, dlc: 8, data: [0x02, 0x10, 0x03, 0, 0, 0, 0, 0] },
      {
        timestamp_us: 1_000_500,
        id: 0x18daf110,
        extended: true,
        is_fd: true,
        bitrate_switch: true,
        dlc: 12,
        data: [...Array(12).keys()].map((k) => 0x41 + k),
      },
      { timestamp_us: 1_002_000, id: 0, is_kline: true, dlc: 4, data: [0x81, 0x10, 0xf1, 0x3e] },
      { timestamp_us: 1_003_000, id: 0x123, dlc: 8, data: [1, 2, 3] },
    ];
    const set = await build(source(frames, []), "messages");
    const t = check("frames", buildPdfReport(set, assets));
    expect(t.info).toMatch(/^Title:\s+CAN bus report · trace\.log$/m);
    expect(t.info).toMatch(/^Subject:\s+Messages · Bus frames · Current filters$/m);
    expect(t.info).toMatch(/^Creator:\s+Quorvane 1\.3\.1291$/m);
    expect(t.info).toMatch(/^Page size:\s+595\.28 x 841\.89 pts \(A4\)/m);
    expect(t.pages).toBe(2);
    const rows = fontRows(t.fonts);
    const names = rows.map((r) => r[0].replace(/^[A-Z]{6}\+/, "")).sort();
    expect(names).toEqual([
      "Barlow-SemiBold",
      "BarlowCondensed-Regular",
      "BarlowCondensed-SemiBold",
      "Iosevka-Regular",
    ]);
    for (const r of rows) {
      expect(r.slice(1, 3).join(" ")).toBe("CID TrueType");
      expect(r[r.length - 5]).toBe("yes");
    }
    expect(t.text).toContain("Page 1 of 2");
    expect(t.text).toContain("Page 2 of 2");
    expect(t.text).toMatch(/02 10 03 00 00 00 00 00\s+\.\.\.\.\.\.\.\./);
    expect(t.text).toMatch(/0000\s+41 42 43 44 45 46 47 48\s+ABCDEFGH/);
    expect(t.text).toMatch(/0008\s+49 4A 4B 4C\s+IJKL/);
    expect(t.text).toContain("F1 → 10");
    expect(t.text).toContain("DLC 8");
    expect(t.text).toContain("quorvane.example");
    expect(t.text).toContain("0.000500");
    // The colours as given, to the last decimal: the odd-row fill, a tone used by fills and text, and the rules.
    const ops = contentOperators("frames");
    expect(ops).toContain("0.965 0.975 0.985 rg");
    expect(ops).toContain("0.09 0.4 0.34 rg");
    expect(ops).toContain("0.42 0.22 0.57 rg");
    expect(ops).toContain("0.83 0.87 0.9 RG");
    expect(ops).not.toMatch(/\b0\.96 0\.97 0\.98 rg\b/);
  });

  it("an empty selection still gives the summary page and an empty table page; characters outside the fonts are written as their code, with a note", async () => {
    const set = await build(
      source([], [message(5, 0x7e0, 0x7e8, "request", [0x3e, 0x00])], {
        filter: { ...defaultFilterState, idFilter: "123" },
        sourceName: "trip 😀.log",
      }),
      "transport",
    );
    expect(set.records).toHaveLength(0);
    const t = check("empty", buildPdfReport(set, assets), false);
    expect(t.pages).toBe(2);
    expect(t.text).toContain("No records in this selection.");
    expect(t.text).toContain("Transport decoder: ISO-TP");
    expect(t.text).toContain("ID pattern: 123");
    expect(t.text).toContain("[U+1F600]");
    expect(t.text).toContain("Unsupported text characters are shown as [U+XXXX].");
  });

  it("a payload longer than a page continues on the next pages, repeating the first cells; a long version string shrinks the footer instead of wrapping", async () => {
    const long = [0x36, 0x01, ...Array.from({ length: 1200 }, (_, k) => k & 0xff)];
    const version = "1.3.1291-" + "build".repeat(40);
    const set = await build(
      source([], [message(0, 0x7e0, 0x7e8, "request", long)], { appVersion: version }),
      "transport",
    );
    const t = check("long", buildPdfReport(set, assets), false);
    expect(t.pages).toBeGreaterThan(3);
    expect(t.text).toContain("No. 1 · continued");
    expect(t.text).toMatch(/04A8\s+/);
    // One footer line per page, never wrapped.
    const footers = t.text.replace(/\s+/g, "").split(`Quorvane${version}`).length - 1;
    expect(footers).toBe(t.pages);
  });

  it("a German report with response times: per-ECU lines and locale numbers", async () => {
    const messages = [
      message(1_000_000, 0x7df, 0x7e8, "request", [0x01, 0x00]),
      message(1_012_000, 0x7e8, 0x7df, "response", [0x41, 0x00, 1, 2, 3, 4]),
      message(1_015_000, 0x7e9, 0x7df, "response", [0x41, 0x00, 5, 6, 7, 8]),
    ];
    const set = await buildPdfRecordSet(source([], messages), "transport", "all", "de", pdfTexts.de.pdf_report);
    const t = check("german", buildPdfReport(set, assets), false);
    expect(t.info).toMatch(/^Title:\s+CAN-Bus-Bericht · trace\.log$/m);
    expect(t.text).toContain("Seite 1 von 2");
    expect(t.text).toMatch(/7E8 · n=1/);
    expect(t.text).toMatch(/7E9 · n=1/);
    expect(t.text).toContain("12,000 ms");
  });
});

describe("a report written in parts", () => {
  it("parts of any size join to the same file, and rows may come in any slices", async () => {
    const frames: CanFrame[] = Array.from({ length: 900 }, (_, i) => ({
      timestamp_us: 1_000_000 + i * 250,
      id: 0x100 + (i % 50),
      is_fd: i % 7 === 0,
      dlc: i % 7 === 0 ? 24 : 8,
      data: Array.from({ length: i % 7 === 0 ? 24 : 8 }, (_, k) => (i + k) & 0xff),
    }));
    const set = await build(source(frames, []), "messages");
    const whole = buildPdfReport(set, assets);
    const { records, ...rest } = set;
    const parts: Uint8Array[] = [];
    const percents: number[] = [];
    const t = new PdfReportTypesetter({ ...rest, rows: summarizeRows(records) }, assets, (p) => parts.push(p), {
      partBytes: 16_384,
      progress: (p) => percents.push(p),
    });
    for (let at = 0; at < records.length; at += 37) t.add(records.slice(at, at + 37));
    t.finish();
    expect(parts.length).toBeGreaterThan(5);
    // Every part but the last reaches the part size; the parts are the file.
    for (const p of parts.slice(0, -1)) expect(p.length).toBeGreaterThanOrEqual(16_384);
    expect(Buffer.concat(parts).equals(Buffer.from(whole))).toBe(true);
    expect(percents).toEqual([...percents].sort((a, b) => a - b));
    expect(percents.slice(-2)).toEqual([96, 100]);
    const tools = check("parts", Buffer.concat(parts), false);
    expect(tools.pages).toBe(t.pages);
    expect(tools.text).toContain(`Page ${t.pages} of ${t.pages}`);
    expect(tools.text).toContain("900 of 900");
  });

  it("decodes PNG images as libpng writes them (every row filter), and the RGBA logo", () => {
    // A page of a report drawn by pdftoppm both as PNG and as raw pixels: the
    // PNG's rows use the adaptive filters; decoded, they are the raw pixels.
    const pdf = join(artifacts, "frames.pdf");
    const base = join(artifacts, "png-oracle");
    execFileSync("pdftoppm", ["-r", "30", "-f", "1", "-l", "1", "-png", "-singlefile", pdf, base]);
    execFileSync("pdftoppm", ["-r", "30", "-f", "1", "-l", "1", "-singlefile", pdf, base]);
    const png = decodePng(new Uint8Array(readFileSync(`${base}.png`)));
    const ppm = readFileSync(`${base}.ppm`);
    const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.toString("latin1", 0, 40))!;
    expect([png.width, png.height]).toEqual([Number(header[1]), Number(header[2])]);
    expect(png.alpha).toBeNull();
    expect(Buffer.from(png.rgb).equals(ppm.subarray(header[0].length))).toBe(true);
    const logo = decodePng(assets.logo);
    expect([logo.width, logo.height, logo.alpha?.length]).toEqual([128, 128, 128 * 128]);
    expect(() => decodePng(new Uint8Array([1, 2, 3]))).toThrow("Report logo is not a PNG file");
  });
});

describe("report assets", () => {
  it("a missing asset fails with its HTTP status; a network failure with its message", async () => {
    const missing = (async () => new Response("", { status: 404 })) as typeof fetch;
    await expect(loadReportAsset("/report/Iosevka-Regular.ttf", missing)).rejects.toThrow(
      "Report asset could not be loaded (404)",
    );
    const offline = (async () => Promise.reject(new TypeError("Load failed"))) as typeof fetch;
    await expect(loadReportAssets(offline)).rejects.toThrow("Load failed");
  });

  it("all five load from the page's report folder", async () => {
    const files = reportAssetFiles();
    const asked: string[] = [];
    const served = (async (url: string) => {
      asked.push(new URL(url).pathname);
      return new Response(new Uint8Array(files[new URL(url).pathname.replace("/report/", "")]));
    }) as unknown as typeof fetch;
    const loaded = await loadReportAssets(served);
    expect(asked.sort()).toEqual(
      Object.keys(files)
        .filter((f) => !f.startsWith("LICENSE"))
        .map((f) => `/report/${f}`)
        .sort(),
    );
    expect(loaded.logo.subarray(1, 4)).toEqual(new Uint8Array([0x50, 0x4e, 0x47]));
    expect(new TextDecoder().decode(files["LICENSE-Iosevka.txt"])).toContain("SIL Open Font License");
  });
});
