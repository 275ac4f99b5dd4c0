// The PDF report's fonts, their licences and the logo, made at build time.
// Barlow ships as TrueType in npm packages; Iosevka ships only as WOFF2 and is
// turned into TrueType with Debian's `woff2_decompress` (package woff2). The
// logo is the application icon drawn at 128 × 128 pixels as a PNG.

import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";
import type { Plugin } from "vite";

const here = dirname(fileURLToPath(import.meta.url));

/** Folder of the report assets in the built page. */
export const REPORT_ASSET_DIR = "report";

function iosevkaTtf(modules: string): Buffer {
  const cache = join(modules, ".cache", "quorvane-report");
  const woff2 = join(cache, "Iosevka-Regular.woff2");
  const ttf = join(cache, "Iosevka-Regular.ttf");
  if (!existsSync(ttf)) {
    mkdirSync(cache, { recursive: true });
    copyFileSync(join(modules, "@fontsource/iosevka/files/iosevka-latin-400-normal.woff2"), woff2);
    try {
      execFileSync("woff2_decompress", [woff2], { stdio: "pipe" });
    } catch (e) {
      throw new Error(`woff2_decompress (Debian package woff2) could not convert Iosevka: ${(e as Error).message}`, {
        cause: e,
      });
    }
  }
  return readFileSync(ttf);
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(data: Buffer): number {
  let c = 0xffffffff;
  for (const b of data) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type: string, data: Buffer): Buffer {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function segmentDistance(px: number, py: number, ax: number, ay: number, bx: number, by: number): number {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

/** The application icon (a rounded square with a signal trace) as a 128 × 128 RGBA PNG. */
export function reportLogoPng(): Buffer {
  const size = 128;
  const scale = size / 64;
  const trace = [
    [10, 40],
    [18, 40],
    [23, 24],
    [30, 48],
    [36, 30],
    [40, 40],
    [54, 40],
  ];
  const raw = Buffer.alloc(size * (size * 4 + 1));
  const samples = 4;
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      let bg = 0;
      let line = 0;
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          const u = (x + (sx + 0.5) / samples) / scale;
          const v = (y + (sy + 0.5) / samples) / scale;
          const cx = Math.min(Math.max(u, 12), 52);
          const cy = Math.min(Math.max(v, 12), 52);
          if (Math.hypot(u - cx, v - cy) <= 12) bg++;
          for (let i = 1; i < trace.length; i++) {
            if (segmentDistance(u, v, trace[i - 1][0], trace[i - 1][1], trace[i][0], trace[i][1]) <= 2) {
              line++;
              break;
            }
          }
        }
      }
      const n = samples * samples;
      const a = bg / n;
      const l = line / n;
      const o = y * (size * 4 + 1) + 1 + x * 4;
      raw[o] = Math.round(0x0f * (1 - l) + 0x38 * l);
      raw[o + 1] = Math.round(0x17 * (1 - l) + 0xbd * l);
      raw[o + 2] = Math.round(0x2a * (1 - l) + 0xf8 * l);
      raw[o + 3] = Math.round(255 * a);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([
    signature,
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/** Every file of the report's asset folder, by file name; `uiDir` holds the npm packages. */
export function reportAssetFiles(uiDir: string = here): Record<string, Buffer> {
  const modules = join(uiDir, "node_modules");
  return {
    "Barlow-SemiBold.ttf": readFileSync(join(modules, "@expo-google-fonts/barlow/600SemiBold/Barlow_600SemiBold.ttf")),
    "BarlowCondensed-Regular.ttf": readFileSync(
      join(modules, "@expo-google-fonts/barlow-condensed/400Regular/BarlowCondensed_400Regular.ttf"),
    ),
    "BarlowCondensed-SemiBold.ttf": readFileSync(
      join(modules, "@expo-google-fonts/barlow-condensed/600SemiBold/BarlowCondensed_600SemiBold.ttf"),
    ),
    "Iosevka-Regular.ttf": iosevkaTtf(modules),
    "quorvane-logo.png": reportLogoPng(),
    "LICENSE-Barlow.txt": readFileSync(join(modules, "@expo-google-fonts/barlow/LICENSE_FONT")),
    "LICENSE-Iosevka.txt": readFileSync(join(modules, "@fontsource/iosevka/LICENSE")),
  };
}

/** Serves the report assets in development and writes them into the built page. */
export function reportAssets(): Plugin {
  let files: Record<string, Buffer> | undefined;
  const all = () => (files ??= reportAssetFiles());
  return {
    name: "quorvane-report-assets",
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const prefix = `/${REPORT_ASSET_DIR}/`;
        const name = req.url?.startsWith(prefix) ? decodeURIComponent(req.url.slice(prefix.length)) : undefined;
        const body = name !== undefined ? all()[name] : undefined;
        if (!body) return next();
        res.setHeader("Content-Length", body.length);
        res.end(body);
      });
    },
    generateBundle() {
      for (const [name, source] of Object.entries(all())) {
        this.emitFile({ type: "asset", fileName: `${REPORT_ASSET_DIR}/${name}`, source });
      }
    },
  };
}
