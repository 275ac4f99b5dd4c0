import { beforeEach, describe, expect, it } from "vitest";
import { resetJ1939Catalog } from "../j1939/catalog";
import { J1939TpDecoder } from "../transport/j1939";
import { frame } from "../../testing";
import { Tp20Decoder } from "../transport/tp20";
import type { Direction, J1939Meta, Tp20MetaKind, TransportMessage } from "../transport/types";
import { computeHint, messageHint } from "./computeHint";
import {
  ccpHint,
  j1939Hint,
  pgnText,
  tp20ControlHint,
  tp20TimingText,
  tpCmControlName,
  xcpHint,
} from "./transportHints";
import { hex } from "../../testing";
import type { Hint, HintContext } from "../bytes";

/** Details as "name=value[raw]" lines, for exact comparison. */
function lines(hint: Hint | undefined): string[] {
  return (hint?.details ?? []).map((d) => `${d.name}=${d.value}${d.rawBytes === undefined ? "" : `[${d.rawBytes}]`}`);
}

beforeEach(() => resetJ1939Catalog());

function tp20Context(kind: Tp20MetaKind): HintContext {
  return { transportProtocol: "tp20", messageKind: "transport", tp20Meta: { kind } };
}

describe("TP2.0 control hints", () => {
  it("reads the control frames a real channel set-up produces", () => {
    const decoder = new Tp20Decoder();
    const frames = [
      frame(0x200, "01 C0 00 10 00 03 01"),
      frame(0x201, "00 D0 00 03 40 07 01"),
      frame(0x740, "A0 0F 8A FF 32 FF"),
      frame(0x300, "A1 0F 8A FF 4A FF"),
      frame(0x740, "A3"),
      frame(0x740, "A8"),
    ];
    const messages = frames
      .map((f, i) => decoder.processFrame(f, i))
      .filter((m): m is TransportMessage => m !== undefined);
    expect(messages.map((m) => messageHint(m).summary)).toEqual([
      "SAE TP2.0 | Channel Setup | Active RX 0x300 | App: SD Diagnostics",
      "SAE TP2.0 | Channel Ack | Active TX 0x300 | Passive RX 0x740",
      "SAE TP2.0 | Connection Setup | BS=15 | T1=100 ms | T3=5 ms",
      "SAE TP2.0 | Connection Ack | BS=15 | T1=100 ms | T3=10 ms",
      "SAE TP2.0 | Connection Test",
      "SAE TP2.0 | Disconnect",
    ]);
    expect(lines(messageHint(messages[0]))).toEqual([
      "Destination=0x01[01]",
      "Requested Active RX ID=0x300[00 03]",
      "Application Type=SD Diagnostics[01]",
    ]);
    expect(lines(messageHint(messages[1]))).toEqual([
      "Destination=0x00[00]",
      "Established Active TX ID=0x300[00 03]",
      "Established Passive RX ID=0x740[40 07]",
      "Application Type=SD Diagnostics[01]",
    ]);
    expect(lines(messageHint(messages[2]))).toEqual([
      "Block Size=15[0F]",
      "T1=100 ms[8A]",
      "T2=No timeout[FF]",
      "T3=5 ms[32]",
      "T4=No timeout[FF]",
    ]);
    expect(messageHint(messages[4]).details).toBeUndefined();
  });

  it.each([
    ["channel_setup", "01 C0 00 10 00 03", "SAE TP2.0 | Transport Control", []],
    ["channel_ack", "00 D0 00 03 40 07", "SAE TP2.0 | Transport Control", []],
    ["connection_setup", "A0 0F 8A FF 32", "SAE TP2.0 | Transport Control", []],
    ["channel_reject", "00", "SAE TP2.0 | Channel Reject | 0x00", ["Destination=0x00[00]"]],
    [
      "channel_reject",
      "00 D8",
      "SAE TP2.0 | Channel Reject | No resources free",
      ["Destination=0x00[00]", "Reason=No resources free[D8]"],
    ],
    [
      "channel_reject",
      "00 D6",
      "SAE TP2.0 | Channel Reject | Application type not supported",
      ["Destination=0x00[00]", "Reason=Application type not supported[D6]"],
    ],
    [
      "channel_setup",
      "01 C0 00 10 55 FB 22",
      "SAE TP2.0 | Channel Setup | Active RX 0x355 | App: 0x22",
      ["Destination=0x01[01]", "Requested Active RX ID=0x355[55 FB]", "Application Type=0x22[22]"],
    ],
    [
      "channel_setup",
      "01 C0 00 10 07 00 10",
      "SAE TP2.0 | Channel Setup | Active RX 0x7 | App: Infotainment",
      ["Destination=0x01[01]", "Requested Active RX ID=0x007[07 00]", "Application Type=Infotainment[10]"],
    ],
    ["break", "A4", "SAE TP2.0 | Break", []],
  ] as const)("%s %s", (kind, data, summary, details) => {
    const hint = tp20ControlHint(hex(data), tp20Context(kind));
    expect(hint?.summary).toBe(summary);
    expect(lines(hint)).toEqual(details);
  });

  it("reads only TP2.0 transport messages with metadata", () => {
    expect(
      tp20ControlHint(hex("A3"), {
        transportProtocol: "tp20",
        messageKind: "payload",
        tp20Meta: { kind: "connection_test" },
      }),
    ).toBeUndefined();
    expect(tp20ControlHint(hex("A3"), { transportProtocol: "tp20", messageKind: "transport" })).toBeUndefined();
    expect(
      tp20ControlHint(hex("A3"), {
        transportProtocol: "isotp",
        messageKind: "transport",
        tp20Meta: { kind: "connection_test" },
      }),
    ).toBeUndefined();
    expect(tp20ControlHint([], tp20Context("break"))).toBeUndefined();
  });

  it.each([
    [0x05, "T1", "500 us"],
    [0x4a, "T1", "10 ms"],
    [0x0f, "T1", "1.5 ms"],
    [0xc3, "T1", "300 ms"],
    [0x00, "T1", "0 us"],
    [0x00, "T3", "Immediate"],
    [0xff, "T3", "Infinity"],
    [0xff, "T1", "No timeout"],
    [0xff, "T2", "No timeout"],
    [0xff, "T4", "No timeout"],
    [0x1e, "T1", "3 ms"],
    [0x3c, "T1", "6 ms"],
    [0x01, "T3", "100 us"],
    [0xbf, "T1", "630 ms"],
    [0xfe, "T3", "6200 ms"],
    [0x8a, "T2", "100 ms"],
  ] as const)("timing byte %i as %s is %s", (b, which, text) => {
    expect(tp20TimingText(b, which)).toBe(text);
  });
});

