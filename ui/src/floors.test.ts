// The interface's floors: a module imports only modules on the floors below
// it, and only through their face (`index.ts`). Inside `engine` and `capture`
// the rooms (each subfolder, each file at the top) have floors of their own,
// and a room with a face is reached through it. Test code (`*.test.ts(x)`,
// `testing/`) may reach anywhere.
import { existsSync, readdirSync, readFileSync } from "node:fs";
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

/**
 * The rooms inside a module and the rooms each may import. A room is a
 * subfolder, or a file at the module's top named up to its first dot (so a
 * worker belongs to the room it serves). The module's face (`index`) may
 * import every room.
 */
const ROOMS: Record<string, Record<string, readonly string[]>> = {
  engine: {
    transport: [],
    files: [],
    bytes: ["transport"],
    plugins: ["bytes", "files", "transport"],
    j1939: ["bytes", "files", "transport"],
    hints: ["plugins", "j1939", "bytes", "transport"],
    qualityTest: ["transport"],
    smartCapture: ["transport"],
    filters: ["hints", "smartCapture", "bytes", "transport"],
    ecuCount: ["transport"],
  },
  capture: {
    texts: [],
    scheduler: [],
    frameStore: [],
    counters: [],
    chunkSupply: ["frameStore"],
    ecuCount: ["frameStore", "scheduler"],
    filterViews: ["frameStore", "scheduler"],
    search: ["filterViews", "frameStore", "scheduler"],
    redecode: ["frameStore", "scheduler"],
    intake: ["counters", "ecuCount", "filterViews", "search", "frameStore", "scheduler"],
    captureCore: [
      "intake",
      "counters",
      "redecode",
      "search",
      "filterViews",
      "ecuCount",
      "chunkSupply",
      "frameStore",
      "scheduler",
    ],
  },
};

/** The room of a path inside a module ("hints" for "hints/uds.ts", "chunkSupply" for "chunkSupply.worker.ts"). */
function roomOf(rest: readonly string[]): string {
  return rest.length > 1 ? rest[0] : rest[0].split(".")[0];
}

/** Whether a room of a module is a folder with a face. */
function hasFace(module: string, room: string): boolean {
  return existsSync(join(SRC, module, room, "index.ts"));
}

const SPECIFIER = /(?:^|[\s;])(?:import|export)\s[^;]*?from\s*["']([^"']+)["']|\bimport\(\s*["']([^"']+)["']\s*\)/g;

function isTestFile(path: string): boolean {
  return /\.test\.tsx?$/.test(path) || path.startsWith("testing/");
}

/** What a file inside a module with rooms must not import of its own module. */
function roomViolations(module: string, from: readonly string[], to: readonly string[], spec: string): string[] {
  const rooms = ROOMS[module];
  const room = roomOf(from);
  const target = to.length === 0 ? "index" : roomOf(to);
  if (target === room) return [];
  if (room === "index") return [];
  const allowed = rooms[room];
  if (allowed === undefined) return [`${module}/${room} has no floor`];
  if (!allowed.includes(target)) return [`imports a higher or side room: ${spec}`];
  if (to.length > 1 && hasFace(module, target) && !(to.length === 2 && /^index(\.tsx?)?$/.test(to[1])))
    return [`reaches past ${module}/${target}'s index: ${spec}`];
  return [];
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
    if (targetModule === module) {
      if (ROOMS[module] !== undefined) found.push(...roomViolations(module, path.split("/").slice(1), rest, spec));
      continue;
    }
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
    [
      "engine/plugins/decode.ts",
      'import { hexBytes } from "../bytes";\nimport type { Direction } from "../transport/types";',
      0,
    ],
    ["engine/plugins/decode.ts", 'import { computeHint } from "../hints";', 1],
    ["engine/bytes/hex.ts", 'import { pgnCatalogText } from "../j1939";', 1],
    ["engine/hints/computeHint.ts", 'import { pluginHint } from "../plugins/decode";', 1],
    ["engine/hints/uds.ts", 'import { formatNumber } from "../../i18n";\nimport { tables } from "./tables";', 0],
    ["engine/index.ts", 'export { computeHint } from "./hints";\nexport { FrameRows } from "./transport/types";', 0],
    [
      "engine/smartCapture.ts",
      'import { isRequestSid } from "./transport/types";\nimport { prepareFilter } from "./filters";',
      1,
    ],
    [
      "capture/intake/intake.ts",
      'import type { FrameStore } from "../frameStore";\nimport { Intake } from "./intake";',
      0,
    ],
    ["capture/intake/intake.ts", 'import { CaptureCore } from "../captureCore";', 1],
    ["capture/frameStore.ts", 'import { Intake } from "./intake";', 1],
    ["capture/captureCore.ts", 'import { Intake } from "./intake/intake";', 1],
    ["capture/chunkSupply.worker.ts", 'import type { ChunkRequest } from "./chunkSupply";', 0],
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
