import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { readFileSync } from "node:fs";
import type { Plugin } from "vite";

const version: string = JSON.parse(readFileSync(new URL("./package.json", import.meta.url), "utf8")).version;
// The crash-report endpoint of the native side, handed over by the build.
const crashEndpoint = (process.env.QUORVANE_CRASH_ENDPOINT ?? "").trim();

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
  plugins: [react(), tailwindcss(), crashEndpointPolicy()],
  define: {
    __QUORVANE_VERSION__: JSON.stringify(version),
    __QUORVANE_CRASH_ENDPOINT__: JSON.stringify(crashEndpoint),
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
    // Several suites replay tens of thousands of frames or run tshark; on a
    // two-core machine under a parallel build they need more than the default.
    testTimeout: 60_000,
    reporters: ["default", "json"],
    outputFile: { json: "test-results/vitest.json" },
  },
});
