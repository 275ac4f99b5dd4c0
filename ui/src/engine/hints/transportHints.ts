// Hints of transport-level messages: TP2.0 channel control, CCP, XCP and J1939.
// Unlike the service readings these carry detail lines.

import { appendJ1939Fields, getJ1939Catalog, pgnCatalogText } from "../j1939";
import {
  ccpCommandNames,
  ccpErrorNames,
  xcpCommandHeaderLength,
  xcpCommandName,
  xcpErrorNames,
} from "../transport/ccpxcp";
import {
  ABORT,
  BAM,
  CTS,
  EOM_ACK,
  J1939_REQUEST_PGN,
  J1939_TP_CM_PGN,
  J1939_TP_DT_PGN,
  parseJ1939Id,
  RTS,
} from "../transport/j1939";
import type { Direction, J1939Meta } from "../transport/types";
import { HEX2, hexBytes, hexNoPad, hexPad, pgnHex, readUintBE, readUintLE } from "../bytes";
import type { Bytes, Hint, HintContext, HintDetail } from "../bytes";

function detail(name: string, value: string, rawBytes?: string): HintDetail {
  return rawBytes === undefined ? { name, value } : { name, value, rawBytes };
}

// --- TP2.0 ------------------------------------------------------------------------

const tp20ApplicationTypes: Readonly<Record<number, string>> = {
  0x01: "SD Diagnostics",
  0x10: "Infotainment",
  0x20: "Application Protocol",
  0x21: "WFS/WIV",
};

const tp20RejectReasons: Readonly<Record<number, string>> = {
  0xd6: "Application type not supported",
  0xd7: "Application type temporarily not supported",
  0xd8: "No resources free",
};

function tp20ApplicationType(b: number): string {
  return tp20ApplicationTypes[b] ?? "0x" + HEX2[b];
}

function tp20RejectReason(b: number): string {
  return tp20RejectReasons[b] ?? "0x" + HEX2[b];
}

/** An 11-bit identifier from a low and a high byte (only the high byte's low 3 bits count). */
function tp20Id(low: number, high: number): number {
  return (high & 0x07) * 256 + low;
}

export type Tp20TimingParameter = "T1" | "T2" | "T3" | "T4";

const TP20_UNIT_TENTHS = [1, 10, 100, 1000];

/**
 * Text of a TP2.0 timing byte: the low 6 bits times a unit chosen by the top
 * two bits (0.1, 1, 10 or 100 ms); 0xFF is "No timeout" (T1, T2, T4) or
 * "Infinity" (T3), and T3 = 0 is "Immediate".
 */
export function tp20TimingText(b: number, which: Tp20TimingParameter): string {
  if (b === 0xff && which !== "T3") return "No timeout";
  if (which === "T3" && b === 0x00) return "Immediate";
  if (b === 0xff) return "Infinity";
  // Counted in tenths of a millisecond so that whole milliseconds stay whole.
  const tenths = (b & 0x3f) * TP20_UNIT_TENTHS[(b >> 6) & 0x03];
  if (tenths < 10) return `${tenths * 100} us`;
  if (tenths % 10 === 0) return `${tenths / 10} ms`;
  return `${(tenths / 10).toFixed(1)} ms`;
}

const TP20_SHORT: Hint = Object.freeze({ summary: "SAE TP2.0 | Transport Control" }) as Hint;

function tp20(parts: string[], details: HintDetail[]): Hint {
  const summary = "SAE TP2.0 | " + parts.join(" | ");
  return details.length > 0 ? { summary, details } : { summary };
}

