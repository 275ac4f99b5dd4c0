// CCP and XCP on CAN: every frame is one message, classified as command,
// command response or data transfer, with responses paired to their commands
// and the command/response identifier pairs learnt as the conversation runs.

import { wholeFrameMessage, type DecoderFrame, type Direction, type TransportMessage } from "./types";

export const ccpCommandNames: Readonly<Record<number, string>> = Object.freeze({
  0x01: "CONNECT",
  0x02: "SET_MTA",
  0x03: "DNLOAD",
  0x04: "UPLOAD",
  0x05: "TEST",
  0x06: "START_STOP",
  0x07: "DISCONNECT",
  0x08: "START_STOP_ALL",
  0x09: "GET_ACTIVE_CAL_PAGE",
  0x0c: "SET_S_STATUS",
  0x0d: "GET_S_STATUS",
  0x0e: "BUILD_CHKSUM",
  0x0f: "SHORT_UP",
  0x10: "CLEAR_MEMORY",
  0x11: "SELECT_CAL_PAGE",
  0x12: "GET_SEED",
  0x13: "UNLOCK",
  0x14: "GET_DAQ_SIZE",
  0x15: "SET_DAQ_PTR",
  0x16: "WRITE_DAQ",
  0x17: "EXCHANGE_ID",
  0x18: "PROGRAM",
  0x19: "MOVE",
  0x1b: "GET_CCP_VERSION",
  0x20: "DIAG_SERVICE",
  0x21: "ACTION_SERVICE",
  0x22: "PROGRAM_6",
  0x23: "DNLOAD_6",
});

export const ccpErrorNames: Readonly<Record<number, string>> = Object.freeze({
  0x00: "OK",
  0x01: "DAQ Processor Overload",
  0x10: "Command Processor Busy",
  0x11: "DAQ Processor Busy",
  0x12: "Internal Timeout",
  0x18: "Key Request",
  0x19: "Session Status Request",
  0x20: "Cold Start Request",
  0x21: "CAL Init Request",
  0x22: "DAQ List Init Request",
  0x23: "Code Update Request",
  0x30: "Unknown Command",
  0x31: "Invalid Command Syntax",
  0x32: "Parameter Out of Range",
  0x33: "Access Denied",
  0x34: "Overload",
  0x35: "Access Locked",
  0x36: "Resource Not Available",
});

export const xcpCommandNames: Readonly<Record<number, string>> = Object.freeze({
  0xff: "CONNECT",
  0xfe: "DISCONNECT",
  0xfd: "GET_STATUS",
  0xfc: "SYNCH",
  0xfb: "GET_COMM_MODE_INFO",
  0xfa: "GET_ID",
  0xf9: "SET_REQUEST",
  0xf8: "GET_SEED",
  0xf7: "UNLOCK",
  0xf6: "SET_MTA",
  0xf5: "UPLOAD",
  0xf4: "SHORT_UPLOAD",
  0xf3: "BUILD_CHECKSUM",
  0xf2: "TRANSPORT_LAYER_CMD",
  0xf1: "USER_CMD",
  0xf0: "DOWNLOAD",
  0xef: "DOWNLOAD_NEXT",
  0xee: "DOWNLOAD_MAX",
  0xed: "SHORT_DOWNLOAD",
  0xec: "MODIFY_BITS",
  0xeb: "SET_CAL_PAGE",
  0xea: "GET_CAL_PAGE",
  0xe9: "GET_PAG_PROCESSOR_INFO",
  0xe8: "GET_SEGMENT_INFO",
  0xe7: "GET_PAGE_INFO",
  0xe6: "SET_SEGMENT_MODE",
  0xe5: "GET_SEGMENT_MODE",
  0xe4: "COPY_CAL_PAGE",
  0xe3: "CLEAR_DAQ_LIST",
  0xe2: "SET_DAQ_PTR",
  0xe1: "WRITE_DAQ",
  0xe0: "SET_DAQ_LIST_MODE",
  0xdf: "GET_DAQ_LIST_MODE",
  0xde: "START_STOP_DAQ_LIST",
  0xdd: "START_STOP_SYNCH",
  0xdc: "GET_DAQ_CLOCK",
  0xdb: "READ_DAQ",
  0xda: "GET_DAQ_PROCESSOR_INFO",
  0xd9: "GET_DAQ_RESOLUTION_INFO",
  0xd8: "GET_DAQ_LIST_INFO",
  0xd7: "GET_DAQ_EVENT_INFO",
  0xd6: "FREE_DAQ",
  0xd5: "ALLOC_DAQ",
  0xd4: "ALLOC_ODT",
  0xd3: "ALLOC_ODT_ENTRY",
  0xd2: "PROGRAM_START",
  0xd1: "PROGRAM_CLEAR",
  0xd0: "PROGRAM",
  0xcf: "PROGRAM_RESET",
  0xce: "GET_PGM_PROCESSOR_INFO",
  0xcd: "GET_SECTOR_INFO",
  0xcc: "PROGRAM_PREPARE",
  0xcb: "PROGRAM_FORMAT",
  0xca: "PROGRAM_NEXT",
  0xc9: "PROGRAM_MAX",
  0xc8: "PROGRAM_VERIFY",
  0xc7: "WRITE_DAQ_MULTIPLE",
  0xc6: "TIME_CORRELATION_PROPERTIES",
  0xc5: "DTO_CTR_PROPERTIES",
});

