// The browser tests (browser/*.test.ts): the built page in Debian's Chromium.
// Run apart from the unit tests, one file at a time (each starts a browser).
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["browser/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    // Only a hang reaches these: a test waits for the page's state, never for a fixed time.
    testTimeout: 600_000,
    hookTimeout: 600_000,
  },
});
