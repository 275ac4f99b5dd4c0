// Service details of the UDS reading: the parts after the service name.

import { formatNumber } from "../../i18n";
import { hexNoPad, hexPad, HEX2, readUintBE, readUnsignedBE } from "../bytes";
import {
  udsCommControlNames,
  udsDtcReportTypeNames,
  udsDtcSettingNames,
  udsDynamicDefineNames,
  udsResetNames,
  udsRoutineControlNames,
  udsSessionNames,
} from "./tables";
import { didText } from "./text";
import type { Bytes } from "../bytes";

/** An unsigned big-endian value of any width, exact. */
function wide(bytes: Bytes, offset: number, count: number): number | bigint {
  return count <= 6 ? readUintBE(bytes, offset, count) : readUnsignedBE(bytes, offset, count);
}

/**
 * Appends the detail parts of UDS service `sid` to `parts`. `data` has at
 * least 2 bytes; `positive` is the positive-response reading.
 */
export function udsServiceDetails(sid: number, data: Bytes, positive: boolean, parts: string[]): void {
  const n = data.length;
  const s = data[1];
  const y = s & 0x7f;
  switch (sid) {
    case 0x10: {
      const name = udsSessionNames[y];
      if (name !== undefined) parts.push(name);
      if (positive && n >= 6) {
        parts.push(`P2=${readUintBE(data, 2, 2)}ms, P2*=${readUintBE(data, 4, 2) * 10}ms`);
      }
      return;
    }
    case 0x11: {
      const name = udsResetNames[y];
      if (name !== undefined) parts.push(name);
      return;
    }
    case 0x14:
      if (positive) parts.push("DTCs cleared");
      return;
    case 0x19: {
      const name = udsDtcReportTypeNames[y];
      if (name !== undefined) parts.push(name);
      // Bytes 2 and 3 are the status availability mask and the DTC format identifier.
      if (positive && y === 0x01 && n >= 6) parts.push(`${readUintBE(data, 4, 2)} DTCs`);
      return;
    }
    case 0x22:
    case 0x2e:
      // Requests naming several identifiers show the first only.
      if (n >= 3) parts.push(didText(readUintBE(data, 1, 2)));
      return;
    case 0x27: {
      const level = "0x" + HEX2[y];
      const odd = (y & 1) === 1;
      if (positive) {
        if (odd) {
          parts.push(`Seed (Level ${level})`);
          if (n > 2) parts.push(`${n - 2} byte seed`);
        } else {
          parts.push(`Key Accepted (Level ${level})`);
        }
      } else {
        parts.push(odd ? `Request Seed (Level ${level})` : `Send Key (Level ${level})`);
      }
      return;
    }
    case 0x28: {
      const name = udsCommControlNames[y];
      if (name !== undefined) parts.push(name);
      return;
    }
    case 0x2c: {
      const name = udsDynamicDefineNames[y];
      if (name !== undefined) parts.push(name);
      if (n >= 4) parts.push("DID " + hexPad(readUintBE(data, 2, 2), 4));
      if (y === 0x01 && n >= 6) {
        parts.push("Source: " + didText(readUintBE(data, 4, 2)));
        if (n >= 8) parts.push(`Pos: ${data[6]}, Len: ${data[7]}`);
      } else if (y === 0x02 && n >= 5) {
        const a = data[4] & 0x0f;
        const z = data[4] >> 4;
        if (n >= 5 + a + z) {
          parts.push(`Addr: 0x${hexNoPad(wide(data, 5, a))}, Size: ${formatNumber(wide(data, 5 + a, z))}`);
        }
      }
      return;
    }
    case 0x31: {
      const name = udsRoutineControlNames[y];
      if (name !== undefined) {
        parts.push(name);
        if (n >= 4) parts.push("RID: " + hexPad(readUintBE(data, 2, 2), 4));
      }
      return;
    }
    case 0x34:
    case 0x35: {
      if (positive) {
        // Width of the length field: high nibble of the length format identifier.
        const k = s >> 4;
        if (n >= 2 + k) parts.push(`Max block: ${wide(data, 2, k)} bytes`);
      } else if (n >= 4) {
        const a = data[2] & 0x0f;
        const z = data[2] >> 4;
        if (n >= 3 + a + z) {
          const size = wide(data, 3 + a, z);
          parts.push(`Addr: 0x${hexNoPad(wide(data, 3, a))}, Size: 0x${hexNoPad(size)} (${formatNumber(size)} bytes)`);
        }
        const compression = s >> 4;
        const encryption = s & 0x0f;
        if (compression !== 0) parts.push(`Compression: ${compression}`);
        if (encryption !== 0) parts.push(`Encryption: ${encryption}`);
      }
      return;
    }
    case 0x36:
      parts.push(`Block ${s}`);
      return;
    case 0x37:
      if (positive) parts.push("Transfer complete");
      return;
    case 0x3e:
      if (y === 0) {
        if (positive) parts.push("Keep-alive acknowledged");
        else parts.push(s & 0x80 ? "Without response" : "With response");
      }
      return;
    case 0x85: {
      const name = udsDtcSettingNames[y];
      if (name !== undefined) parts.push(name);
      return;
    }
    default:
      return;
  }
}