/** Sub-commands behind the level-1 prefix 0xC0. */
export const xcpLevel1CommandNames: Readonly<Record<number, string>> = Object.freeze({
  0x00: "GET_VERSION",
  0x01: "SET_DAQ_PACKED_MODE",
  0x02: "GET_DAQ_PACKED_MODE",
});

export const xcpErrorNames: Readonly<Record<number, string>> = Object.freeze({
  0x00: "Synch Error",
  0x10: "Command Busy",
  0x11: "DAQ Active",
  0x12: "Program Active",
  0x20: "Unknown Command",
  0x21: "Command Syntax Error",
  0x22: "Out of Range",
  0x23: "Write Protected",
  0x24: "Access Denied",
  0x25: "Access Locked",
  0x26: "Page Not Valid",
  0x27: "Mode Not Valid",
  0x28: "Segment Not Valid",
  0x29: "Sequence Error",
  0x2a: "DAQ Config Error",
  0x30: "Memory Overflow",
  0x31: "Generic Error",
  0x32: "Verify Error",
  0x33: "Resource Not Available",
  0x34: "Sub-Command Unknown",
});

function lookup(table: Readonly<Record<number, string>>, code: number): string | undefined {
  return Object.prototype.hasOwnProperty.call(table, code) ? table[code] : undefined;
}

export function xcpCommandName(bytes: ArrayLike<number>): string | undefined {
  if (bytes.length === 0) return undefined;
  if (bytes[0] === 0xc0) return bytes.length > 1 ? lookup(xcpLevel1CommandNames, bytes[1]) : undefined;
  return lookup(xcpCommandNames, bytes[0]);
}

/** Bytes before a command's parameters: the level-1 prefix adds one. */
export function xcpCommandHeaderLength(bytes: ArrayLike<number>): number {
  return bytes.length > 0 && bytes[0] === 0xc0 ? 2 : 1;
}

const COMMAND_WINDOW_US = 5_000_000;

function isOpenAt(commandTime: number, frameTime: number): boolean {
  return frameTime - commandTime < COMMAND_WINDOW_US;
}

/** Drops, in place, the commands 5 s or more older than `nowUs`. */
function dropClosed(list: { timestamp_us: number }[], nowUs: number): void {
  let kept = 0;
  for (let i = 0; i < list.length; i++) {
    if (isOpenAt(list[i].timestamp_us, nowUs)) list[kept++] = list[i];
  }
  list.length = kept;
}

export type CalibrationProtocol = "ccp" | "xcp";

export interface CcpPendingCommand {
  ctr: number;
  cmdCode: number;
  txId: number;
  timestamp_us: number;
  message: TransportMessage;
}

export interface XcpPendingCommand {
  cmdCode: number;
  txId: number;
  timestamp_us: number;
  message: TransportMessage;
}

export class CcpXcpDecoder {
  /** A command is open while the frame being processed is less than this younger than it. */
  static readonly commandWindowUs = COMMAND_WINDOW_US;

  readonly protocol: CalibrationProtocol;
  pendingCcpCommands: CcpPendingCommand[] = [];
  readonly ccpResponseToCommandId = new Map<number, number>();
  pendingXcpCommands: XcpPendingCommand[] = [];
  readonly knownCommandIds = new Set<number>();
  readonly knownResponseIds = new Set<number>();
  readonly xcpCommandToResponseId = new Map<number, number>();
  readonly xcpResponseToCommandId = new Map<number, number>();

  constructor(protocol: CalibrationProtocol) {
    this.protocol = protocol;
  }

  reset(): void {
    this.pendingCcpCommands = [];
    this.ccpResponseToCommandId.clear();
    this.pendingXcpCommands = [];
    this.knownCommandIds.clear();
    this.knownResponseIds.clear();
    this.xcpCommandToResponseId.clear();
    this.xcpResponseToCommandId.clear();
  }

  processFrame(frame: DecoderFrame, frameIndex: number): TransportMessage | undefined {
    if (frame.data.length === 0) return undefined;
    return this.protocol === "ccp" ? this.processCcpFrame(frame, frameIndex) : this.processXcpFrame(frame, frameIndex);
  }

  private message(
    frame: DecoderFrame,
    frameIndex: number,
    direction: Direction,
    rxId: number | undefined,
  ): TransportMessage {
    return wholeFrameMessage(frame, frameIndex, direction, rxId, this.protocol, "payload");
  }

  private isOpen(commandTime: number, frameTime: number): boolean {
    return isOpenAt(commandTime, frameTime);
  }

  // --- CCP -------------------------------------------------------------------

