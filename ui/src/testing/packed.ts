// The packed form of a frame batch, written as the native side writes it, so
// that tests and benchmarks can send the same frames both ways.

import type { CanFrame } from "../engine";
import { frameFlags } from "../logs";

/** Standard base64 with padding, by the platform's own encoder. */
export function encodeBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** The columns of `frames` in the packed layout, not yet encoded. */
export function packFrameColumns(frames: readonly CanFrame[]): Uint8Array {
  const count = frames.length;
  let dataBytes = 0;
  for (const f of frames) dataBytes += f.data.length;
  const bytes = new Uint8Array(14 * count + dataBytes);
  const view = new DataView(bytes.buffer);
  let at = 14 * count;
  frames.forEach((f, i) => {
    view.setFloat64(8 * i, f.timestamp_us, true);
    view.setUint32(8 * count + 4 * i, f.id >>> 0, true);
    bytes[12 * count + i] = frameFlags(f);
    bytes[13 * count + i] = f.data.length;
    for (let k = 0; k < f.data.length; k++) bytes[at++] = f.data[k];
  });
  return bytes;
}

/** A `can-frame-batch` payload in the packed form. */
export function packedPayload(frames: readonly CanFrame[]): { packed: "columns-v1"; count: number; data: string } {
  return { packed: "columns-v1", count: frames.length, data: encodeBase64(packFrameColumns(frames)) };
}
