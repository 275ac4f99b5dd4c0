import { describe, expect, it } from "vitest";
import { readCl1000Log } from "./cl1000";
import { decodeLogText } from "./detect";
import { LOG_HEAD_BYTES } from "./detect";
import {
  LogRefusedError,
  MAX_LOG_BYTES,
  bytesStream,
  isPcapngFileName,
  loadLog,
  type FileStream,
  type LoadedLog,
} from "./load";
import { computeFrameStats } from "./stats";
import { ENCODINGS, ICONV, encodeWithIconv, fixtureBytes } from "../testing/logFiles";
import { seededRandom } from "../testing";

const text = (s: string) => new TextEncoder().encode(s);

const CANDUMP = "(1700000000.000000) can0 7E0#0322F190\n(1700000000.250000) can0 18DAF110#1122\n";
const COLUMNAR = "Time,ID,DLC,D0,D1\n1700000000.0,7E8,2,01,02\n1700000000.5,7E8,2,03,04\n";
const MINIMAL_CSV = "id,data\n7DF,02 01 0C\n7E8,06 41 0C\n";
const SEMICOLON_CSV = "CAN ID;Ext;RTR;DLC;Msg;ASCII;Time\n7E8;0;0;3;06 41 0C;.A.;12:00:01\n";

describe("the reader a file goes to", () => {
  it.each([
    ["trace.pcapng", true],
    ["TRACE.PCAPNG", true],
    ["Drive.PcapNg", true],
    ["/home/u/logs.pcapng/trace.txt", false],
    ["trace.pcapng.txt", false],
    ["trace.pcap", false],
    ["pcapng", false],
  ])("%s → pcapng analysis: %s", async (name, pcapng) => {
    expect(isPcapngFileName(name)).toBe(pcapng);
    let asked = false;
    const read = () => {
      asked = true;
      return text(CANDUMP);
    };
    const loaded = await loadLog(name, read);
    expect(loaded.kind).toBe(pcapng ? "pcapng" : "frames");
    // A capture for the native analysis is not read here.
    expect(asked).toBe(!pcapng);
  });

  it.each([
    ["candump -L", "a.log", text(CANDUMP), "candump", 2],
    ["columnar CSV", "a.csv", text(COLUMNAR), "columnar-csv", 2],
    ["minimal CAN CSV", "a.csv", text(MINIMAL_CSV), "can-csv", 2],
    ["semicolon CAN CSV", "a.csv", text(SEMICOLON_CSV), "can-csv", 1],
    ["CL1000, whatever the name says", "a.CSV", fixtureBytes("example.cl1000.log"), "cl1000", 22],
    ["a legacy .pcap file, read as text", "old.pcap", fixtureBytes("example.cl1000.log"), "cl1000", 22],
    ["candump in a .TXT file", "A.TXT", text(CANDUMP), "candump", 2],
  ] as const)("%s (%s)", async (_, name, bytes, format, frames) => {
    const loaded = await loadLog(name, () => bytes);
    if (loaded.kind !== "frames") throw new Error(`read as ${loaded.kind}`);
    expect(loaded.format).toBe(format);
    expect(loaded.columns.length).toBe(frames);
    expect(loaded.metadata.type).toBe(format === "cl1000" ? "cl1000" : "candump");
    expect(loaded.metadata.stats?.uniqueIds).toBe(new Set(Array.from(loaded.columns.ids.subarray(0, frames))).size);
  });

  it("a Vorlix log gives its messages", async () => {
    const loaded = await loadLog("session.vorlix.log", () => fixtureBytes("session.vorlix.log"));
    if (loaded.kind !== "messages") throw new Error(`read as ${loaded.kind}`);
    expect(loaded.format).toBe("vorlix");
    expect(loaded.metadata.type).toBe("vorlix");
    expect(loaded.messages.length).toBeGreaterThan(0);
    expect(loaded.warnings).toBe(loaded.metadata.malformedLineCount ?? 0);
  });

  it.skipIf(!ICONV).each(ENCODINGS)("content is sniffed after decoding %s", async (encoding) => {
    const loaded = await loadLog("capture.log", () => encodeWithIconv(CANDUMP, encoding));
    expect(loaded).toMatchObject({ kind: "frames", format: "candump" });
  });
});

