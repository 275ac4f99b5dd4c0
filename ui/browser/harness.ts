// Browser tests of the built interface page in Debian's Chromium, driven by
// playwright-core. The page is the same build the desktop program embeds; its
// host is the in-memory host, running in the test process: the page's calls
// reach it through the same script message handler the native shell offers,
// and events are pushed through the page's event channel as the shell does.

import { execFile } from "node:child_process";
import { createReadStream, existsSync, mkdirSync, statSync } from "node:fs";
import { readFile, stat } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { MemoryFsHost, type CommandHandler } from "../src/host";

export const CHROMIUM = "/usr/bin/chromium";
export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

const buildDir = process.env.QUORVANE_BUILD_DIR ?? fileURLToPath(new URL("../../build", import.meta.url));
/** The built page: QUORVANE_UI_DIST, else the build's copy. */
export const distDir = process.env.QUORVANE_UI_DIST ?? join(buildDir, "ui-dist");
/** Screenshots go with the build's other test artefacts. */
export const artifactsDir = join(buildDir, "artifacts", "browser");

/** Why the browser tests cannot run here, or null. */
export function unavailable(): string | null {
  if (!existsSync(CHROMIUM)) return `${CHROMIUM} is not installed (Debian package chromium)`;
  if (!existsSync(join(distDir, "index.html"))) return `no built page in ${distDir} (build first)`;
  return null;
}

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".json": "application/json",
  ".png": "image/png",
  ".ttf": "font/ttf",
  ".woff2": "font/woff2",
  ".md": "text/markdown; charset=utf-8",
};

/** Serves the built page on loopback, like the program's own scheme (unknown paths give index.html). */
export async function servePage(dir = distDir): Promise<{ url: string; close: () => Promise<void> }> {
  // Resolved once: a folder given with ".." in it (QUORVANE_UI_DIST=$PWD/../build/ui-dist)
  // would otherwise never prefix the joined file paths, and every asset would get index.html.
  const root = resolve(dir);
  const server: Server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname)).replace(
      /^(\.\.[/\\])+/,
      "",
    );
    let file = join(root, path);
    if (!file.startsWith(root) || !existsSync(file) || statSync(file).isDirectory()) file = join(root, "index.html");
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(res);
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address() as AddressInfo;
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(() => r())) };
}

export interface PageSession {
  browser: Browser;
  context: BrowserContext;
  page: Page;
  host: MemoryFsHost;
  close(): Promise<void>;
}

export interface OpenOptions {
  url: string;
  theme?: "dark" | "light";
  width?: number;
  height?: number;
  commands?: Record<string, CommandHandler>;
  /** Browser-storage settings written before the page starts. */
  storedSettings?: Record<string, unknown>;
  /** File status, reading and existence answered from the real file system instead of the in-memory one. */
  realFiles?: boolean;
}

/**
 * The build's test peer that runs one native command outside the window
 * (tools/native-command): the in-memory host has no native analysis of its own.
 */
export const nativeCommandPath = join(buildDir, "tools", "native-command", "native-command");

/**
 * Runs the native command `name` on the real file system, with the page's
 * file scope holding just `allow`; resolves with its answer, rejects with its
 * error text as the shell does. The events it sends along the way are not
 * passed to the page.
 */
export function runNativeCommand(
  name: string,
  args: Record<string, unknown>,
  allow: readonly string[],
): Promise<unknown> {
  const argv = [...allow.flatMap((p) => ["--allow", p]), name, JSON.stringify(args)];
  return new Promise((resolve, reject) => {
    execFile(nativeCommandPath, argv, { maxBuffer: 512 * 1024 * 1024 }, (err, stdout, stderr) => {
      const last = stdout.trimEnd().split("\n").pop() ?? "";
      let answer: { ok?: boolean; value?: unknown; error?: string } | undefined;
      try {
        answer = JSON.parse(last) as typeof answer;
      } catch {
        answer = undefined;
      }
      if (answer?.ok === true) resolve(answer.value);
      else if (answer?.ok === false) reject(answer.error ?? "");
      else reject(`${nativeCommandPath} gave no answer${err ? ` (${err.message})` : ""}: ${stderr.trim()}`);
    });
  });
}

/** The host's file operations on the real file system, answered as the native shell answers them. */
const realFileCommands: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {
  "plugin:fs|stat": async ({ path }) => {
    const st = await stat(String(path), { bigint: false }).catch((e: NodeJS.ErrnoException) => {
      throw `${e.code ?? "ERR"}: ${String(path)}: ${e.message}`;
    });
    return { size: st.size, mtime: st.mtimeMs, birthtime: st.birthtimeMs || null, dev: st.dev, ino: st.ino };
  },
  "plugin:fs|read_file": async ({ path }) => {
    const bytes = await readFile(String(path)).catch((e: NodeJS.ErrnoException) => {
      throw `${e.code ?? "ERR"}: ${String(path)}: ${e.message}`;
    });
    return bytes.toString("base64");
  },
  "plugin:fs|exists": async ({ path }) => existsSync(String(path)),
  parse_pcapng: async ({ path }) => runNativeCommand("parse_pcapng", { path }, [String(path)]),
};

