// The hint of one transport message: transport-level builders first, then the
// protocol plug-ins, then the OBD-II, KWP2000 and UDS readings.

import { forgetPluginConversation, pluginHint, rememberPluginConversation } from "../plugins";
import type { Direction, TransportMessage } from "../transport/types";
import { HEX2, hexNoPad, isMostlyPrintable, printableText } from "../bytes";
import { kwpIdentifierText } from "./text";
import {
  kwpServiceNames,
  nrcNames,
  obdMode01PidNames,
  obdMode09PidNames,
  obdModeNames,
  udsServiceNames,
} from "./tables";
import { ccpHint, j1939Hint, tp20ControlHint, xcpHint } from "./transportHints";
import { udsServiceDetails } from "./uds";
import type { Bytes, Hint, HintContext } from "../bytes";

/** True for the OBD-II modes 0x01-0x0A and every UDS or KWP2000 service. */
export function isKnownService(sid: number): boolean {
  return (sid >= 0x01 && sid <= 0x0a) || udsServiceNames[sid] !== undefined || kwpServiceNames[sid] !== undefined;
}

/** TP2.0 and K-Line carry KWP2000: its names take precedence there. */
export function isKwpTransport(context: HintContext): boolean {
  return context.transportProtocol === "tp20" || context.transportProtocol === "kline";
}

function noHint(): Hint {
  return { summary: "" };
}

function kwpParts(sid: number, name: string, data: Bytes, positive: boolean, parts: string[]): void {
  parts.push((positive ? "KWP Response: " : "KWP Request: ") + name);
  if (sid === 0x1a && data.length >= 2) parts.push(kwpIdentifierText(data[1]));
}

const EMPTY_CONTEXT: HintContext = {};

/** The hint context of a stored message: every field hint building reads. */
export function hintContextOf(message: TransportMessage): HintContext {
  return {
    txId: message.txId,
    rxId: message.rxId,
    dlc: message.dlc,
    transportProtocol: message.transportProtocol,
    messageKind: message.messageKind,
    tp20Meta: message.tp20Meta,
    j1939Meta: message.j1939Meta,
  };
}

/** `computeHint` of a stored message. */
export function messageHint(message: TransportMessage): Hint {
  return computeHint(message.data, message.direction, hintContextOf(message));
}

/**
 * The hint of a message payload. Never fails: whatever cannot be read gives
 * the summary "". Updates the plug-in conversation map as a side effect.
 */
export function computeHint(data: Bytes, direction: Direction, context: HintContext = EMPTY_CONTEXT): Hint {
  const n = data.length;
  if (n === 0) return noHint();

  const tp20 = tp20ControlHint(data, context);
  if (tp20) return tp20;

  const tp = context.transportProtocol;
  if (tp === "ccp") return ccpHint(data, direction) ?? noHint();
  if (tp === "xcp") return xcpHint(data, direction) ?? noHint();
  if (tp === "j1939") return j1939Hint(data, direction, context) ?? noHint();

  const prefix = tp === "tp20" ? "SAE TP2.0 | " : tp === "kline" ? "K-Line | " : "";

  const f = data[0];
  const isResponse = direction === "response";
  const sid = isResponse && f === 0x7f && n >= 2 ? data[1] : isResponse && f >= 0x40 ? f - 0x40 : f;
  const positive = isResponse && f >= 0x40;

  const { txId, rxId } = context;
  const haveIds = txId !== undefined && rxId !== undefined;
  const plugin = pluginHint(data, direction, context);
  if (plugin) {
    if (direction === "request" && haveIds) rememberPluginConversation(txId, rxId, plugin.pluginId);
    const summary = prefix + plugin.hint;
    return plugin.details.length > 0 ? { summary, details: plugin.details } : { summary };
  }
  // A standard request ends the pair's plug-in conversation.
  if (direction === "request" && haveIds && isKnownService(sid)) forgetPluginConversation(txId, rxId);

  const kwpFirst = tp === "tp20" || tp === "kline";

  if (f === 0x7f && n >= 3) {
    const s = data[1];
    const service =
      (kwpFirst ? (kwpServiceNames[s] ?? udsServiceNames[s]) : (udsServiceNames[s] ?? kwpServiceNames[s])) ??
      "Service " + hexNoPad(s);
    const nrc = nrcNames[data[2]] ?? "NRC " + hexNoPad(data[2]);
    return { summary: `${prefix}Negative Response: ${service} - ${nrc}` };
  }

  const parts: string[] = [];
  const obdName = sid >= 0x01 && sid <= 0x0a && (tp === "kline" || context.dlc === 8) ? obdModeNames[sid] : undefined;
  let name: string | undefined;
  if (obdName !== undefined) {
    parts.push((positive ? "OBD-II Response: " : "OBD-II Request: ") + obdName);
    if (n >= 2) {
      const pid = sid === 0x01 ? obdMode01PidNames[data[1]] : sid === 0x09 ? obdMode09PidNames[data[1]] : undefined;
      if (pid !== undefined) parts.push("PID: " + pid);
    }
  } else if (kwpFirst && (name = kwpServiceNames[sid]) !== undefined) {
    kwpParts(sid, name, data, positive, parts);
  } else if ((name = udsServiceNames[sid]) !== undefined) {
    parts.push((positive ? "UDS Response: " : "UDS Request: ") + name);
    if (n >= 2) udsServiceDetails(sid, data, positive, parts);
  } else if ((name = kwpServiceNames[sid]) !== undefined) {
    kwpParts(sid, name, data, positive, parts);
  } else if (!isKnownService(sid)) {
    parts.push(`Non-standard ${isResponse ? "Response" : "Request"}: Service ${HEX2[f]}`);
  }

  if (isResponse && n >= 2) {
    const start = sid === 0x22 && n >= 4 ? 3 : sid === 0x1a && n >= 3 ? 2 : positive ? 1 : 0;
    if (start < n && isMostlyPrintable(data, start)) parts.push(`ASCII: "${printableText(data, start)}"`);
  }

  return parts.length === 0 ? noHint() : { summary: prefix + parts.join(" | ") };
}