describe("metadata beside the frames", () => {
  it("a CL1000 log: header, duration, VIN and statistics as the record list gives them", async () => {
    const bytes = fixtureBytes("example.cl1000.log");
    const loaded = (await loadLog("example.log", () => bytes)) as Extract<LoadedLog, { kind: "frames" }>;
    const { frames } = await readCl1000Log(decodeLogText(bytes));
    expect(loaded.columns.length).toBe(frames.length);
    expect(loaded.metadata).toMatchObject({
      type: "cl1000",
      loggerId: "demo0001",
      vin: "WBADP5555E1234567",
      duration: "1.05 s",
    });
    expect(loaded.metadata.stats).toEqual(computeFrameStats(frames));
  });

  it.each([
    ["candump times give a duration", CANDUMP, "250 ms"],
    ["synthetic CSV times give none", MINIMAL_CSV, undefined],
  ])("%s", async (_, content, duration) => {
    const loaded = (await loadLog("a.log", () => text(content))) as Extract<LoadedLog, { kind: "frames" }>;
    expect(loaded.metadata.duration).toBe(duration);
  });

  it("malformed lines are counted and located", async () => {
    const loaded = await loadLog("a.log", () => text(CANDUMP + "(1700000000.5) can0 7E0#ZZ\n"));
    expect(loaded).toMatchObject({ kind: "frames", warnings: 1, warningLines: [3] });
  });
});

/** A file of `size` bytes made piece by piece as it is read; counts what was read. */
function generated(size: number, fill: (piece: Uint8Array, at: number) => void, pieceBytes = 1 << 20) {
  const seen = { bytes: 0, closed: false };
  let at = 0;
  const stream: FileStream = {
    size,
    next: async () => {
      if (at >= size || seen.closed) return null;
      const piece = new Uint8Array(Math.min(pieceBytes, size - at));
      fill(piece, at);
      at += piece.length;
      seen.bytes += piece.length;
      return piece;
    },
    close: () => {
      seen.closed = true;
    },
  };
  return { stream, seen };
}

async function refusal(name: string, read: () => Uint8Array | FileStream): Promise<LogRefusedError> {
  const err = await loadLog(name, read).then(
    () => undefined,
    (e: unknown) => e,
  );
  if (!(err instanceof LogRefusedError)) throw new Error(`${name} was not refused: ${String(err)}`);
  return err;
}

describe("files that are not logs", () => {
  const asc = fixtureBytes("capture.asc");
  const pythonCanCsv = text(
    "timestamp,arbitration_id,extended,remote,error,dlc,data\n1700000000.01,0x0CF00400,1,0,0,8,8H19ABkA8H0=\n",
  );
  const blf = new Uint8Array([0x4c, 0x4f, 0x47, 0x47, 0x90, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0x4c, 0x4f, 0x42, 0x4a]);
  const random = new Uint8Array(200_000);
  const rnd = seededRandom(7);
  for (let i = 0; i < random.length; i++) random[i] = Math.floor(rnd() * 256);

  it.each([
    ["text no reader claims", "notes.txt", text("hello\nworld\n")],
    ["an empty file", "empty.log", new Uint8Array(0)],
    ["a Vector ASC log", "capture.asc", asc],
    ["python-can's CSV", "python-can.csv", pythonCanCsv],
    ["a BLF log", "capture.blf", blf],
    ["random bytes", "random.log", random],
    ["zero bytes", "zeros.log", new Uint8Array(300_000)],
  ])("%s is refused, naming the file and the formats read", async (_name, name, bytes) => {
    const err = await refusal(name, () => bytes);
    expect(err.reason).toBe("no-frames");
    expect(err.message).toMatch(
      new RegExp(`^${name.replace(".", "\\.")}: no CAN frames found\\. Logs read: CL1000, candump -L`),
    );
  });

  it("says how many lines could not be read when a log held no frame", async () => {
    const err = await refusal("broken.log", () =>
      text("# Logger type: X\nTimestamp;Type;ID;Data\nnot a frame\n01T000000050;7;7e8;01\n"),
    );
    expect([err.reason, err.skipped]).toEqual(["no-frames", 2]);
    expect(err.message).toContain("broken.log: no CAN frames found (2 lines could not be read).");
    const candump = await refusal("errors.log", () => text("(0.1) can0 20000080#0000000000000000\n(0.2) can0 x\n"));
    expect(candump.skipped).toBe(2);
  });

  it("a capture without diagnostic messages is refused naming its packets by link type", () => {
    const err = new LogRefusedError("no-messages", "mixed.pcapng", 10, [
      { linkType: 1, packets: 1 },
      { linkType: 227, packets: 6 },
      { linkType: 4000, packets: 1 },
      { linkType: 105, packets: 0 },
    ]);
    expect(err.parts).toEqual([
      { linkType: "1 (Ethernet)", packets: 1 },
      { linkType: "227 (SocketCAN)", packets: 6 },
      { linkType: "4000", packets: 1 },
      { packets: 2 },
    ]);
    expect(err.message).toBe(
      "mixed.pcapng: no DoIP or HSFZ diagnostic messages found; the capture holds 1 packet of link type 1 (Ethernet), " +
        "6 packets of link type 227 (SocketCAN), 1 packet of link type 4000, 2 packets of undescribed interfaces. " +
        "Logs read: CL1000, candump -L, CAN CSV (minimal, semicolon, columnar), Vorlix and PCAPNG (DoIP, HSFZ).",
    );
    expect(new LogRefusedError("no-messages", "empty.pcapng", 0).message).toMatch(
      /^empty\.pcapng: no DoIP or HSFZ diagnostic messages found; the capture holds no packets\. Logs read:/,
    );
  });

  it("a mostly unreadable log opens with what it holds and counts the rest", async () => {
    const lines = ["(0.1) can0 7E8#01", ...Array.from({ length: 50 }, () => "garbage"), "(0.2) can0 7E8#02"];
    const loaded = await loadLog("mostly.log", () => text(lines.join("\n")));
    expect(loaded).toMatchObject({ kind: "frames", warnings: 50, warningLines: [2, 3, 4, 5, 6] });
  });
});

