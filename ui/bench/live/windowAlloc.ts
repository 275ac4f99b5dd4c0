// What the whole live window allocates per stored frame: the built page in
// Debian's Chromium (the browser tests' harness and in-memory host), a live
// connection's status, then packed batches of empty classic frames with
// random 11-bit identifiers handed to the page's event channel as the shell's
// web-process extension hands them (room from `receiveRoom`, then
// `emitBinaryList`), one batch every 33 ms as the logger simulator sends them
// to the soak. After a warm-up, V8's sampling heap profiler (keeping objects
// collected since) counts what the page allocated, drawing included; the
// report lists bytes per stored frame by allocating function, and how often
// each component was drawn, and what the page kept per stored frame (after a
// full collection at the start and at the end of the sampling). Run from ui/ after a build:
//
//   bench/run-node.sh bench/live/windowAlloc.ts [seconds] [frames per batch]
//
// The page is the build's copy (QUORVANE_UI_DIST, else build/ui-dist); an
// unminified build (`npx vite build --minify false --outDir DIR`) names the
// functions.

import { emit, openPage, servePage, unavailable } from "../../browser/harness";

const SECONDS = Number(process.argv[2] ?? 20);
const PER_BATCH = Number(process.argv[3] ?? 660);
const WARM_UP_MS = 10_000;

/** A node of the sampling heap profile. */
interface SampleNode {
  callFrame: { functionName: string; url: string; lineNumber: number };
  selfSize: number;
  children: SampleNode[];
}

/**
 * Counts the components React draws, through the hook its developer tools
 * use: a component was drawn in a commit when its properties or its state
 * are new; subtrees React left as they were are not walked.
 */
function countDrawings(): void {
  const counts: Record<string, number> = {};
  let commits = 0;
  const w = window as unknown as Record<string, unknown>;
  w.__drawings = {
    counts,
    commits: () => commits,
    reset() {
      for (const k of Object.keys(counts)) delete counts[k];
      commits = 0;
    },
  };
  type Fiber = {
    child: Fiber | null;
    sibling: Fiber | null;
    alternate: Fiber | null;
    type: unknown;
    memoizedProps: unknown;
    memoizedState: unknown;
  };
  const nameOf = (t: unknown): string | null => {
    if (typeof t === "function") return (t as { displayName?: string }).displayName || t.name || null;
    if (t && typeof t === "object") {
      const o = t as { displayName?: string; render?: { name?: string }; type?: unknown };
      return o.displayName || o.render?.name || (o.type ? nameOf(o.type) : null);
    }
    return null;
  };
  const visit = (f: Fiber) => {
    for (let c = f.child; c; c = c.sibling) {
      const a = c.alternate;
      const drawn = !a || c.memoizedProps !== a.memoizedProps || c.memoizedState !== a.memoizedState;
      if (drawn && typeof c.type !== "string") {
        const n = nameOf(c.type);
        if (n) counts[n] = (counts[n] ?? 0) + 1;
      }
      if (a && c.child === a.child) continue;
      visit(c);
    }
  };
  w.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    renderers: new Map(),
    inject: () => 1,
    checkDCE: () => {},
    onScheduleFiberRoot: () => {},
    onCommitFiberUnmount: () => {},
    onPostCommitFiberRoot: () => {},
    onCommitFiberRoot: (_id: number, root: { current: Fiber }) => {
      commits++;
      visit(root.current);
    },
  };
}