/** The hint of a TP2.0 channel or connection control frame; undefined for any other message. */
export function tp20ControlHint(data: Bytes, context: HintContext): Hint | undefined {
  const meta = context.tp20Meta;
  if (context.transportProtocol !== "tp20" || context.messageKind !== "transport" || !meta || data.length === 0) {
    return undefined;
  }
  const n = data.length;
  switch (meta.kind) {
    case "channel_setup": {
      if (n < 7) return { ...TP20_SHORT };
      const rx = tp20Id(data[4], data[5]);
      const app = tp20ApplicationType(data[6]);
      return tp20(
        ["Channel Setup", "Active RX 0x" + hexNoPad(rx), "App: " + app],
        [
          detail("Destination", "0x" + HEX2[data[0]], HEX2[data[0]]),
          detail("Requested Active RX ID", "0x" + hexPad(rx, 3), hexBytes(data, 4, 6)),
          detail("Application Type", app, HEX2[data[6]]),
        ],
      );
    }
    case "channel_ack": {
      if (n < 7) return { ...TP20_SHORT };
      const tx = tp20Id(data[2], data[3]);
      const rx = tp20Id(data[4], data[5]);
      return tp20(
        ["Channel Ack", "Active TX 0x" + hexNoPad(tx), "Passive RX 0x" + hexNoPad(rx)],
        [
          detail("Destination", "0x" + HEX2[data[0]], HEX2[data[0]]),
          detail("Established Active TX ID", "0x" + hexPad(tx, 3), hexBytes(data, 2, 4)),
          detail("Established Passive RX ID", "0x" + hexPad(rx, 3), hexBytes(data, 4, 6)),
          detail("Application Type", tp20ApplicationType(data[6]), HEX2[data[6]]),
        ],
      );
    }
    case "channel_reject": {
      const reason = tp20RejectReason(n > 1 ? data[1] : 0);
      const details = [detail("Destination", "0x" + HEX2[data[0]], HEX2[data[0]])];
      if (n > 1) details.push(detail("Reason", reason, HEX2[data[1]]));
      return tp20(["Channel Reject", reason], details);
    }
    case "connection_setup":
    case "connection_ack": {
      if (n < 6) return { ...TP20_SHORT };
      const t1 = tp20TimingText(data[2], "T1");
      const t3 = tp20TimingText(data[4], "T3");
      const bs = String(data[1] & 0x0f);
      return tp20(
        [meta.kind === "connection_setup" ? "Connection Setup" : "Connection Ack", "BS=" + bs, "T1=" + t1, "T3=" + t3],
        [
          detail("Block Size", bs, HEX2[data[1]]),
          detail("T1", t1, HEX2[data[2]]),
          detail("T2", tp20TimingText(data[3], "T2"), HEX2[data[3]]),
          detail("T3", t3, HEX2[data[4]]),
          detail("T4", tp20TimingText(data[5], "T4"), HEX2[data[5]]),
        ],
      );
    }
    case "connection_test":
      return { summary: "SAE TP2.0 | Connection Test" };
    case "break":
      return { summary: "SAE TP2.0 | Break" };
    case "disconnect":
      return { summary: "SAE TP2.0 | Disconnect" };
    default:
      return { ...TP20_SHORT };
  }
}

// --- CCP ------------------------------------------------------------------------------

function modeName(b: number, names: readonly string[]): string {
  return b < names.length ? names[b] : "0x" + HEX2[b];
}

const CCP_START_STOP_MODES = ["Stop", "Start", "Prepare"];

function ccpResource(b: number): string {
  return b === 0x01 ? "CAL" : b === 0x02 ? "DAQ" : b === 0x40 ? "PGM" : "0x" + HEX2[b];
}

/** "0x" and the 32-bit big-endian address at `offset`, 8 digits. */
function address32(data: Bytes, offset: number): string {
  return "0x" + hexPad(readUintBE(data, offset, 4), 8);
}