type CcpCase = [data: string, direction: Direction, summary: string | undefined, details: string[]];

describe("CCP hints", () => {
  it.each<CcpCase>([
    [
      "01 17 39 00 00 00 00 00",
      "request",
      "CCP | CONNECT",
      ["Command=CONNECT[01]", "CTR=23[17]", "Station Address=0x39[39 00]"],
    ],
    [
      "07 18 01 00 39 00 00 00",
      "request",
      "CCP | DISCONNECT",
      ["Command=DISCONNECT[07]", "CTR=24[18]", "Station Address=0x39[39 00]"],
    ],
    [
      "02 01 00 02 00 01 23 45",
      "request",
      "CCP | SET_MTA",
      [
        "Command=SET_MTA[02]",
        "CTR=1[01]",
        "MTA Number=0[00]",
        "Address Extension=0x2[02]",
        "Address=0x00012345[00 01 23 45]",
      ],
    ],
    [
      "03 02 03 AA BB CC 00 00",
      "request",
      "CCP | DNLOAD",
      ["Command=DNLOAD[03]", "CTR=2[02]", "Size=3 bytes[03]", "Data=AA BB CC[AA BB CC]"],
    ],
    [
      "03 02 09 AA BB CC DD EE",
      "request",
      "CCP | DNLOAD",
      ["Command=DNLOAD[03]", "CTR=2[02]", "Size=9 bytes[09]", "Data=AA BB CC DD EE[AA BB CC DD EE]"],
    ],
    ["04 03 04 00 00 00 00 00", "request", "CCP | UPLOAD", ["Command=UPLOAD[04]", "CTR=3[03]", "Size=4 bytes[04]"]],
    [
      "06 04 01 02 03 04 00 0A",
      "request",
      "CCP | START_STOP",
      [
        "Command=START_STOP[06]",
        "CTR=4[04]",
        "Mode=Start[01]",
        "DAQ List=2[02]",
        "Last ODT=3[03]",
        "Event Channel=4[04]",
        "Prescaler=10[00 0A]",
      ],
    ],
    [
      "06 04 07 02 03 04 00 0A",
      "request",
      "CCP | START_STOP",
      [
        "Command=START_STOP[06]",
        "CTR=4[04]",
        "Mode=0x07[07]",
        "DAQ List=2[02]",
        "Last ODT=3[03]",
        "Event Channel=4[04]",
        "Prescaler=10[00 0A]",
      ],
    ],
    [
      "0F 05 04 00 80 00 10 00",
      "request",
      "CCP | SHORT_UP",
      [
        "Command=SHORT_UP[0F]",
        "CTR=5[05]",
        "Size=4 bytes[04]",
        "Address Extension=0x0[00]",
        "Address=0x80001000[80 00 10 00]",
      ],
    ],
    ["12 06 40", "request", "CCP | GET_SEED", ["Command=GET_SEED[12]", "CTR=6[06]", "Resource=PGM[40]"]],
    [
      "14 07 01 00 00 00 07 E8",
      "request",
      "CCP | GET_DAQ_SIZE",
      ["Command=GET_DAQ_SIZE[14]", "CTR=7[07]", "DAQ List=1[01]", "CAN ID (DTO)=0x7E8[00 00 07 E8]"],
    ],
    [
      "1B 08 02 01",
      "request",
      "CCP | GET_CCP_VERSION",
      ["Command=GET_CCP_VERSION[1B]", "CTR=8[08]", "Requested Version=2.1[02 01]"],
    ],
    ["01 17 39", "request", "CCP | CONNECT", ["Command=CONNECT[01]", "CTR=23[17]"]],
    ["0A 00 00", "request", undefined, []],
    ["01 17", "request", undefined, []],
    ["FF 00 17", "response", "CCP | Response: OK", ["Error Code=OK[00]", "CTR=23[17]"]],
    ["FF 33 17", "response", "CCP | Response: Access Denied", ["Error Code=Access Denied[33]", "CTR=23[17]"]],
    [
      "FF 99 17 01 02",
      "response",
      "CCP | Response: Error 0x99",
      ["Error Code=Error 0x99[99]", "CTR=23[17]", "Data=01 02[01 02]"],
    ],
    [
      "00 00 05 11 22 33",
      "response",
      "CCP | Response: OK",
      ["Error Code=OK[00]", "CTR=5[05]", "Data=11 22 33[11 22 33]"],
    ],
  ])("%s (%s)", (data, direction, summary, details) => {
    const hint = ccpHint(hex(data), direction);
    expect(hint?.summary).toBe(summary);
    expect(lines(hint)).toEqual(details);
  });
});

