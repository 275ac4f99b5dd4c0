import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { readFileSync } from "node:fs";
import type { Plugin } from "vite";
import { reportAssets } from "./reportAssets.ts";

const version: string = JSON.parse(readFileSync(new URL("./package.json", import.meta.url), "utf8")).version;
// The crash-report endpoint of the native side, handed over by the build.
const crashEndpoint = (process.env.QUORVANE_CRASH_ENDPOINT ?? "").trim();
// The update site's origin; the manifest is fetched by the native side, so
// the page's content policy stays as it is. Empty turns update checks off.
const updateOrigin = checkedUpdateOrigin((process.env.QUORVANE_UPDATE_ORIGIN ?? "").trim());
// The developer palette's pass-phrase digest; empty turns the palette off.
const paletteDigest = checkedDigest((process.env.QUORVANE_PALETTE_DIGEST ?? "").trim().toLowerCase());
const feedbackAddress = (process.env.QUORVANE_FEEDBACK_ADDRESS ?? "").trim();

function checkedUpdateOrigin(origin: string): string {
  if (origin === "") return "";
  let url: URL;
  try {
    url = new URL(origin);
  } catch {
    throw new Error(`invalid update origin \`${origin}\``);
  }
  if (url.protocol !== "https:" || url.origin !== origin.replace(/\/+$/, "")) {
    throw new Error(`the update origin must be https://host[:port], not \`${origin}\``);
  }
  return url.origin;
}

function checkedDigest(digest: string): string {
  if (digest !== "" && !/^[0-9a-f]{64}$/.test(digest))
    throw new Error("the palette digest must be 64 hexadecimal digits");
  return digest;
}

/** The endpoint's origin, which the page's content policy must let it reach; "" when none. */
function endpointOrigin(dsn: string): string {
  if (dsn === "") return "";
  try {
    return new URL(dsn).origin;
  } catch {
    throw new Error(`invalid crash-report endpoint \`${dsn}\``);
  }
}

function crashEndpointPolicy(): Plugin {
  const origin = endpointOrigin(crashEndpoint);
  return {
    name: "quorvane-crash-endpoint-policy",
    transformIndexHtml: (html) => (origin ? html.replace("connect-src 'self'", `connect-src 'self' ${origin}`) : html),
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), crashEndpointPolicy(), reportAssets()],
  define: {
    __QUORVANE_VERSION__: JSON.stringify(version),
    __QUORVANE_CRASH_ENDPOINT__: JSON.stringify(crashEndpoint),
    __QUORVANE_UPDATE_ORIGIN__: JSON.stringify(updateOrigin),
    __QUORVANE_PALETTE_DIGEST__: JSON.stringify(paletteDigest),
    __QUORVANE_FEEDBACK_ADDRESS__: JSON.stringify(feedbackAddress),
  },
  // Assets are served by the desktop program from its own scheme, rooted at "/".
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The program embeds every file; a source map would only add size.
    sourcemap: false,
    chunkSizeWarningLimit: 4096,
  },
  worker: { format: "es" },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    // A test waits for what it needs, never for a fixed time; these bounds
    // only end a hang. Several suites replay tens of thousands of frames or
    // run tshark, and on a machine busy with other work a test can take
    // twenty times as long as on a quiet one.
    testTimeout: 600_000,
    hookTimeout: 600_000,
    reporters: ["default", "json"],
    outputFile: { json: "test-results/vitest.json" },
  },
});
