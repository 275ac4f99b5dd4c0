// Candump reader throughput, side by side with python-can's CanutilsLogReader
// reading the same file in the same run.
//
//   cd ui && bench/logs/run.sh [lines]          (default 1,000,000)
//   bench/logs/run.sh write <path> [lines]      writes the log only
//   bench/logs/run.sh time columns|records <path>
//
// "time" is one fresh process timing the whole path a user waits for: reading
// the file from disk, decoding it and the reader, either through `loadLog`
// (the program's entry point, frames into the store's columns; the file read
// in pieces as the window reads it, one piece reused once the reader allows
// it) or as frame records (the whole file read and decoded as text); it prints
// "lines=<n> frames=<n> seconds=<s> user=<s> system=<s> faults=<n>" (CPU time
// and page faults of the timed part). bench/run puts python-can and can-utils
// beside it on the same file.
//
// run.sh bundles this file with Vite (as the program ships it) and runs it in
// Node; a TypeScript loader that rewrites imports into getters would measure
// the loader. Python runs under /usr/bin/python3 (Debian's python3-can).
// Figures are lines per second, the best of five runs for each reader:
//   - ours into columns: the frames go into a FrameColumns table, as the frame
//     store keeps them;
//   - ours as records: the frame-record list the reader returns by default;
//   - python-can: iterating CanutilsLogReader, which makes one Message per line.

import { execFileSync } from "node:child_process";
import { closeSync, fstatSync, mkdtempSync, openSync, readFileSync, readSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { FrameColumns, countLines, decodeLogText, loadLog, readCandumpLog, type FileStream } from "../../src/logs";

const lines = Number(process.argv[2] ?? 1_000_000);

/**
 * The file as the window reads it: pieces read into the reader's own memory,
 * one piece reused once the reader allows it.
 */
function fileStream(path: string): FileStream {
  const fd = openSync(path, "r");
  const size = fstatSync(fd).size;
  let piece: Uint8Array | undefined;
  let reuse = false;
  let open = true;
  const close = () => {
    if (open) closeSync(fd);
    open = false;
  };
  return {
    size,
    next: () => {
      if (!open) return Promise.resolve(null);
      if (!reuse || !piece) piece = new Uint8Array(4 << 20);
      const n = readSync(fd, piece, 0, piece.length, null);
      if (n <= 0) {
        close();
        return Promise.resolve(null);
      }
      return Promise.resolve(n === piece.length ? piece : piece.subarray(0, n));
    },
    close,
    reusePieces: () => {
      reuse = true;
    },
  };
}

/** One timed read of the file, from disk to what the reader returns. */
async function timeOnce(mode: string, path: string): Promise<void> {
  const faults0 = process.resourceUsage().minorPageFault;
  const cpu0 = process.cpuUsage();
  const t0 = performance.now();
  let frames: number;
  let text: string | undefined;
  if (mode === "columns") {
    const r = await loadLog(path, () => fileStream(path));
    if (r.kind !== "frames") throw new Error(`not a frame log: ${r.kind}`);
    frames = r.columns.length;
  } else {
    text = decodeLogText(readFileSync(path));
    frames = (await readCandumpLog(text)).frames.length;
  }
  const seconds = (performance.now() - t0) / 1000;
  const cpu = process.cpuUsage(cpu0);
  const faults = process.resourceUsage().minorPageFault - faults0;
  // Lines counted after the clock stopped, from a fresh read.
  const n = countLines(text ?? readFileSync(path)) - 1;
  console.log(
    `lines=${n} frames=${frames} seconds=${seconds.toFixed(6)} user=${(cpu.user / 1e6).toFixed(3)} system=${(cpu.system / 1e6).toFixed(3)} faults=${faults}`,
  );
}

/** A log that looks like a real capture: mostly 8-byte frames, some extended and FD. */
function generate(n: number): string {
  let seed = 0x2545f491;
  const rnd = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) / 4294967296;
  };
  const ids = ["7DF", "7E0", "7E8", "123", "3A5", "18DB33F1", "18DAF110", "0CF00400"];
  const out: string[] = [];
  let t = 1_700_000_000_000_000;
  for (let i = 0; i < n; i++) {
    t += 100 + Math.floor(rnd() * 900);
    const id = ids[Math.floor(rnd() * ids.length)];
    const fd = i % 50 === 0;
    const len = fd ? 16 : 8;
    let data = "";
    for (let k = 0; k < len; k++)
      data += Math.floor(rnd() * 256)
        .toString(16)
        .toUpperCase()
        .padStart(2, "0");
    const ts = `(${Math.floor(t / 1e6)}.${String(t % 1e6).padStart(6, "0")})`;
    out.push(`${ts} can0 ${id}#${fd ? "#1" : ""}${data}`);
  }
  return out.join("\n") + "\n";
}