type XcpCase = CcpCase;

describe("XCP hints", () => {
  it.each<XcpCase>([
    ["FF 00", "request", "XCP | CONNECT", ["Command=CONNECT[FF]", "Mode=Normal[00]"]],
    ["FF 01", "request", "XCP | CONNECT", ["Command=CONNECT[FF]", "Mode=User-Defined[01]"]],
    ["C0 00", "request", "XCP | GET_VERSION", ["Command=GET_VERSION[C0 00]", "Subcommand=0x00[00]"]],
    ["C0", "request", "XCP | DTO Data (PID 0xC0)", []],
    ["10 01 02", "request", "XCP | DTO Data (PID 0x10)", []],
    [
      "F6 00 00 01 12 34 56 78",
      "request",
      "XCP | SET_MTA",
      ["Command=SET_MTA[F6]", "Address Extension=0x1[01]", "Address=0x12345678[12 34 56 78]"],
    ],
    ["F5 04", "request", "XCP | UPLOAD", ["Command=UPLOAD[F5]", "Size=4 bytes[04]"]],
    [
      "F4 02 00 00 00 00 10 00",
      "request",
      "XCP | SHORT_UPLOAD",
      ["Command=SHORT_UPLOAD[F4]", "Size=2 bytes[02]", "Address Extension=0x0[00]", "Address=0x00001000[00 00 10 00]"],
    ],
    ["F0 02 AA BB CC", "request", "XCP | DOWNLOAD", ["Command=DOWNLOAD[F0]", "Size=2 bytes[02]", "Data=AA BB[AA BB]"]],
    ["F0 02", "request", "XCP | DOWNLOAD", ["Command=DOWNLOAD[F0]", "Size=2 bytes[02]"]],
    [
      "ED 01 00 00 80 00 00 00",
      "request",
      "XCP | SHORT_DOWNLOAD",
      [
        "Command=SHORT_DOWNLOAD[ED]",
        "Size=1 bytes[01]",
        "Address Extension=0x0[00]",
        "Address=0x80000000[80 00 00 00]",
      ],
    ],
    ["FA 01", "request", "XCP | GET_ID", ["Command=GET_ID[FA]", "ID Type=ASAM-MC2 Filename[01]"]],
    [
      "F8 00 05",
      "request",
      "XCP | GET_SEED",
      ["Command=GET_SEED[F8]", "Mode=First Part[00]", "Resource=CAL/PAG, DAQ[05]"],
    ],
    ["F8 01 00", "request", "XCP | GET_SEED", ["Command=GET_SEED[F8]", "Mode=Remaining[01]", "Resource=0x00[00]"]],
    [
      "DE 01 00 02",
      "request",
      "XCP | START_STOP_DAQ_LIST",
      ["Command=START_STOP_DAQ_LIST[DE]", "Mode=Start[01]", "DAQ List=2[00 02]"],
    ],
    [
      "E2 00 00 01 02 03",
      "request",
      "XCP | SET_DAQ_PTR",
      ["Command=SET_DAQ_PTR[E2]", "DAQ List=1[00 01]", "ODT Number=2[02]", "ODT Entry=3[03]"],
    ],
    [
      "E1 FF 04 00 00 00 20 00",
      "request",
      "XCP | WRITE_DAQ",
      [
        "Command=WRITE_DAQ[E1]",
        "Bit Offset=255[FF]",
        "Size=4 bytes[04]",
        "Address Extension=0x0[00]",
        "Address=0x00002000[00 00 20 00]",
      ],
    ],
    ["FD", "request", "XCP | GET_STATUS", ["Command=GET_STATUS[FD]"]],
    ["FF", "response", "XCP | Response: OK", ["Response=OK[FF]"]],
    ["FF 15 C0 08", "response", "XCP | Response: OK", ["Response=OK[FF]", "Data=15 C0 08[15 C0 08]"]],
    ["FE 20", "response", "XCP | Error: Unknown Command", ["Error Code=Unknown Command[20]"]],
    ["FE 99", "response", "XCP | Error: Error 0x99", ["Error Code=Error 0x99[99]"]],
    ["FD 07", "response", "XCP | Event: Session Terminated", ["Event=Session Terminated[07]"]],
    ["FD 44", "response", "XCP | Event: Event 0x44", ["Event=Event 0x44[44]"]],
    ["FD", "response", "XCP | Event", []],
    ["FC", "response", "XCP | Service Request", []],
    ["FE", "response", "XCP | DTO Data (PID 0xFE)", []],
    ["3A 01 02", "response", "XCP | DTO Data (PID 0x3A)", []],
  ])("%s (%s)", (data, direction, summary, details) => {
    const hint = xcpHint(hex(data), direction);
    expect(hint?.summary).toBe(summary);
    expect(lines(hint)).toEqual(details);
  });

  it("gives nothing for an empty payload", () => {
    expect(xcpHint([], "request")).toBeUndefined();
    expect(ccpHint([], "response")).toBeUndefined();
  });
});