describe("bounds whatever the file", () => {
  it("refuses a file above the limit before reading any of it, saying the limit", async () => {
    const { stream, seen } = generated(MAX_LOG_BYTES + 1, () => {});
    const err = await refusal("huge.log", () => stream);
    expect([err.reason, seen.bytes, seen.closed]).toEqual(["too-large", 0, true]);
    expect(err.message).toBe("huge.log is too large to open (500 MB; the limit is 500 MB).");
  });

  it.each([
    ["zero bytes", (p: Uint8Array) => p.fill(0)],
    ["random bytes", (p: Uint8Array, at: number) => p.forEach((_, i) => (p[i] = ((at + i) * 2654435761) >>> 24))],
    ["one line with no end", (p: Uint8Array) => p.fill(0x41)],
  ])("reads no further than the start of 256 MB of %s", async (_name, fill) => {
    const { stream, seen } = generated(256 << 20, fill);
    const err = await refusal("junk.log", () => stream);
    expect(err.reason).toBe("no-frames");
    expect(seen.bytes).toBeLessThanOrEqual(LOG_HEAD_BYTES + (1 << 20));
    expect(seen.closed).toBe(true);
  });

  it("reads a candump log whose line after the first never ends, keeping one frame", async () => {
    const first = text("(0.1) can0 7E8#0102\n");
    const { stream, seen } = generated(32 << 20, (p, at) => {
      p.fill(0x41);
      if (at === 0) p.set(first);
    });
    const loaded = await loadLog("endless.log", () => stream);
    expect(loaded).toMatchObject({ kind: "frames", warnings: 1, warningLines: [2] });
    if (loaded.kind === "frames") expect(loaded.columns.length).toBe(1);
    expect(seen.bytes).toBe(32 << 20);
  });

  it("reads a log given in pieces as the log given whole", async () => {
    const lines = Array.from(
      { length: 30_000 },
      (_, i) =>
        `(${i}.000100) can0 ${(0x700 + (i % 16)).toString(16)}#${(i & 0xff).toString(16).padStart(2, "0")}01020304`,
    );
    const bytes = text(lines.join("\n") + "\nbad\n");
    const seen = (log: LoadedLog) => {
      if (log.kind !== "frames") throw new Error(`read as ${log.kind}`);
      const { columns, ...rest } = log;
      return { ...rest, rows: columns.appendFramesTo([]) };
    };
    const whole = seen(await loadLog("a.log", () => bytes));
    expect(whole.rows).toHaveLength(30_000);
    for (const size of [4093, 65_536])
      expect(seen(await loadLog("a.log", () => bytesStream(bytes, size)))).toEqual(whole);
    // A stream that reads every piece into the same memory once allowed: the
    // memory is overwritten before each read, so a reader that kept any of
    // an earlier piece would read other bytes.
    for (const size of [4093, 65_536]) {
      const stream = reusingStream(bytes, size);
      expect(seen(await loadLog("a.log", () => stream))).toEqual(whole);
      expect(stream.reused).toBe(true);
    }
  });
});

function reusingStream(bytes: Uint8Array, pieceBytes: number): FileStream & { reused: boolean } {
  let at = 0;
  const memory = new Uint8Array(pieceBytes);
  const stream = {
    size: bytes.length,
    reused: false,
    next: () => {
      if (at >= bytes.length) return Promise.resolve(null);
      const n = Math.min(pieceBytes, bytes.length - at);
      const piece = stream.reused ? memory.fill(0x0a) : new Uint8Array(pieceBytes);
      piece.set(bytes.subarray(at, at + n));
      at += n;
      return Promise.resolve(piece.subarray(0, n));
    },
    close: () => {
      at = bytes.length;
    },
    reusePieces: () => {
      stream.reused = true;
    },
  };
  return stream;
}
