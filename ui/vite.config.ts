import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [react(), tailwindcss()],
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
