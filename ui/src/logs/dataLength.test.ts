// Every text reader: a frame line whose data is longer than its kind of
// frame carries (8 bytes classic, 64 CAN FD; 64 where the format does not say
// the kind) gives no frame and counts as malformed, and so does a line far
// longer than any frame line.

import { describe, expect, it } from "vitest";
import { readCandumpLog } from "./candump";
import { readCl1000Log } from "./cl1000";
import { readColumnarCanCsv } from "./columnar";
import { readCanCsv } from "./csv";
import { MAX_LINE_BYTES, type ParseResult } from "./textLog";

const hex = (n: number, sep = "") =>
  Array.from({ length: n }, (_, i) => (i & 0xff).toString(16).padStart(2, "0")).join(sep);

interface Reader {
  name: string;
  read: (text: string) => Promise<ParseResult>;
  /** The file around one frame line of `n` data bytes. */
  file: (n: number) => string;
  /** The most bytes a line of this format may carry. */
  max: number;
  /** The file around one line of the given text instead. */
  around: (line: string) => string;
}

const CL1000_HEAD = "# Logger type: X\nTimestamp;Type;ID;Data\n";
const READERS: Reader[] = [
  {
    name: "candump -L, classic",
    read: readCandumpLog,
    file: (n) => `(0.1) can0 7E8#${hex(n)}\n`,
    max: 8,
    around: (line) => `${line}\n`,
  },
  {
    name: "candump -L, CAN FD",
    read: readCandumpLog,
    file: (n) => `(0.1) can0 7E8##1${hex(n)}\n`,
    max: 64,
    around: (line) => `${line}\n`,
  },
  {
    name: "CL1000",
    read: readCl1000Log,
    file: (n) => `${CL1000_HEAD}01T000000050;0;7e8;${hex(n)}\n`,
    max: 64,
    around: (line) => `${CL1000_HEAD}${line}\n`,
  },
  {
    name: "minimal CAN CSV",
    read: readCanCsv,
    file: (n) => `id,data\n7E8,${hex(n, " ")}\n`,
    max: 64,
    around: (line) => `id,data\n${line}\n`,
  },
  {
    name: "columnar CAN CSV",
    read: readColumnarCanCsv,
    file: (n) => {
      // At least one data column: a header without one is no columnar CSV.
      const columns = Array.from({ length: Math.max(n, 1) }, (_, i) => `D${i}`).join(",");
      return `Time,ID,${columns}\n1.5,7E8,${hex(n, ",")}\n`;
    },
    max: 64,
    around: (line) => `Time,ID,D0\n${line}\n`,
  },
];

describe.each(READERS)("$name", (reader) => {
  it.each([0, 1, reader.max])("reads a frame of %i bytes", async (n) => {
    const r = await reader.read(reader.file(n));
    expect(r.warnings).toBe(0);
    expect(r.frames).toHaveLength(1);
    expect(r.frames[0].data).toHaveLength(n);
  });

  it.each([reader.max + 1, 300])("counts a line of %i bytes and makes no frame of it", async (n) => {
    const r = await reader.read(reader.file(n));
    expect(r.frames).toEqual([]);
    expect(r.warnings).toBe(1);
  });

  it("counts a line longer than any frame line", async () => {
    const r = await reader.read(reader.around("1".repeat(MAX_LINE_BYTES + 1)));
    expect(r.frames).toEqual([]);
    expect(r.warnings).toBe(1);
  });
});
