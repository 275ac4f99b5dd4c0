// The interface's floors: a module imports only modules on the floors below
// it, and only through their face (`index.ts`). Test code (`*.test.ts(x)`,
// `testing/`, `test*.ts` helpers) may reach anywhere.
import { readdirSync, readFileSync } from "node:fs";
import { join, normalize, posix } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = fileURLToPath(new URL(".", import.meta.url));

/** Each module and the modules it may import. The roof (`app`, `main.tsx`) may import every module. */
const FLOORS: Record<string, readonly string[]> = {
  i18n: [],
  host: [],
  engine: ["i18n"],
  logs: ["engine", "i18n"],
  connection: ["host", "i18n"],
  settings: ["host", "i18n"],
  update: ["host", "i18n"],
  capture: ["connection", "logs", "engine", "host", "i18n"],
  exports: ["logs", "engine", "host", "i18n"],
  views: ["capture", "connection", "settings", "update", "logs", "engine", "host", "i18n"],
};
const ROOF = new Set(["app", "main.tsx"]);

const SPECIFIER = /(?:^|[\s;])(?:import|export)\s[^;]*?from\s*["']([^"']+)["']|\bimport\(\s*["']([^"']+)["']\s*\)/g;

function isTestFile(path: string): boolean {
  return /\.test\.tsx?$/.test(path) || path.startsWith("testing/") || /(^|\/)test[A-Z]\w*\.tsx?$/.test(path);
}

/** What the file at `path` (relative to src/, "/" separated) must not import. */
function importViolations(path: string, source: string): string[] {
  if (isTestFile(path)) return [];
  const module = path.split("/")[0];
  if (ROOF.has(module)) return [];
  const allowed = FLOORS[module];
  if (allowed === undefined) return [`${module} has no floor`];
  const found: string[] = [];
  for (const m of source.matchAll(SPECIFIER)) {
    const spec = m[1] ?? m[2];
    if (!spec.startsWith(".")) continue;
    const target = posix.normalize(posix.join(posix.dirname(path), spec));
    const [targetModule, ...rest] = target.split("/");
    if (targetModule === module) continue;
    if (targetModule.startsWith("..")) {
      found.push(`imports outside the interface: ${spec}`);
    } else if (!allowed.includes(targetModule)) {
      found.push(`imports a higher or side module: ${spec}`);
    } else if (rest.length > 0 && !(rest.length === 1 && /^index(\.tsx?)?$/.test(rest[0]))) {
      found.push(`reaches past ${targetModule}'s index: ${spec}`);
    }
  }
  return found;
}

function sourceFiles(dir: string, prefix = ""): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const rel = prefix === "" ? e.name : `${prefix}/${e.name}`;
    if (e.isDirectory()) return sourceFiles(join(dir, e.name), rel);
    return /\.tsx?$/.test(e.name) && !e.name.endsWith(".d.ts") ? [rel] : [];
  });
}

describe("import floors", () => {
  it.each([
    ["capture/captureCore.ts", 'import { FrameStore } from "./frameStore";\nimport { listenEvent } from "../host";', 0],
    ["engine/hints/uds.ts", 'import { formatBytes } from "../../i18n";', 0],
    ["engine/hints/uds.ts", 'import { readTextFile } from "../../host";', 1],
    ["engine/index.ts", 'export { CaptureCore } from "../capture";', 1],
    ["logs/load.ts", 'import type { TransportMessage } from "../engine/transport/types";', 1],
    ["logs/load.ts", 'import { decode } from "../engine/index";', 0],
    ["views/frameTable/frameTable.tsx", 'const m = await import("../../app/app");', 1],
    ["host/ipc.ts", 'import { x } from "../../bench/core/main";', 1],
    ["views/index.ts", 'import { useState } from "react";\nimport { t } from "../i18n";', 0],
    ["app/app.tsx", 'import { capture } from "../capture/captureCore";', 0],
    ["engine/filters.test.ts", 'import { hex } from "../testing";\nimport { CaptureCore } from "../capture";', 0],
  ])("%s: %s", (path, source, count) => {
    expect(importViolations(path, source)).toHaveLength(count);
  });

  it("holds for every interface source file", () => {
    const files = sourceFiles(SRC);
    expect(files).toContain("engine/index.ts");
    const found = files.flatMap((f) =>
      importViolations(f, readFileSync(normalize(join(SRC, f)), "utf8")).map((v) => `${f}: ${v}`),
    );
    expect(found).toEqual([]);
  });
});