describe("J1939 hints", () => {
  function decodeAll(frames: ReturnType<typeof frame>[]): TransportMessage[] {
    const d = new J1939TpDecoder();
    return frames.map((f, i) => d.processFrame(f, i)).filter((m): m is TransportMessage => m !== undefined);
  }

  it("reads a request of the address claim", () => {
    const [m] = decodeAll([frame(0x18eaff00, "00 EE 00")]);
    const hint = messageHint(m);
    expect(hint.summary).toBe("J1939 | Request | Address Claimed / Cannot Claim Address [ACL] (0x0EE00)");
    expect(lines(hint)).toEqual([
      "PGN=Request [RQST] (0x0EA00)[0x0EA00]",
      "Priority=6[0x6]",
      "Source Address=Engine #1 (0x00)[0x00]",
      "Destination Address=Global (0xFF)[0xFF]",
      "Requested PGN=Address Claimed / Cannot Claim Address [ACL] (0x0EE00)[00 EE 00]",
    ]);
    // Without metadata the group comes from the identifier.
    expect(j1939Hint(hex("00 EE 00"), "request", { transportProtocol: "j1939", txId: 0x18eaff00 })).toEqual(hint);
  });

  it("reads a broadcast transfer: TP.CM, TP.DT and the reassembled payload", () => {
    const messages = decodeAll([
      frame(0x1cecff00, "20 0E 00 02 FF CA FE 00"),
      frame(0x1cebff00, "01 00 FF 00 00 00 00 00"),
      frame(0x1cebff00, "02 00 00 00 00 00 00 FF"),
    ]);
    expect(messages).toHaveLength(2);
    const cm = messageHint(messages[0]);
    expect(cm.summary).toBe("J1939 | TP.CM | BAM");
    expect(lines(cm)).toEqual([
      "PGN=Transport Protocol, Connection Management [TP.CM] (0x0EC00)[0x0EC00]",
      "Priority=7[0x7]",
      "Source Address=Engine #1 (0x00)[0x00]",
      "Destination Address=Global (0xFF)[0xFF]",
      "Length=14 bytes",
      "Packets=2",
      // Once among the common details and once with its bytes.
      "Target PGN=Active Diagnostic Trouble Codes [DM1] (0x0FECA)",
      "Control=BAM[20]",
      "Target PGN=Active Diagnostic Trouble Codes [DM1] (0x0FECA)[CA FE 00]",
      "Message Size=14 bytes[0E 00]",
      "Packet Count=2[02]",
    ]);
    const payload = messageHint(messages[1]);
    expect(payload.summary).toBe("J1939 | TP Payload | Active Diagnostic Trouble Codes [DM1] (0x0FECA)");
    expect(lines(payload)).toEqual([
      "PGN=Active Diagnostic Trouble Codes [DM1] (0x0FECA)[0x0FECA]",
      "Priority=7[0x7]",
      "Source Address=Engine #1 (0x00)[0x00]",
      "Destination=Broadcast / Group Extension",
      "Transport=Reassembled via BAM",
      "Length=14 bytes",
      "Packets=2",
    ]);
  });

  it("reads the other TP.CM controls and TP.DT", () => {
    const cm: HintContext = {
      transportProtocol: "j1939",
      j1939Meta: { pgn: 0xec00, priority: 7, sourceAddress: 0x17, destinationAddress: 0x00 },
    };
    const rts = j1939Hint(hex("10 20 00 05 02 E3 FE 00"), "request", cm);
    expect(rts?.summary).toBe("J1939 | TP.CM | RTS");
    expect(lines(rts).slice(2)).toEqual([
      "Source Address=Instrument Cluster #1 (0x17)[0x17]",
      "Destination Address=Engine #1 (0x00)[0x00]",
      "Control=RTS[10]",
      "Target PGN=PGN 0x0FEE3[E3 FE 00]",
      "Message Size=32 bytes[20 00]",
      "Packet Count=5[05]",
      "Packets per CTS=2[02]",
    ]);
    const cts = j1939Hint(hex("11 02 01 FF FF E3 FE 00"), "response", cm);
    expect(lines(cts).slice(4)).toEqual([
      "Control=CTS[11]",
      "Target PGN=PGN 0x0FEE3[E3 FE 00]",
      "Packets Allowed=2[02]",
      "Next Sequence=1[01]",
    ]);
    const abort = j1939Hint(hex("FF 03 FF FF FF E3 FE 00"), "response", cm);
    expect(abort?.summary).toBe("J1939 | TP.CM | ABORT");
    expect(lines(abort).slice(-1)).toEqual(["Abort Reason=0x03[03]"]);
    expect(j1939Hint(hex("15 00 00 00 00 00 00 00"), "response", cm)?.summary).toBe("J1939 | TP.CM | 0x15");
    const dt = j1939Hint(hex("01 11 22 33"), "response", { transportProtocol: "j1939", txId: 0x1ceb0017 });
    expect(dt?.summary).toBe("J1939 | TP.DT | Sequence 1");
    expect(lines(dt).slice(-2)).toEqual(["Sequence=1[01]", "Payload=11 22 33[11 22 33]"]);
  });

  it("decodes single-frame parameter groups with the catalogue", () => {
    const hint = computeHint(hex("F0 7D 7D 40 1F FF FF FF"), "response", {
      transportProtocol: "j1939",
      txId: 0x0cf00400,
    });
    expect(hint.summary).toBe("J1939 | Electronic Engine Controller 1 [EEC1] (0x0F004)");
    expect(lines(hint).slice(4)).toEqual(["Engine Speed=1000 rpm[40 1F]", "Actual Engine - Percent Torque=0 %[7D]"]);
    expect(hint.details?.[4]).toMatchObject({ numericValue: 1000, units: "rpm" });
  });

  it("gives no hint without metadata or a J1939 identifier", () => {
    expect(j1939Hint(hex("01"), "response", { transportProtocol: "j1939" })).toBeUndefined();
    expect(j1939Hint(hex("01"), "response", { transportProtocol: "j1939", txId: 0x7e8 })).toBeUndefined();
    expect(computeHint(hex("01"), "response", { transportProtocol: "j1939", txId: 0x18da00f1 }).summary).toBe("");
  });

  it("names PGNs and controls", () => {
    expect(pgnText(0x0ff12)).toBe("Proprietary B (0x0FF12)");
    expect(pgnText(0x0ef00)).toBe("Proprietary A (0x0EF00)");
    expect(pgnText(0x0fe00)).toBe("PGN 0x0FE00");
    expect(pgnText(0x0fef1)).toBe("Cruise Control/Vehicle Speed 1 [CCVS1] (0x0FEF1)");
    expect([0x10, 0x11, 0x13, 0x20, 0xff, 0x05].map(tpCmControlName)).toEqual([
      "RTS",
      "CTS",
      "EOM_ACK",
      "BAM",
      "ABORT",
      "0x05",
    ]);
  });

  it("keeps a reassembled request's own group when meta carries one", () => {
    const meta: J1939Meta = {
      pgn: 0xfeec,
      priority: 6,
      sourceAddress: 0,
      tpKind: "payload",
      totalBytes: 18,
      totalPackets: 3,
      targetPgn: 0xfeec,
      viaTransport: "rts_cts",
      sequenceNumber: 3,
    };
    const hint = j1939Hint([...hex("57 56 57"), 0], "response", { transportProtocol: "j1939", j1939Meta: meta });
    expect(hint?.summary).toBe("J1939 | TP Payload | Vehicle Identification [VI] (0x0FEEC)");
    expect(lines(hint)).toContain("Transport=Reassembled via RTS/CTS");
    expect(lines(hint)).not.toContain("Target PGN=Vehicle Identification [VI] (0x0FEEC)");
    expect(lines(hint).at(-1)).toBe("VIN=WVW[57 56 57 00]");
  });
});