/** The hint of a CCP message; undefined below 3 bytes and for unnamed commands. */
export function ccpHint(data: Bytes, direction: Direction): Hint | undefined {
  const n = data.length;
  if (n < 3) return undefined;
  if (direction === "request") {
    const code = data[0];
    const name = ccpCommandNames[code];
    if (name === undefined) return undefined;
    const details: HintDetail[] = [detail("Command", name, HEX2[code]), detail("CTR", String(data[1]), HEX2[data[1]])];
    switch (code) {
      case 0x01:
      case 0x05:
        if (n >= 4)
          details.push(detail("Station Address", "0x" + hexNoPad(readUintLE(data, 2, 2)), hexBytes(data, 2, 4)));
        break;
      case 0x07:
        if (n >= 6)
          details.push(detail("Station Address", "0x" + hexNoPad(readUintLE(data, 4, 2)), hexBytes(data, 4, 6)));
        break;
      case 0x02:
        if (n >= 8) {
          details.push(
            detail("MTA Number", String(data[2]), HEX2[data[2]]),
            detail("Address Extension", "0x" + hexNoPad(data[3]), HEX2[data[3]]),
            detail("Address", address32(data, 4), hexBytes(data, 4, 8)),
          );
        }
        break;
      case 0x03:
        if (n >= 8) {
          const size = data[2];
          const bytes = hexBytes(data, 3, 3 + size);
          details.push(detail("Size", `${size} bytes`, HEX2[size]), detail("Data", bytes, bytes));
        }
        break;
      case 0x04:
        details.push(detail("Size", `${data[2]} bytes`, HEX2[data[2]]));
        break;
      case 0x06:
        if (n >= 8) {
          details.push(
            detail("Mode", modeName(data[2], CCP_START_STOP_MODES), HEX2[data[2]]),
            detail("DAQ List", String(data[3]), HEX2[data[3]]),
            detail("Last ODT", String(data[4]), HEX2[data[4]]),
            detail("Event Channel", String(data[5]), HEX2[data[5]]),
            detail("Prescaler", String(readUintBE(data, 6, 2)), hexBytes(data, 6, 8)),
          );
        }
        break;
      case 0x0f:
        if (n >= 8) {
          details.push(
            detail("Size", `${data[2]} bytes`, HEX2[data[2]]),
            detail("Address Extension", "0x" + hexNoPad(data[3]), HEX2[data[3]]),
            detail("Address", address32(data, 4), hexBytes(data, 4, 8)),
          );
        }
        break;
      case 0x12:
        details.push(detail("Resource", ccpResource(data[2]), HEX2[data[2]]));
        break;
      case 0x14:
        if (n >= 8) {
          details.push(
            detail("DAQ List", String(data[2]), HEX2[data[2]]),
            detail("CAN ID (DTO)", "0x" + hexNoPad(readUintBE(data, 4, 4)), hexBytes(data, 4, 8)),
          );
        }
        break;
      case 0x1b:
        if (n >= 4) details.push(detail("Requested Version", `${data[2]}.${data[3]}`, hexBytes(data, 2, 4)));
        break;
    }
    return { summary: "CCP | " + name, details };
  }
  // Every other CCP message is read as a command return message.
  const code = data[1];
  const error = ccpErrorNames[code] ?? "Error 0x" + hexNoPad(code);
  const details: HintDetail[] = [
    detail("Error Code", error, HEX2[code]),
    detail("CTR", String(data[2]), HEX2[data[2]]),
  ];
  if (n > 3) {
    const bytes = hexBytes(data, 3);
    details.push(detail("Data", bytes, bytes));
  }
  return { summary: "CCP | Response: " + (code === 0 ? "OK" : error), details };
}

// --- XCP -------------------------------------------------------------------------------

const xcpEventNames: Readonly<Record<number, string>> = {
  0x00: "Resume Mode",
  0x01: "Clear DAQ",
  0x02: "Store DAQ",
  0x03: "Store CAL",
  0x05: "CMD Pending",
  0x06: "DAQ Overload",
  0x07: "Session Terminated",
  0x08: "Time Sync",
  0x09: "STIM Timeout",
  0x0a: "Sleep",
  0x0b: "Wake Up",
  0xfe: "User",
  0xff: "Transport",
};

function xcpEventName(b: number): string {
  return xcpEventNames[b] ?? "Event 0x" + hexNoPad(b);
}

const XCP_CONNECT_MODES = ["Normal", "User-Defined"];
const XCP_ID_TYPES = ["ASCII", "ASAM-MC2 Filename", "ASAM-MC2 Path", "URL", "File Upload"];
const XCP_DAQ_MODES = ["Stop", "Start", "Select"];

function xcpResources(b: number): string {
  const names: string[] = [];
  if (b & 0x01) names.push("CAL/PAG");
  if (b & 0x04) names.push("DAQ");
  if (b & 0x08) names.push("STIM");
  if (b & 0x10) names.push("PGM");
  return names.length > 0 ? names.join(", ") : "0x" + HEX2[b];
}

function xcpDto(pid: number): Hint {
  return { summary: "XCP | DTO Data (PID 0x" + hexNoPad(pid) + ")" };
}

function xcpAddressDetails(data: Bytes, details: HintDetail[]): void {
  details.push(
    detail("Address Extension", "0x" + hexNoPad(data[3]), HEX2[data[3]]),
    detail("Address", address32(data, 4), hexBytes(data, 4, 8)),
  );
}