/** Starts Chromium and opens the page with the in-memory host answering its calls. */
/** The bound of every wait for the page: a machine busy with other work is slow, only a hang is slower. */
export const HANG_MS = 300_000;

export async function openPage(o: OpenOptions): Promise<PageSession> {
  // Headless Chromium hides scroll bars unless told otherwise; the tables' scroll bars are dragged here.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: CHROMIUM_ARGS,
    headless: true,
    ignoreDefaultArgs: ["--hide-scrollbars"],
  });
  const context = await browser.newContext({
    viewport: { width: o.width ?? 1600, height: o.height ?? 1000 },
    colorScheme: o.theme ?? "dark",
    locale: "en-US",
  });
  const host = new MemoryFsHost({
    commands: {
      "plugin:event|listen": () => null,
      "plugin:event|unlisten": () => null,
      "plugin:window-state|restore_state": () => null,
      "plugin:window|show": () => null,
      get_platform_info: () => ({ platform: "linux", arch: "x86_64" }),
      get_status: () => ({
        active: false,
        connected: false,
        host: "",
        port: 0,
        frames_received: 0,
        bytes_received: 0,
        connection_type: "tcp",
      }),
      get_can_bus_health: () => ({}),
      ...o.commands,
    },
  });
  await context.exposeFunction("__qvHostCall", async (message: string) => {
    const { cmd, args } = JSON.parse(message) as { cmd: string; args: Record<string, unknown> };
    try {
      const real = o.realFiles ? realFileCommands[cmd] : undefined;
      const value = real ? await real(args ?? {}) : await host.call(cmd, args ?? {});
      return { ok: true, value: JSON.stringify(value ?? null) };
    } catch (err) {
      return { ok: false, error: typeof err === "string" ? err : String(err) };
    }
  });
  await context.addInitScript((stored) => {
    const w = window as unknown as Record<string, unknown>;
    w.__quorvaneAutomation = true;
    const call = w.__qvHostCall as (m: string) => Promise<{ ok: boolean; value?: string; error?: string }>;
    w.webkit = {
      messageHandlers: {
        ipc: {
          postMessage: async (m: string) => {
            const r = await call(m);
            if (!r.ok) throw new Error(r.error);
            return r.value;
          },
        },
      },
    };
    if (stored) localStorage.setItem("quorvane-settings", JSON.stringify(stored));
  }, o.storedSettings ?? null);
  const page = await context.newPage();
  // Every wait is for the page's state; only a hang reaches this bound.
  page.setDefaultTimeout(HANG_MS);
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(o.url);
  await page.waitForFunction(() => {
    const t = (window as unknown as { __quorvaneTest?: { views?: () => unknown } }).__quorvaneTest;
    return !!t?.views?.();
  });
  return {
    browser,
    context,
    page,
    host,
    async close() {
      await browser.close();
      if (errors.length > 0) throw new Error(`errors in the page: ${errors.join("; ")}`);
    },
  };
}

/** The window as data (`window.__quorvaneTest.views()`). */
export async function views(page: Page): Promise<import("../src/app/automation").AppViews> {
  return page.evaluate(() => (window as unknown as { __quorvaneTest: { views: () => never } }).__quorvaneTest.views());
}

