// The browser tests (browser/*.test.ts): the built page in Debian's Chromium.
// Run apart from the unit tests, one file at a time (each starts a browser).
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["browser/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 300_000,
    hookTimeout: 120_000,
  },
});