/** The hint of an XCP message; undefined for an empty payload. */
export function xcpHint(data: Bytes, direction: Direction): Hint | undefined {
  const n = data.length;
  if (n === 0) return undefined;
  const code = data[0];
  if (direction === "request") {
    const name = xcpCommandName(data);
    if (name === undefined) return xcpDto(code);
    const details: HintDetail[] = [detail("Command", name, hexBytes(data, 0, xcpCommandHeaderLength(data)))];
    switch (code) {
      case 0xff:
        if (n >= 2) details.push(detail("Mode", modeName(data[1], XCP_CONNECT_MODES), HEX2[data[1]]));
        break;
      case 0xf6:
        if (n >= 8) xcpAddressDetails(data, details);
        break;
      case 0xf5:
        if (n >= 2) details.push(detail("Size", `${data[1]} bytes`, HEX2[data[1]]));
        break;
      case 0xf4:
      case 0xed:
        if (n >= 8) {
          details.push(detail("Size", `${data[1]} bytes`, HEX2[data[1]]));
          xcpAddressDetails(data, details);
        }
        break;
      case 0xf0:
        if (n >= 2) {
          const size = data[1];
          details.push(detail("Size", `${size} bytes`, HEX2[size]));
          if (n > 2) {
            const bytes = hexBytes(data, 2, 2 + size);
            details.push(detail("Data", bytes, bytes));
          }
        }
        break;
      case 0xfa:
        if (n >= 2) details.push(detail("ID Type", modeName(data[1], XCP_ID_TYPES), HEX2[data[1]]));
        break;
      case 0xf8:
        if (n >= 3) {
          details.push(
            detail("Mode", data[1] === 0 ? "First Part" : "Remaining", HEX2[data[1]]),
            detail("Resource", xcpResources(data[2]), HEX2[data[2]]),
          );
        }
        break;
      case 0xde:
        if (n >= 4) {
          details.push(
            detail("Mode", modeName(data[1], XCP_DAQ_MODES), HEX2[data[1]]),
            detail("DAQ List", String(readUintBE(data, 2, 2)), hexBytes(data, 2, 4)),
          );
        }
        break;
      case 0xe2:
        if (n >= 6) {
          details.push(
            detail("DAQ List", String(readUintBE(data, 2, 2)), hexBytes(data, 2, 4)),
            detail("ODT Number", String(data[4]), HEX2[data[4]]),
            detail("ODT Entry", String(data[5]), HEX2[data[5]]),
          );
        }
        break;
      case 0xe1:
        if (n >= 8) {
          details.push(
            detail("Bit Offset", String(data[1]), HEX2[data[1]]),
            detail("Size", `${data[2]} bytes`, HEX2[data[2]]),
          );
          xcpAddressDetails(data, details);
        }
        break;
      case 0xc0:
        details.push(detail("Subcommand", "0x" + HEX2[data[1]], HEX2[data[1]]));
        break;
    }
    return { summary: "XCP | " + name, details };
  }
  switch (code) {
    case 0xff: {
      const details = [detail("Response", "OK", "FF")];
      if (n > 1) {
        const bytes = hexBytes(data, 1);
        details.push(detail("Data", bytes, bytes));
      }
      return { summary: "XCP | Response: OK", details };
    }
    case 0xfe: {
      if (n < 2) return xcpDto(code);
      const error = xcpErrorNames[data[1]] ?? "Error 0x" + hexNoPad(data[1]);
      return { summary: "XCP | Error: " + error, details: [detail("Error Code", error, HEX2[data[1]])] };
    }
    case 0xfd: {
      if (n < 2) return { summary: "XCP | Event" };
      const event = xcpEventName(data[1]);
      return { summary: "XCP | Event: " + event, details: [detail("Event", event, HEX2[data[1]])] };
    }
    case 0xfc:
      return { summary: "XCP | Service Request" };
    default:
      return xcpDto(code);
  }
}

// --- J1939 -------------------------------------------------------------------------

/**
 * Text of a PGN: the catalogue text when the catalogue knows it, else
 * "Proprietary A (0x0EF00)" / "Proprietary B (0x0FF12)" by PDU format, else
 * "PGN 0x0FE00".
 */
export function pgnText(pgn: number): string {
  const known = pgnCatalogText(pgn);
  if (known !== undefined) return known;
  const p = pgnHex(pgn);
  const pduFormat = (pgn >> 8) & 0xff;
  if (pduFormat === 0xef) return `Proprietary A (${p})`;
  if (pduFormat === 0xff) return `Proprietary B (${p})`;
  return "PGN " + p;
}

/** Name of a TP.CM control byte. */
export function tpCmControlName(control: number): string {
  switch (control) {
    case RTS:
      return "RTS";
    case CTS:
      return "CTS";
    case EOM_ACK:
      return "EOM_ACK";
    case BAM:
      return "BAM";
    case ABORT:
      return "ABORT";
    default:
      return "0x" + HEX2[control & 0xff];
  }
}

function addressText(address: number): string {
  const name = getJ1939Catalog().addresses.get(address);
  const hex = "0x" + HEX2[address & 0xff];
  return name === undefined ? hex : `${name} (${hex})`;
}

const PRIORITY_TEXT = ["0", "1", "2", "3", "4", "5", "6", "7"];
const PRIORITY_RAW = PRIORITY_TEXT.map((p) => "0x" + p);

