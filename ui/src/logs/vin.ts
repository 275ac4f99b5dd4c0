// Vehicle identification numbers in diagnostic responses and frame logs.

import { IsoTpDecoder, type AddressingMode } from "../engine";
import { FrameColumns } from "./frameColumns";
import type { CanFrame } from "./textLog";

/** VIN characters: digits and capital letters except I, O and Q. */
function isVinChar(c: number): boolean {
  if (c >= 0x30 && c <= 0x39) return true;
  if (c < 0x41 || c > 0x5a) return false;
  return c !== 0x49 && c !== 0x4f && c !== 0x51;
}

function upper(c: number): number {
  return c >= 0x61 && c <= 0x7a ? c - 0x20 : c;
}

const VIN_RUN = /[0-9A-HJ-NPR-Z]{17}/;

/**
 * The VIN in a run of bytes. First choice: exactly 17 VIN characters (after
 * upper-casing) with no VIN character directly before or after them, so a
 * label such as "VIN: " cannot lend its N to the result. Otherwise the bytes
 * 0x20-0x7E are kept, upper-cased, stripped of everything but letters and
 * digits, and the first run of 17 VIN characters is taken ("wvw-zzz1kz
 * aw123456" still reads).
 */
export function extractVin(bytes: ArrayLike<number>): string | undefined {
  let runStart = -1;
  for (let i = 0; i <= bytes.length; i++) {
    const inRun = i < bytes.length && isVinChar(upper(bytes[i]));
    if (inRun) {
      if (runStart < 0) runStart = i;
      continue;
    }
    if (runStart >= 0 && i - runStart === 17) {
      let vin = "";
      for (let k = runStart; k < i; k++) vin += String.fromCharCode(upper(bytes[k]));
      return vin;
    }
    runStart = -1;
  }
  let text = "";
  for (let i = 0; i < bytes.length; i++) {
    const c = bytes[i];
    if (c >= 0x20 && c <= 0x7e) text += String.fromCharCode(c);
  }
  const m = VIN_RUN.exec(text.toUpperCase().replace(/[^A-Z0-9]/g, ""));
  return m ? m[0] : undefined;
}

/** Data identifiers that carry a VIN in a ReadDataByIdentifier response. */
const VIN_DIDS = new Set([0xf190, 0xf18e, 0xf110, 0xf113]);

/**
 * The VIN in a diagnostic response: UDS 0x62 with a VIN data identifier, or
 * OBD-II 0x49 0x02 (service 09, VIN). Anything else gives undefined.
 */
export function vinFromResponse(data: ArrayLike<number>): string | undefined {
  if (data.length < 3) return undefined;
  if (data[0] === 0x62 && data.length >= 4) {
    const did = data[1] * 256 + data[2];
    return VIN_DIDS.has(did) ? extractVin(Array.prototype.slice.call(data, 3) as number[]) : undefined;
  }
  if (data[0] === 0x49 && data[1] === 0x02 && data.length >= 4) {
    return extractVin(Array.prototype.slice.call(data, 3) as number[]);
  }
  return undefined;
}

const VIN_MODES: readonly AddressingMode[] = ["normal", "extended"];

/**
 * The first VIN in the ISO-TP messages of a frame log, trying normal and then
 * extended addressing, each with a fresh decoder.
 */
export function detectVin(frames: readonly CanFrame[] | FrameColumns): string | undefined {
  if (frames.length === 0) return undefined;
  if (frames instanceof FrameColumns) return scanColumnsForVin(frames);
  for (const mode of VIN_MODES) {
    const decoder = new IsoTpDecoder();
    decoder.setAddressingMode(mode);
    for (let i = 0; i < frames.length; i++) {
      const message = decoder.processFrame(frames[i], i);
      if (!message) continue;
      const vin = vinFromResponse(message.data);
      if (vin !== undefined) return vin;
    }
  }
  return undefined;
}

/** A reassembly the column scan follows: one that may carry a VIN. */
interface Reassembly {
  expectedLength: number;
  data: number[];
  nextSeqNum: number;
}

function mayStartVin(b: number): boolean {
  return b === 0x62 || b === 0x49;
}

/**
 * What running the ISO-TP decoder over every row finds, without handing it a
 * million rows. A message's bytes depend only on the frames of its own
 * identifier (and address byte), a VIN response starts with 0x62 or 0x49,
 * and a Single Frame (7 bytes at most) is too short to hold one. So only
 * First Frames whose message may start so are followed, with the decoder's
 * rules: a First Frame starts (or replaces) a reassembly, a Single Frame
 * leaves it alone, a Consecutive Frame out of sequence ends it, and the
 * message is the declared number of bytes once they are all there.
 *
 * Both addressings are followed in one pass over the rows; normal
 * addressing's first VIN wins, as it would were it tried first.
 */
function scanColumnsForVin(c: FrameColumns): string | undefined {
  const bytes = c.bytes;
  const normal = new Map<number, Reassembly>();
  const extended = new Map<number, Reassembly>();
  let extendedVin: string | undefined;
  let off = c.offsets.at(0);
  for (let i = 0; i < c.length; i++) {
    const end = c.offsets.at(i + 1);
    const len = end - off;
    const row = off;
    off = end;
    if (len === 0) continue;
    const b0 = bytes[row];
    const kind = b0 >> 4;
    if (kind === 1 || (kind === 2 && normal.size > 0)) {
      const vin = followRow(normal, c.ids[i], bytes, row, len, 0);
      if (vin !== undefined) return vin;
    }
    if (extendedVin === undefined && len > 1) {
      const kindExtended = bytes[row + 1] >> 4;
      if (kindExtended === 1 || (kindExtended === 2 && extended.size > 0))
        extendedVin = followRow(extended, c.ids[i] * 256 + b0, bytes, row, len, 1);
    }
  }
  return extendedVin;
}

/**
 * One First or Consecutive Frame of one addressing (its protocol control
 * byte at `pciIndex`) for the reassemblies under `key`; the VIN a completed
 * message carries, if any.
 */
function followRow(
  open: Map<number, Reassembly>,
  key: number,
  bytes: Uint8Array,
  off: number,
  len: number,
  pciIndex: number,
): string | undefined {
  const pci = bytes[off + pciIndex];
  if (pci >> 4 === 1) {
    const lengthIndex = pciIndex + 1;
    if (len <= lengthIndex) return undefined;
    const expectedLength = (pci & 0x0f) * 256 + bytes[off + lengthIndex];
    if (expectedLength === 0) return undefined;
    if (len === lengthIndex + 1 || mayStartVin(bytes[off + lengthIndex + 1])) {
      open.set(key, {
        expectedLength,
        data: Array.from(bytes.subarray(off + lengthIndex + 1, off + len)),
        nextSeqNum: 1,
      });
    } else {
      open.delete(key);
    }
    return undefined;
  }
  const r = open.get(key);
  if (r === undefined) return undefined;
  if ((pci & 0x0f) !== r.nextSeqNum % 16) {
    open.delete(key);
    return undefined;
  }
  const start = pciIndex + 1;
  let take = r.expectedLength - r.data.length;
  if (take > len - start) take = len - start;
  for (let k = 0; k < take; k++) r.data.push(bytes[off + start + k]);
  r.nextSeqNum++;
  if (r.data.length < r.expectedLength) return undefined;
  open.delete(key);
  return vinFromResponse(r.data.slice(0, r.expectedLength));
}