/** Saves a screenshot under the artefacts folder; returns its path. */
export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(artifactsDir, { recursive: true });
  const path = join(artifactsDir, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

/**
 * Feeds `count` frames into the page as `can-frame-batch` events of 4,096
 * frames, a few batches per animation frame, the way the shell delivers a
 * fast logger. Every 500th frame pair is a UDS ReadDataByIdentifier F190
 * request and its positive response, both single ISO-TP frames, followed by
 * a request and response of the example plug-in's service (0xB2, hints with
 * details); the rest is body traffic on five identifiers. Resolves once the page has stored them all.
 */
export async function feedFrames(page: Page, count: number, startUs = 0): Promise<void> {
  await page.evaluate(
    async ({ count, startUs }) => {
      const ipc = (window as unknown as { __quorvaneIpc: { emitPackedList(e: [string, unknown][]): void } })
        .__quorvaneIpc;
      const ids = [0x110, 0x1a0, 0x2c4, 0x3e9, 0x18fef100];
      const frame = (i: number) => {
        const t = startUs + i * 250;
        if (i % 500 === 0)
          return {
            timestamp_us: t,
            id: 0x7e0,
            extended: false,
            is_fd: false,
            dlc: 8,
            data: [0x03, 0x22, 0xf1, 0x90, 0, 0, 0, 0],
          };
        if (i % 500 === 1)
          return {
            timestamp_us: t,
            id: 0x7e8,
            extended: false,
            is_fd: false,
            dlc: 8,
            data: [0x07, 0x62, 0xf1, 0x90, 0x57, 0x56, 0x57, 0x31],
          };
        if (i % 500 === 2)
          return {
            timestamp_us: t,
            id: 0x7e0,
            extended: false,
            is_fd: false,
            dlc: 8,
            data: [0x04, 0xb2, 0x02, 0x12, 0x34, 0, 0, 0],
          };
        if (i % 500 === 3)
          return {
            timestamp_us: t,
            id: 0x7e8,
            extended: false,
            is_fd: false,
            dlc: 8,
            data: [0x06, 0xf2, 0x02, 0x12, 0x34, 0x00, 0x2a, 0],
          };
        const id = ids[i % ids.length];
        return {
          timestamp_us: t,
          id,
          extended: id > 0x7ff,
          is_fd: false,
          dlc: 8,
          data: [i & 0xff, (i >> 8) & 0xff, (i >> 16) & 0xff, 1, 2, 3, 4, 5],
        };
      };
      const raf = () => new Promise((r) => requestAnimationFrame(r));
      let sent = 0;
      while (sent < count) {
        for (let b = 0; b < 8 && sent < count; b++) {
          const n = Math.min(4096, count - sent);
          const batch = new Array(n);
          for (let k = 0; k < n; k++) batch[k] = frame(sent + k);
          ipc.emitPackedList([["can-frame-batch", batch]]);
          sent += n;
        }
        await raf();
      }
    },
    { count, startUs },
  );
  await page.waitForFunction(
    (n) =>
      (
        window as unknown as { __quorvaneTest: { views: () => { counts: { storedFrames: number } } } }
      ).__quorvaneTest.views().counts.storedFrames >= n,
    count,
  );
}

/** Delivers one event to the page as the shell does. */
export async function emit(page: Page, name: string, payload: unknown): Promise<void> {
  await page.evaluate(
    ([n, p]) =>
      (
        window as unknown as { __quorvaneIpc: { emitPackedList(events: [string, unknown][]): void } }
      ).__quorvaneIpc.emitPackedList([[n, p]]),
    [name, payload] as const,
  );
}

export function artifactsFolder(): string {
  mkdirSync(artifactsDir, { recursive: true });
  return artifactsDir;
}

/** Frame or message table: the bounding box of its scroll area, in page pixels. */
export async function scrollBox(page: Page, table: "frames" | "messages") {
  const box = await page.locator(`[data-table=${table}] [data-role=scroll]`).boundingBox();
  if (!box) throw new Error(`no scroll area in the ${table} table`);
  return box;
}

/**
 * Waits until `predicate(views, arg)` holds, reading the window every 50 ms
 * (in the test process: the page's policy forbids evaluating strings).
 */
export async function waitForViews<A>(
  page: Page,
  predicate: (v: import("../src/app/automation").AppViews, arg: A) => boolean,
  arg?: A,
  timeout = HANG_MS,
): Promise<void> {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await views(page);
    if (predicate(v, arg as A)) return;
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${predicate.toString()}; last views: ${JSON.stringify(v).slice(0, 2000)}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

export interface ThemeReading {
  /** Relative luminance (0 black … 1 white) of the first opaque background behind `selector`. */
  surface: number;
  /** Visible texts under `selector` whose contrast with the background behind them is below 2:1. */
  unreadable: string[];
}

/**
 * Reads how the element `selector` is drawn: its surface's luminance and the
 * texts in it that are hard to read (light on light, dark on dark). Every
 * visible text's colour is compared with the first opaque background behind it.
 */
export async function readTheme(page: Page, selector = "body"): Promise<ThemeReading> {
  return page.evaluate((selector) => {
    // Any CSS colour (rgb, oklch, ...) through a 1×1 canvas to sRGB.
    const ctx = document.createElement("canvas").getContext("2d", { willReadFrequently: true })!;
    const luminance = (css: string) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = "rgba(0, 0, 0, 0)";
      ctx.fillStyle = css;
      ctx.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
      const [lr, lg, lb] = [r!, g!, b!].map((c) => {
        const v = c / 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      });
      return { l: 0.2126 * lr! + 0.7152 * lg! + 0.0722 * lb!, alpha: a! / 255 };
    };
    const behind = (el: HTMLElement) => {
      for (let a: HTMLElement | null = el; a; a = a.parentElement) {
        const c = luminance(getComputedStyle(a).backgroundColor);
        if (c.alpha > 0.5) return c;
      }
      return null;
    };
    const root = document.querySelector<HTMLElement>(selector);
    if (!root) throw new Error(`nothing matches ${selector}`);
    const unreadable: string[] = [];
    for (const el of [root, ...root.querySelectorAll<HTMLElement>("*")]) {
      const text = [...el.childNodes]
        .filter((n) => n.nodeType === Node.TEXT_NODE)
        .map((n) => n.textContent!.trim())
        .join("");
      if (!text || el.getClientRects().length === 0 || getComputedStyle(el).visibility === "hidden") continue;
      const fg = luminance(getComputedStyle(el).color);
      const bg = behind(el);
      if (!bg) continue;
      const ratio = (Math.max(fg.l, bg.l) + 0.05) / (Math.min(fg.l, bg.l) + 0.05);
      if (ratio < 2)
        unreadable.push(`${el.tagName.toLowerCase()}.${el.className}: "${text.slice(0, 30)}" (${ratio.toFixed(2)})`);
    }
    return { surface: behind(root)?.l ?? -1, unreadable };
  }, selector);
}
