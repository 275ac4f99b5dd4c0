// One round trip for every frame format: random frames are written in the
// format (our CL1000 writer; a few lines of test writer for the formats we only
// read), then decoded from every encoding and line end a file may come in,
// detected and read back. Each format declares what it keeps; everything else
// must come back exactly, and every variant of a file must read the same.

import { describe, expect, it } from "vitest";
import { readCandumpLog } from "./candump";
import { readCl1000Log, writeCl1000Log } from "./cl1000";
import { readColumnarCanCsv } from "./columnar";
import { readCanCsv } from "./csv";
import { decodeLogText, detectLogFormat, type TextLogFormat } from "./detect";
import type { CanFrame, ParseResult } from "./textLog";
import { seededRandom } from "../testing";
import { ASC2LOG, ENCODINGS, FIXTURES, ICONV, LOG2ASC, SED, crlf, encodeWithIconv, run } from "../testing/logFiles";
import { readVorlixLog } from "./vorlix";
import { readFileSync } from "node:fs";
import { join } from "node:path";

interface Keeps {
  /** "us": exact; "ms": whole milliseconds after the first frame; "synthetic": n × 1 ms. */
  time: "us" | "ms" | "synthetic";
  /** The CAN FD keys survive. */
  fd: boolean;
  /** "flag": the extended flag survives; "id": it is derived from id > 0x7FF. */
  extended: "flag" | "id";
}

interface FrameFormat {
  name: string;
  format: TextLogFormat;
  write: (frames: CanFrame[]) => string;
  read: (text: string) => Promise<ParseResult>;
  keeps: Keeps;
  /** Largest data length the format holds; FD frames only where `keeps.fd`. */
  maxData: number;
}

const hex2 = (b: number) => b.toString(16).padStart(2, "0");
const bytesHex = (f: CanFrame, sep = "") => f.data.map(hex2).join(sep).toUpperCase();
const seconds = (us: number) => `${Math.floor(us / 1e6)}.${String(us % 1e6).padStart(6, "0")}`;

const FORMATS: FrameFormat[] = [
  {
    name: "CL1000",
    format: "cl1000",
    write: (frames) => writeCl1000Log(frames),
    read: readCl1000Log,
    keeps: { time: "ms", fd: false, extended: "flag" },
    maxData: 64,
  },
  {
    name: "candump -L",
    format: "candump",
    write: (frames) =>
      frames
        .map((f) => {
          const id = f.extended ? f.id.toString(16).padStart(8, "0") : f.id.toString(16).padStart(3, "0");
          const fd = f.is_fd ? `#${(f.bitrate_switch ? 1 : 0) | (f.error_state_indicator ? 2 : 0)}` : "";
          return `(${seconds(f.timestamp_us)}) can0 ${id.toUpperCase()}#${fd}${bytesHex(f)}`;
        })
        .join("\n") + "\n",
    read: readCandumpLog,
    keeps: { time: "us", fd: true, extended: "flag" },
    maxData: 64,
  },
  {
    name: "minimal candump CSV",
    format: "can-csv",
    write: (frames) => ["id,data", ...frames.map((f) => `0x${f.id.toString(16)},${bytesHex(f, " ")}`)].join("\n"),
    read: readCanCsv,
    keeps: { time: "synthetic", fd: false, extended: "id" },
    maxData: 64,
  },
  {
    name: "semicolon CAN CSV",
    format: "can-csv",
    write: (frames) =>
      [
        "CAN ID;Ext;RTR;DLC;Msg;ASCII;Time",
        ...frames.map(
          (f) =>
            `${f.id.toString(16)};${f.extended ? 1 : 0};0;${f.data.length};${bytesHex(f, " ")};${".".repeat(f.data.length)};${seconds(f.timestamp_us)}`,
        ),
      ].join("\n"),
    read: readCanCsv,
    keeps: { time: "synthetic", fd: false, extended: "flag" },
    maxData: 8,
  },
  {
    name: "columnar CAN CSV",
    format: "columnar-csv",
    write: (frames) =>
      [
        "Timestamp,ID,Extended,DLC,D0,D1,D2,D3,D4,D5,D6,D7",
        // Every row has all columns; cells past the data are empty.
        ...frames.map((f) =>
          [
            seconds(f.timestamp_us),
            f.id.toString(16),
            f.extended,
            f.data.length,
            ...f.data.map(hex2),
            ...Array(8 - f.data.length).fill(""),
          ].join(","),
        ),
      ].join("\r\n"),
    read: readColumnarCanCsv,
    keeps: { time: "us", fd: false, extended: "flag" },
    maxData: 8,
  },
];

function randomFrames(seed: number, count: number, fmt: FrameFormat): CanFrame[] {
  const rnd = seededRandom(seed);
  const frames: CanFrame[] = [];
  let t = 1_700_000_000_000_000 + Math.floor(rnd() * 1e9);
  for (let i = 0; i < count; i++) {
    t += Math.floor(rnd() * 2_000_000);
    const extended = rnd() < 0.3;
    const id = extended ? Math.floor(rnd() * 0x20000000) : Math.floor(rnd() * 0x800);
    const fd = fmt.keeps.fd && rnd() < 0.2;
    const len = fd
      ? [0, 8, 12, 16, 20, 24, 32, 48, 64][Math.floor(rnd() * 9)]
      : Math.floor(rnd() * (Math.min(fmt.maxData, 8) + 1));
    const data = Array.from({ length: len }, () => Math.floor(rnd() * 256));
    const frame: CanFrame = fd
      ? {
          timestamp_us: t,
          id,
          extended,
          is_fd: true,
          bitrate_switch: rnd() < 0.5,
          error_state_indicator: rnd() < 0.5,
          dlc: len,
          data,
        }
      : { timestamp_us: t, id, extended, dlc: len, data };
    frames.push(frame);
  }
  return frames;
}

