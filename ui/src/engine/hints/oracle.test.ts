// Cross-checks what the hints recognise (UDS services, data identifiers,
// negative response codes, OBD-II modes and PIDs, J1939 groups and addresses)
// against Wireshark's uds, obd-ii and j1939 dissectors on generated traffic.
// The wording is ours; only the recognition is compared. Runs only where
// tshark is installed.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { resetJ1939Catalog } from "../j1939/catalog";
import { clearPluginRegistry } from "../plugins/registry";
import { IsoTpDecoder } from "../transport/isotp";
import { J1939TpDecoder } from "../transport/j1939";
import type { CanFrame, TransportMessage } from "../transport/types";
import { messageHint } from "./computeHint";
import { hexPad } from "../bytes";
import {
  nrcNames,
  obdMode01PidNames,
  obdMode09PidNames,
  obdModeNames,
  udsRoutineControlNames,
  udsServiceNames,
  udsSessionNames,
} from "./tables";
import { seededRandom } from "../../testing";
import { tshark, tsharkSession } from "../../testing/tshark";

const session = tshark ? tsharkSession("quorvane-hints-oracle-") : undefined;
beforeAll(() => {
  clearPluginRegistry();
  resetJ1939Catalog();
});
afterAll(() => session?.dispose());

/** One row of the named fields per frame, in frame order; frame i is stamped i seconds. */
function dissect(frames: CanFrame[], args: string[], fields: string[]): Array<Record<string, string>> {
  const stamped = frames.map((f, i) => ({ ...f, timestamp_us: i * 1_000_000 }));
  const rows = session!.dissect(stamped, args, fields);
  expect(rows).toHaveLength(frames.length);
  return rows.map((values) => Object.fromEntries(fields.map((f, i) => [f, values[i] ?? ""])));
}

const can = (id: number, data: number[]): CanFrame => ({
  timestamp_us: 0,
  id,
  extended: id > 0x7ff,
  is_fd: false,
  dlc: data.length,
  data,
});
// Repeated fields come as a comma-separated list; the hints show the first.
const num = (text: string) => Number(text.split(",")[0]);

/** One message per frame: only Single Frames are generated. */
function isoTpMessages(frames: CanFrame[]): TransportMessage[] {
  const d = new IsoTpDecoder();
  return frames.map((f, i) => {
    const m = d.processFrame(f, i);
    if (!m) throw new Error(`frame ${i} gave no message`);
    return m;
  });
}