async function main() {
  const why = unavailable();
  if (why) {
    console.log(`skipped: ${why}`);
    return;
  }
  const server = await servePage();
  const s = await openPage({ url: server.url });
  await s.context.addInitScript(countDrawings);
  await s.page.reload();
  await s.page.waitForFunction(() => {
    const t = (window as unknown as { __quorvaneTest?: { views?: () => unknown } }).__quorvaneTest;
    return !!t?.views?.();
  });
  await emit(s.page, "connection-status", {
    active: true,
    connected: true,
    host: "127.0.0.1",
    port: 2518,
    frames_received: 0,
    bytes_received: 0,
    connection_type: "tcp",
  });
  const stored = () =>
    s.page.evaluate(
      () =>
        (
          window as unknown as { __quorvaneTest: { views: () => { counts: { storedFrames: number } } } }
        ).__quorvaneTest.views().counts.storedFrames,
    );
  const feeding = s.page.evaluate(
    async ({ ms, n }) => {
      const ipc = (
        window as unknown as {
          __quorvaneIpc: {
            receiveRoom(size: number): ArrayBuffer | null;
            emitBinaryList(events: unknown[]): void;
          };
        }
      ).__quorvaneIpc;
      let t = 1e15;
      let seed = 1;
      const end = performance.now() + ms;
      while (performance.now() < end) {
        const size = n * 14;
        const room = ipc.receiveRoom(size) ?? new ArrayBuffer(size);
        const timestamps = new Float64Array(room, 0, n);
        const ids = new Uint32Array(room, 8 * n, n);
        new Uint8Array(room, 12 * n, 2 * n).fill(0);
        for (let i = 0; i < n; i++) {
          timestamps[i] = t;
          t += 50;
          seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
          ids[i] = seed & 0x7ff;
        }
        ipc.emitBinaryList([["can-frame-batch", room, n, size]]);
        await new Promise((r) => setTimeout(r, 33));
      }
    },
    { ms: WARM_UP_MS + SECONDS * 1000 + 2000, n: PER_BATCH },
  );
  await new Promise((r) => setTimeout(r, WARM_UP_MS));

  const cdp = await s.context.newCDPSession(s.page);
  await cdp.send("HeapProfiler.enable");
  // What the page keeps, after a full collection: its script heap and the
  // memory behind its ArrayBuffers (the store's columns).
  const retained = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const u = (await cdp.send("Runtime.getHeapUsage")) as unknown as { usedSize: number; backingStorageSize?: number };
    return { heap: u.usedSize, buffers: u.backingStorageSize ?? Number.NaN };
  };
  const kept0 = await retained();
  await s.page.evaluate(() => (window as unknown as { __drawings: { reset(): void } }).__drawings.reset());
  const before = await stored();
  await cdp.send("HeapProfiler.startSampling", {
    samplingInterval: 4096,
    includeObjectsCollectedByMajorGC: true,
    includeObjectsCollectedByMinorGC: true,
  });
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const { profile } = (await cdp.send("HeapProfiler.stopSampling")) as unknown as { profile: { head: SampleNode } };
  const frames = (await stored()) - before;
  const kept1 = await retained();
  const drawings = await s.page.evaluate(() => {
    const d = (window as unknown as { __drawings: { counts: Record<string, number>; commits(): number } }).__drawings;
    return { commits: d.commits(), counts: { ...d.counts } };
  });
  await feeding;

  const self = new Map<string, number>();
  const inclusive = new Map<string, number>();
  const walk = (node: SampleNode, stack: Set<string>): number => {
    const f = node.callFrame;
    const key = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + node.selfSize);
    const inner = new Set(stack).add(key);
    let total = node.selfSize;
    for (const c of node.children) total += walk(c, inner);
    if (!stack.has(key)) inclusive.set(key, (inclusive.get(key) ?? 0) + total);
    return total;
  };
  const total = walk(profile.head, new Set());
  const perFrame = (bytes: number) => (bytes / frames).toFixed(2).padStart(8);
  const top = (m: Map<string, number>, n: number) =>
    [...m]
      .sort((a, b) => b[1] - a[1])
      .slice(0, n)
      .map(([k, v]) => `${perFrame(v)}  ${k}`);
  console.log(
    [
      `${frames.toLocaleString("en")} frames stored in ${SECONDS} s, batches of ${PER_BATCH}`,
      `allocated: ${(total / frames).toFixed(1)} bytes per stored frame (${(total / SECONDS / 1024).toFixed(0)} KiB/s)`,
      `kept after a full collection: ${((kept1.heap - kept0.heap + kept1.buffers - kept0.buffers) / frames).toFixed(1)} ` +
        `bytes per stored frame (script heap ${((kept1.heap - kept0.heap) / frames).toFixed(1)}, ` +
        `array buffers ${((kept1.buffers - kept0.buffers) / frames).toFixed(1)})`,
      "",
      "bytes per frame, allocated in the function itself:",
      ...top(self, 25),
      "",
      "bytes per frame, with what the function called:",
      ...top(inclusive, 40),
      "",
      `drawings: ${drawings.commits} commits; components drawn`,
      ...Object.entries(drawings.counts)
        .sort((a, b) => b[1] - a[1])
        .slice(0, 30)
        .map(([k, v]) => `${String(v).padStart(8)}  ${k}`),
    ].join("\n"),
  );
  await s.close();
  await server.close();
}

main().catch((err: unknown) => {
  console.error(err);
  process.exit(1);
});