  private processCcpFrame(frame: DecoderFrame, frameIndex: number): TransportMessage | undefined {
    const data = frame.data;
    if (data.length < 3) return undefined;
    const b0 = data[0];
    if (b0 === 0xff) return this.processCcpResponse(frame, frameIndex);
    if (lookup(ccpCommandNames, b0) !== undefined) return this.processCcpCommand(frame, frameIndex);
    return this.message(frame, frameIndex, "response", this.ccpResponseToCommandId.get(frame.id));
  }

  private processCcpResponse(frame: DecoderFrame, frameIndex: number): TransportMessage {
    const message = this.message(frame, frameIndex, "response", undefined);
    const ctr = frame.data[2];
    const list = this.pendingCcpCommands;
    for (let i = 0; i < list.length; i++) {
      const command = list[i];
      if (command.ctr !== ctr || !this.isOpen(command.timestamp_us, frame.timestamp_us)) continue;
      message.rxId = command.txId;
      command.message.rxId = frame.id;
      this.ccpResponseToCommandId.set(frame.id, command.txId);
      list.splice(i, 1);
      break;
    }
    return message;
  }

  private processCcpCommand(frame: DecoderFrame, frameIndex: number): TransportMessage {
    const message = this.message(frame, frameIndex, "request", undefined);
    const list = this.pendingCcpCommands;
    list.push({
      ctr: frame.data[1],
      cmdCode: frame.data[0],
      txId: frame.id,
      timestamp_us: frame.timestamp_us,
      message,
    });
    dropClosed(list, frame.timestamp_us);
    return message;
  }

  // --- XCP -------------------------------------------------------------------

  private isKnownResponseId(id: number): boolean {
    return this.knownResponseIds.has(id) || this.xcpResponseToCommandId.has(id);
  }

  private isKnownCommandId(id: number): boolean {
    return this.knownCommandIds.has(id) || this.xcpCommandToResponseId.has(id);
  }

  /** Whether `id` may answer `command`: its learnt responder, or any other id for a first CONNECT. */
  private canAnswer(command: XcpPendingCommand, id: number): boolean {
    const learnt = this.xcpCommandToResponseId.get(command.txId);
    if (learnt !== undefined) return learnt === id;
    return command.cmdCode === 0xff && id !== command.txId;
  }

  private findOpenCommand(id: number, frameTime: number): number {
    const list = this.pendingXcpCommands;
    for (let i = 0; i < list.length; i++) {
      const command = list[i];
      if (this.isOpen(command.timestamp_us, frameTime) && this.canAnswer(command, id)) return i;
    }
    return -1;
  }

  private processXcpFrame(frame: DecoderFrame, frameIndex: number): TransportMessage {
    const id = frame.id;
    const pid = frame.data[0];
    if (this.isKnownResponseId(id)) {
      return pid >= 0xc0
        ? this.processXcpResponse(frame, frameIndex)
        : this.processXcpDto(frame, frameIndex, "response");
    }
    if (this.isKnownCommandId(id)) {
      return pid >= 0xc0 ? this.processXcpCommand(frame, frameIndex) : this.processXcpDto(frame, frameIndex, "request");
    }
    if (pid < 0xc0) return this.processXcpDto(frame, frameIndex, "response");
    if (pid <= 0xfb) return this.processXcpCommand(frame, frameIndex);
    return this.findOpenCommand(id, frame.timestamp_us) >= 0
      ? this.processXcpResponse(frame, frameIndex)
      : this.processXcpCommand(frame, frameIndex);
  }

  private processXcpCommand(frame: DecoderFrame, frameIndex: number): TransportMessage {
    this.knownCommandIds.add(frame.id);
    const message = this.message(frame, frameIndex, "request", undefined);
    const list = this.pendingXcpCommands;
    list.push({ cmdCode: frame.data[0], txId: frame.id, timestamp_us: frame.timestamp_us, message });
    dropClosed(list, frame.timestamp_us);
    return message;
  }

  private processXcpResponse(frame: DecoderFrame, frameIndex: number): TransportMessage {
    const id = frame.id;
    const message = this.message(frame, frameIndex, "response", undefined);
    const index = this.findOpenCommand(id, frame.timestamp_us);
    if (index < 0) return message;
    const command = this.pendingXcpCommands[index];
    message.rxId = command.txId;
    command.message.rxId = id;
    // Only a positive CONNECT answer (or the already learnt responder) teaches the pair.
    if (this.xcpCommandToResponseId.get(command.txId) === id || (command.cmdCode === 0xff && frame.data[0] === 0xff)) {
      this.knownResponseIds.add(id);
      this.knownCommandIds.add(command.txId);
      this.xcpCommandToResponseId.set(command.txId, id);
      this.xcpResponseToCommandId.set(id, command.txId);
    }
    this.pendingXcpCommands.splice(index, 1);
    return message;
  }

  private processXcpDto(frame: DecoderFrame, frameIndex: number, direction: Direction): TransportMessage {
    const id = frame.id;
    if (direction === "request") {
      this.knownCommandIds.add(id);
      return this.message(frame, frameIndex, direction, this.xcpCommandToResponseId.get(id));
    }
    this.knownResponseIds.add(id);
    return this.message(frame, frameIndex, direction, this.xcpResponseToCommandId.get(id));
  }
}