/** What the format gives back for `frames`, by what it declares it keeps. */
function expected(frames: CanFrame[], keeps: Keeps): CanFrame[] {
  const t0 = frames.length > 0 ? frames[0].timestamp_us : 0;
  return frames.map((f, i) => {
    const timestamp_us =
      keeps.time === "us"
        ? f.timestamp_us
        : keeps.time === "ms"
          ? Math.floor((f.timestamp_us - t0) / 1000) * 1000
          : i * 1000;
    const extended = keeps.extended === "flag" ? f.extended === true : f.id > 0x7ff;
    if (keeps.fd && f.is_fd) {
      return {
        timestamp_us,
        id: f.id,
        extended,
        is_fd: true,
        bitrate_switch: f.bitrate_switch,
        error_state_indicator: f.error_state_indicator,
        dlc: f.data.length,
        data: f.data,
      } as CanFrame;
    }
    return { timestamp_us, id: f.id, extended, dlc: f.data.length, data: f.data };
  });
}

const variants = (text: string) => {
  const out: Array<[string, Uint8Array]> = [];
  for (const [ends, t] of [
    ["LF", text.replace(/\r\n/g, "\n")],
    ["CRLF", crlf(text)],
  ] as const) {
    for (const enc of ENCODINGS) {
      if (enc.startsWith("utf-16") && !ICONV) continue;
      out.push([`${ends} ${enc}`, encodeWithIconv(t, enc)]);
    }
  }
  return out;
};

describe.each(FORMATS)("round trip: $name", (fmt) => {
  it("keeps what the format declares, from every encoding and line end", async () => {
    for (const seed of [1, 2, 3]) {
      const frames = randomFrames(seed * 7919, 120, fmt);
      const text = fmt.write(frames);
      const want = expected(frames, fmt.keeps);
      for (const [name, bytes] of variants(text)) {
        const decoded = decodeLogText(bytes);
        expect(detectLogFormat(decoded), name).toBe(fmt.format);
        const r = await fmt.read(decoded);
        expect([r.warnings, r.warningLines], name).toEqual([0, []]);
        expect(r.frames, name).toEqual(want);
      }
    }
  });
});

describe("CL1000 round trip losses", () => {
  it("are the sub-millisecond part, FD and K-Line flags and a DLC beyond the data", async () => {
    const frames: CanFrame[] = [
      { timestamp_us: 1_700_000_000_000_700, id: 0x7e8, extended: false, dlc: 3, data: [1, 2, 3] },
      {
        timestamp_us: 1_700_000_000_001_999,
        id: 0x123,
        extended: false,
        is_fd: true,
        bitrate_switch: true,
        error_state_indicator: true,
        dlc: 2,
        data: [0xaa, 0xbb],
      },
      {
        timestamp_us: 1_700_000_000_002_500,
        id: 0,
        extended: false,
        is_kline: true,
        dlc: 4,
        data: [0x81, 0x10, 0xf1, 0x81],
      },
      { timestamp_us: 1_700_000_000_003_000, id: 0x7df, extended: false, dlc: 8, data: [2, 1, 0] },
    ];
    const r = await readCl1000Log(writeCl1000Log(frames));
    expect(r.warnings).toBe(0);
    expect(r.frames).toEqual([
      { timestamp_us: 0, id: 0x7e8, extended: false, dlc: 3, data: [1, 2, 3] },
      { timestamp_us: 1000, id: 0x123, extended: false, dlc: 2, data: [0xaa, 0xbb] },
      { timestamp_us: 1000, id: 0, extended: false, dlc: 4, data: [0x81, 0x10, 0xf1, 0x81] },
      { timestamp_us: 2000, id: 0x7df, extended: false, dlc: 3, data: [2, 1, 0] },
    ]);
  });
});

describe("every variant of a Vorlix log reads the same", () => {
  it("from every encoding and line end", () => {
    const text = readFileSync(join(FIXTURES, "session.vorlix.log"), "utf8");
    const want = readVorlixLog(text);
    for (const [name, bytes] of variants(text)) {
      const decoded = decodeLogText(bytes);
      expect(detectLogFormat(decoded), name).toBe("vorlix");
      expect(readVorlixLog(decoded), name).toEqual(want);
    }
  });
});

describe.skipIf(!LOG2ASC || !ASC2LOG || !SED)("candump -L through can-utils", () => {
  it("log2asc, asc2log and sed give back the frames our reader read", async () => {
    const fmt = FORMATS[1];
    const frames = randomFrames(99, 200, fmt);
    const text = fmt.write(frames);
    const asc = run(LOG2ASC!, ["can0"], text);
    const back = run(SED!, ["s/ [RT]$//"], run(ASC2LOG!, [], asc)).toString("utf8");
    const ours = await readCandumpLog(text);
    const theirs = await readCandumpLog(back);
    expect(theirs.warnings).toBe(0);
    const rel = (fs: CanFrame[]) => fs.map((f) => ({ ...f, timestamp_us: f.timestamp_us - fs[0].timestamp_us }));
    expect(rel(theirs.frames)).toEqual(rel(ours.frames));
  });
});