function groupOf(context: HintContext): J1939Meta | undefined {
  if (context.j1939Meta) return context.j1939Meta;
  if (context.txId === undefined) return undefined;
  const id = parseJ1939Id(context.txId);
  if (!id) return undefined;
  const meta: J1939Meta = { pgn: id.pgn, priority: id.priority, sourceAddress: id.sourceAddress };
  if (id.destinationAddress !== undefined) meta.destinationAddress = id.destinationAddress;
  return meta;
}

/** The hint of a J1939 message; undefined when neither its metadata nor its identifier give a group. */
export function j1939Hint(data: Bytes, _direction: Direction, context: HintContext): Hint | undefined {
  const meta = groupOf(context);
  if (!meta) return undefined;
  const n = data.length;
  const pgn = meta.pgn;
  const decodePgn = meta.targetPgn ?? pgn;
  const sa = meta.sourceAddress;
  const saHex = "0x" + HEX2[sa & 0xff];
  const groupText = pgnText(pgn);
  const priority = meta.priority;
  const details: HintDetail[] = [
    { name: "PGN", value: groupText, rawBytes: pgnHex(pgn) },
    {
      name: "Priority",
      value: priority >= 0 && priority < 8 ? PRIORITY_TEXT[priority] : String(priority),
      rawBytes: priority >= 0 && priority < 8 ? PRIORITY_RAW[priority] : "0x" + hexNoPad(priority),
    },
    { name: "Source Address", value: addressText(sa), rawBytes: saHex },
  ];
  const da = meta.destinationAddress;
  if (da !== undefined) {
    details.push({
      name: "Destination Address",
      value: da === 0xff ? "Global (0xFF)" : addressText(da),
      rawBytes: "0x" + HEX2[da & 0xff],
    });
  } else {
    details.push({ name: "Destination", value: "Broadcast / Group Extension" });
  }
  if (meta.viaTransport !== undefined) {
    details.push({
      name: "Transport",
      value: meta.viaTransport === "bam" ? "Reassembled via BAM" : "Reassembled via RTS/CTS",
    });
  }
  if (meta.totalBytes !== undefined) details.push({ name: "Length", value: `${meta.totalBytes} bytes` });
  if (meta.totalPackets !== undefined) details.push({ name: "Packets", value: String(meta.totalPackets) });
  if (meta.targetPgn !== undefined && meta.targetPgn !== pgn)
    details.push({ name: "Target PGN", value: pgnText(meta.targetPgn) });

  if (pgn === J1939_REQUEST_PGN && n >= 3) {
    const requested = pgnText(readUintLE(data, 0, 3));
    details.push(detail("Requested PGN", requested, hexBytes(data, 0, 3)));
    return { summary: "J1939 | Request | " + requested, details };
  }
  if (pgn === J1939_TP_CM_PGN && n >= 8) {
    const control = data[0];
    const name = tpCmControlName(control);
    details.push(
      detail("Control", name, HEX2[control]),
      detail("Target PGN", pgnText(readUintLE(data, 5, 3)), hexBytes(data, 5, 8)),
    );
    if (control === RTS || control === BAM || control === EOM_ACK) {
      details.push(
        detail("Message Size", `${readUintLE(data, 1, 2)} bytes`, hexBytes(data, 1, 3)),
        detail("Packet Count", String(data[3]), HEX2[data[3]]),
      );
    }
    if (control === RTS) details.push(detail("Packets per CTS", String(data[4]), HEX2[data[4]]));
    if (control === CTS) {
      details.push(
        detail("Packets Allowed", String(data[1]), HEX2[data[1]]),
        detail("Next Sequence", String(data[2]), HEX2[data[2]]),
      );
    }
    if (control === ABORT) details.push(detail("Abort Reason", "0x" + HEX2[data[1]], HEX2[data[1]]));
    return { summary: "J1939 | TP.CM | " + name, details };
  }
  if (pgn === J1939_TP_DT_PGN && n >= 1) {
    details.push(detail("Sequence", String(data[0]), HEX2[data[0]]));
    if (n > 1) {
      const bytes = hexBytes(data, 1);
      details.push(detail("Payload", bytes, bytes));
    }
    return { summary: "J1939 | TP.DT | Sequence " + data[0], details };
  }
  if (meta.tpKind === "payload" && meta.targetPgn !== undefined) {
    appendJ1939Fields(decodePgn, data, details);
    return { summary: "J1939 | TP Payload | " + pgnText(meta.targetPgn), details };
  }
  appendJ1939Fields(decodePgn, data, details);
  return { summary: "J1939 | " + groupText, details };
}
