// The class of a hinted message: status icon, hint-type filter and report.

import { J1939_REQUEST_PGN } from "../transport/j1939";
import type { Direction } from "../transport/types";
import type { Bytes, HintContext, HintType } from "../bytes";

/** "request", "positive", "negative" or "busy", by the first rule that applies. */
export function classifyHintType(data: Bytes, direction: Direction, context: HintContext = {}): HintType {
  const n = data.length;
  const tp = context.transportProtocol;
  if (tp === "tp20" && context.messageKind === "transport" && context.tp20Meta) {
    if (context.tp20Meta.kind === "channel_reject") return "negative";
    return direction === "response" ? "positive" : "request";
  }
  if (tp === "ccp" && direction === "response" && n >= 2) {
    if (data[0] === 0xff) return data[1] === 0 ? "positive" : "negative";
    return "request";
  }
  if (tp === "xcp" && direction === "response" && n >= 1) {
    const b = data[0];
    if (b === 0xff) return "positive";
    if (b === 0xfe) return "negative";
    if (b === 0xfd || b === 0xfc) return "busy";
    return "positive";
  }
  if (tp === "j1939") {
    const meta = context.j1939Meta;
    if (meta?.pgn === J1939_REQUEST_PGN) return "request";
    if (meta?.tpKind === "cm_abort") return "negative";
    if (meta?.tpKind === "cm_cts") return "busy";
    return direction === "request" ? "request" : "positive";
  }
  if (direction === "request" || n === 0) return "request";
  const f = data[0];
  if (f === 0x7f && n >= 3) return data[2] === 0x21 || data[2] === 0x78 ? "busy" : "negative";
  return f >= 0x40 ? "positive" : "request";
}
