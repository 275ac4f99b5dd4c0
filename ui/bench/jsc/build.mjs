// Bundles one benchmark entry into a single ES module with every import
// inlined (the JavaScriptCore shell loads no packages):
//   node bench/jsc/build.mjs <entry.ts> <out-dir>
import { build } from "vite";

const [entry, outDir] = process.argv.slice(2);
await build({
  configFile: false,
  logLevel: "error",
  ssr: { noExternal: true, target: "webworker" },
  build: { ssr: entry, outDir, emptyOutDir: true, rollupOptions: { output: { format: "es" } } },
});
