import { describe, expect, it } from "vitest";
import {
  FrameOutput,
  LINES_PER_CHUNK,
  MalformedLines,
  countLines,
  firstLines,
  parseDecimalValue,
  parseHexValue,
  walkLinesChunked,
} from "./textLog";

describe("number readers", () => {
  it.each([
    ["7E8", 0x7e8],
    ["  0x7e8", 0x7e8],
    ["0X1f", 0x1f],
    ["18DB33F1", 0x18db33f1],
    ["12G4", 0x12],
    ["0G", 0],
    ["G0", Number.NaN],
    ["0x", Number.NaN],
    ["0xZ", Number.NaN],
    ["", Number.NaN],
    ["-7", Number.NaN],
  ])("hex value of %j is %d", (text, value) => {
    expect(parseHexValue(text)).toBe(value);
  });

  it.each([
    ["1700000000.25", 1700000000.25],
    [" -0.5s", -0.5],
    ["+.5", 0.5],
    ["1e3", 1000],
    ["2.", 2],
    ["n/a", Number.NaN],
    ["Infinity", Number.NaN],
    ["1e999", Number.NaN],
    ["", Number.NaN],
  ])("decimal value of %j is %d", (text, value) => {
    expect(parseDecimalValue(text)).toBe(value);
  });
});

describe("line helpers", () => {
  it("counts lines as a split at line feeds does", () => {
    for (const t of ["", "a", "a\n", "a\r\nb", "\n\n"]) expect(countLines(t)).toBe(t.split("\n").length);
  });

  it("takes the first lines at CR LF or LF without the line ends", () => {
    expect(firstLines("a\r\nb\nc\r\n", 10)).toEqual(["a", "b", "c", ""]);
    expect(firstLines("a\nb\nc", 2)).toEqual(["a", "b"]);
  });

  it("keeps the numbers of the first 5 malformed lines and counts all", () => {
    const bad = new MalformedLines();
    for (let i = 1; i <= 8; i++) bad.add(i * 10);
    expect(bad.count).toBe(8);
    expect(bad.lines).toEqual([10, 20, 30, 40, 50]);
  });
});

describe("walkLinesChunked", () => {
  it("visits every line with its range and index across chunk boundaries", async () => {
    const n = LINES_PER_CHUNK * 2 + 3;
    const text = Array.from({ length: n }, (_, i) => `L${i}`).join("\r\n");
    const seen: string[] = [];
    await walkLinesChunked(text, (s, e, i) => seen.push(`${i}:${text.slice(s, e)}`), undefined, new FrameOutput());
    expect(seen.length).toBe(n);
    expect(seen[0]).toBe("0:L0\r");
    expect(seen[LINES_PER_CHUNK]).toBe(`${LINES_PER_CHUNK}:L${LINES_PER_CHUNK}\r`);
    expect(seen[n - 1]).toBe(`${n - 1}:L${n - 1}`);
  });

  it("reports once a chunk, rising to 100, and lets timers and I/O callbacks run in between", async () => {
    const n = LINES_PER_CHUNK * 5 + 1;
    const text = "x\n".repeat(n - 1) + "x";
    const reports: number[] = [];
    let ticks = 0;
    let running = true;
    const tick = () => {
      ticks++;
      if (running) setImmediate(tick);
    };
    setImmediate(tick);
    await walkLinesChunked(
      text,
      () => {},
      (p) => reports.push(p),
      new FrameOutput(),
    );
    running = false;
    // ceil(50,001 / 10,000) = 6 reports; the fifth rounds 99.998 up.
    expect(reports).toEqual([20, 40, 60, 80, 100, 100]);
    // A callback queued elsewhere got to run between the chunks.
    expect(ticks).toBeGreaterThanOrEqual(5);
  });
});
