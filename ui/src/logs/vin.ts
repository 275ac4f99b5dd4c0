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
  const columns = frames instanceof FrameColumns ? frames : undefined;
  const list = frames as readonly CanFrame[];
  for (const mode of VIN_MODES) {
    const decoder = new IsoTpDecoder();
    decoder.setAddressingMode(mode);
    for (let i = 0; i < frames.length; i++) {
      const message = decoder.processFrame(columns ? columns.decoderFrameAt(i) : list[i], i);
      if (!message) continue;
      const vin = vinFromResponse(message.data);
      if (vin !== undefined) return vin;
    }
  }
  return undefined;
}