describe.skipIf(tshark === undefined)(
  `recognition against tshark${tshark ? "" : " (skipped: tshark is not installed)"}`,
  () => {
    it("UDS services, data identifiers, sessions, routines and negative responses", () => {
      const rnd = seededRandom(0x0d5);
      const int = (n: number) => Math.floor(rnd() * n);
      const sids = udsServiceNames.flatMap((name, sid) => (name === undefined ? [] : [sid]));
      const frames: CanFrame[] = [];
      for (let i = 0; i < 1500; i++) {
        const sid = sids[int(sids.length)];
        const kind = rnd();
        let payload: number[];
        let id: number;
        if (kind < 0.45) {
          payload = [sid, ...Array.from({ length: 1 + int(5) }, () => int(256))];
          id = 0x7e0;
        } else if (kind < 0.85) {
          payload = [sid + 0x40, ...Array.from({ length: 1 + int(5) }, () => int(256))];
          id = 0x7e8;
        } else {
          payload = [
            0x7f,
            sid,
            [0x10, 0x11, 0x12, 0x13, 0x22, 0x31, 0x33, 0x35, 0x78, 0x7e, 0x7f, 0x07, 0x93][int(13)],
          ];
          id = 0x7e8;
        }
        // Mostly defined sub-functions, so the detail readers run too.
        if ((sid === 0x31 || sid === 0x10) && payload[0] !== 0x7f && rnd() < 0.8) payload[1] = 1 + int(3);
        const data = [payload.length, ...payload];
        frames.push(can(id, rnd() < 0.5 ? data : data.concat(new Array(8 - data.length).fill(0xaa))));
      }
      const rows = dissect(
        frames,
        ["-o", "iso15765.can.ids:0x600-0x7ff", "-d", "iso15765.subdissector,uds"],
        [
          "uds.sid",
          "uds.reply",
          "uds.rdbi.data_identifier",
          "uds.wdbi.data_identifier",
          "uds.err.sid",
          "uds.err.code",
          "uds.dsc.type",
          "uds.rc.type",
          "uds.rc.identifier",
        ],
      );
      const messages = isoTpMessages(frames);
      let dids = 0;
      let negatives = 0;
      let routines = 0;
      rows.forEach((row, i) => {
        const summary = messageHint(messages[i]).summary;
        if (row["uds.err.sid"] !== "") {
          const sid = num(row["uds.err.sid"]);
          const code = num(row["uds.err.code"]);
          const nrc = nrcNames[code] ?? `NRC ${code.toString(16).toUpperCase()}`;
          expect(summary, `frame ${i}`).toBe(`Negative Response: ${udsServiceNames[sid]} - ${nrc}`);
          negatives++;
          return;
        }
        const sid = num(row["uds.sid"]);
        const reply = num(row["uds.reply"]) === 1;
        expect(
          summary.startsWith(`UDS ${reply ? "Response" : "Request"}: ${udsServiceNames[sid]}`),
          `frame ${i}: ${summary}`,
        ).toBe(true);
        const did = row["uds.rdbi.data_identifier"] || row["uds.wdbi.data_identifier"];
        if (did !== "") {
          dids++;
          expect(summary, `frame ${i}`).toContain(`DID ${hexPad(num(did), 4)}`);
        }
        if (row["uds.dsc.type"] !== "") {
          const session = udsSessionNames[num(row["uds.dsc.type"]) & 0x7f];
          if (session !== undefined) expect(summary, `frame ${i}`).toContain(session);
        }
        const routine = row["uds.rc.type"] === "" ? undefined : udsRoutineControlNames[num(row["uds.rc.type"]) & 0x7f];
        if (routine !== undefined && row["uds.rc.identifier"] !== "") {
          expect(summary, `frame ${i}`).toContain(`${routine} | RID: ${hexPad(num(row["uds.rc.identifier"]), 4)}`);
          routines++;
        }
      });
      expect(dids).toBeGreaterThan(20);
      expect(negatives).toBeGreaterThan(100);
      expect(routines).toBeGreaterThan(5);
    });

    it("OBD-II modes and PIDs", () => {
      const rnd = seededRandom(0x0b0);
      const int = (n: number) => Math.floor(rnd() * n);
      const frames: CanFrame[] = [];
      for (let i = 0; i < 800; i++) {
        const mode = rnd() < 0.7 ? 0x01 : 0x09;
        const pid = int(mode === 1 ? 0x70 : 0x0c);
        const response = rnd() < 0.5;
        const payload = response ? [mode + 0x40, pid, ...Array.from({ length: 4 }, () => int(256))] : [mode, pid];
        const data = [payload.length, ...payload];
        // Diagnostic readers send padded 8-byte frames.
        frames.push(can(response ? 0x7e8 : 0x7df, data.concat(new Array(8 - data.length).fill(0x55))));
      }
      const rows = dissect(
        frames,
        ["-o", "iso15765.can.ids:0x600-0x7ff", "-d", "iso15765.subdissector,obd-ii"],
        ["obd-ii.mode", "obd-ii.mode01_pid", "obd-ii.mode09_pid"],
      );
      const messages = isoTpMessages(frames);
      let named = 0;
      rows.forEach((row, i) => {
        const summary = messageHint(messages[i]).summary;
        const mode = num(row["obd-ii.mode"]);
        const response = messages[i].direction === "response";
        const pidText = row["obd-ii.mode01_pid"] || row["obd-ii.mode09_pid"];
        const pid = pidText === "" ? undefined : num(pidText);
        const pidName = pid === undefined ? undefined : mode === 1 ? obdMode01PidNames[pid] : obdMode09PidNames[pid];
        const expected = `OBD-II ${response ? "Response" : "Request"}: ${obdModeNames[mode]}${pidName === undefined ? "" : ` | PID: ${pidName}`}`;
        expect(summary.split(" | ASCII")[0], `frame ${i}`).toBe(expected);
        if (pidName !== undefined) named++;
      });
      expect(named).toBeGreaterThan(300);
    });

    it("J1939 groups, priorities and addresses", () => {
      const rnd = seededRandom(0x1939);
      const int = (n: number) => Math.floor(rnd() * n);
      const pgns = [
        0xf004, 0xf003, 0xfeee, 0xfef1, 0xfee0, 0xfef7, 0xfeef, 0xea00, 0xef00, 0xe800, 0xff12, 0xfeca, 0x1fe00, 0xd000,
      ];
      const frames: CanFrame[] = [];
      for (let i = 0; i < 1000; i++) {
        const pgn = pgns[int(pgns.length)];
        const pf = (pgn >> 8) & 0xff;
        const ps = pf < 0xf0 ? int(256) : pgn & 0xff;
        const id = (int(8) << 26) | (((pgn >> 16) & 1) << 24) | (pf << 16) | (ps << 8) | int(256);
        frames.push(
          can(
            id >>> 0,
            Array.from({ length: pgn === 0xea00 ? 3 : 8 }, () => int(256)),
          ),
        );
      }
      const rows = dissect(
        frames,
        ["-d", "can.subdissector,j1939"],
        ["j1939.pgn", "j1939.priority", "j1939.src_addr", "j1939.dst_addr"],
      );
      const decoder = new J1939TpDecoder();
      rows.forEach((row, i) => {
        const m = decoder.processFrame(frames[i], i)!;
        const details = new Map((messageHint(m).details ?? []).map((d) => [d.name, d] as const));
        expect(num(details.get("PGN")!.rawBytes!), `frame ${i}`).toBe(num(row["j1939.pgn"]));
        expect(num(details.get("Priority")!.rawBytes!), `frame ${i}`).toBe(num(row["j1939.priority"]));
        expect(num(details.get("Source Address")!.rawBytes!), `frame ${i}`).toBe(num(row["j1939.src_addr"]));
        if (row["j1939.dst_addr"] === "") expect(details.get("Destination")?.value).toBe("Broadcast / Group Extension");
        else expect(num(details.get("Destination Address")!.rawBytes!), `frame ${i}`).toBe(num(row["j1939.dst_addr"]));
      });
    });
  },
);