function best(times: number[]): number {
  return Math.min(...times);
}

async function main(): Promise<void> {
  const dir = mkdtempSync(join(tmpdir(), "candump-bench-"));
  try {
    const path = join(dir, "bench.log");
    writeFileSync(path, generate(lines));
    const megabytes = readFileSync(path).length / 1e6;

    const RUNS = 5;
    const columnTimes: number[] = [];
    const recordTimes: number[] = [];
    const decodeTimes: number[] = [];
    let frames = 0;
    for (let run = 0; run < RUNS; run++) {
      const t0 = performance.now();
      const text = decodeLogText(readFileSync(path));
      const t1 = performance.now();
      const columns = new FrameColumns(lines, lines * 10);
      const r = await readCandumpLog(text, undefined, { into: columns });
      const t2 = performance.now();
      if (r.warnings !== 0 || columns.length !== lines) throw new Error(`unexpected result: ${r.warnings} warnings`);
      decodeTimes.push((t1 - t0) / 1000);
      columnTimes.push((t2 - t1) / 1000);
    }
    for (let run = 0; run < RUNS; run++) {
      const text = decodeLogText(readFileSync(path));
      const t1 = performance.now();
      const r = await readCandumpLog(text);
      const t2 = performance.now();
      frames = r.frames.length;
      recordTimes.push((t2 - t1) / 1000);
    }

    let python = "python-can: not run (";
    try {
      const script = [
        "import can, sys, time",
        "best = None",
        "for _ in range(5):",
        "    t = time.perf_counter()",
        "    n = sum(1 for _ in can.CanutilsLogReader(sys.argv[1]))",
        "    d = time.perf_counter() - t",
        "    best = d if best is None or d < best else best",
        "print(n, best)",
      ].join("\n");
      const [n, secs] = execFileSync("/usr/bin/python3", ["-c", script, path], { encoding: "utf8" }).trim().split(" ");
      python = `${"python-can CanutilsLogReader".padEnd(34)} ${Number(secs).toFixed(3)} s  ${fmt(lines / Number(secs)).padStart(11)} lines/s (${n} messages, file read included)`;
    } catch (e) {
      python += `${(e as Error).message.split("\n")[0]})`;
    }

    const line = (name: string, secs: number) =>
      console.log(`${name.padEnd(34)} ${secs.toFixed(3)} s  ${fmt(lines / secs).padStart(11)} lines/s`);
    console.log(`candump log: ${lines.toLocaleString("en")} lines, ${megabytes.toFixed(1)} MB, ${frames} frames`);
    line("read file + decode (ours)", best(decodeTimes));
    line("ours, into columns", best(columnTimes));
    line("ours, as frame records", best(recordTimes));
    console.log(python);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function fmt(n: number): string {
  return Math.round(n).toLocaleString("en");
}

if (process.argv[2] === "write") writeFileSync(process.argv[3], generate(Number(process.argv[4] ?? 1_000_000)));
else if (process.argv[2] === "time") await timeOnce(process.argv[3], process.argv[4]);
else await main();
