// Wireshark's dissectors as a test oracle: frames are written as a classic
// pcap with link type LINKTYPE_CAN_SOCKETCAN (227) and read back with tshark.
// Node-only, so it stays out of the helpers' index; tests that use it skip
// themselves where tshark is not installed.

import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { CanFrame } from "../engine";

function findTshark(): string | undefined {
  for (const dir of (process.env.PATH ?? "").split(":").concat("/usr/bin")) {
    const candidate = join(dir, "tshark");
    if (dir && existsSync(candidate)) return candidate;
  }
  return undefined;
}

/** Path of tshark, or undefined where it is not installed. */
export const tshark = findTshark();

/** The frames as a classic pcap file with link type LINKTYPE_CAN_SOCKETCAN (227), stamped with their own times. */
export function socketCanPcap(frames: readonly CanFrame[]): Buffer {
  const header = Buffer.alloc(24);
  header.writeUInt32LE(0xa1b2c3d4, 0);
  header.writeUInt16LE(2, 4);
  header.writeUInt16LE(4, 6);
  header.writeUInt32LE(65535, 16);
  header.writeUInt32LE(227, 20);
  const parts = [header];
  for (const f of frames) {
    const record = Buffer.alloc(16 + 16);
    const body = record.subarray(16);
    // The SocketCAN pseudo-header carries the identifier in network byte order.
    body.writeUInt32BE(((f.extended ? 0x80000000 : 0) | f.id) >>> 0, 0);
    body.writeUInt8(f.data.length, 4);
    Buffer.from(f.data).copy(body, 8);
    record.writeUInt32LE(Math.floor(f.timestamp_us / 1e6), 0);
    record.writeUInt32LE(f.timestamp_us % 1e6, 4);
    record.writeUInt32LE(16, 8);
    record.writeUInt32LE(16, 12);
    parts.push(record);
  }
  return Buffer.concat(parts);
}

/**
 * Runs tshark on frames in a private folder of its own: `dissect` writes
 * them as a capture and returns, per packet tshark prints, the values of the
 * named fields. `dispose` removes the folder.
 */
export function tsharkSession(prefix: string): {
  dissect(frames: readonly CanFrame[], args: string[], fields: string[]): string[][];
  dispose(): void;
} {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  let files = 0;
  return {
    dissect(frames, args, fields) {
      const file = join(dir, `capture-${files++}.pcap`);
      writeFileSync(file, socketCanPcap(frames));
      const out = execFileSync(
        tshark!,
        ["-r", file, ...args, "-T", "fields", "-E", "separator=;", ...fields.flatMap((f) => ["-e", f])],
        { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"], maxBuffer: 64 * 1024 * 1024 },
      );
      return out
        .split("\n")
        .filter((line) => line.length > 0)
        .map((line) => line.split(";"));
    },
    dispose() {
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
