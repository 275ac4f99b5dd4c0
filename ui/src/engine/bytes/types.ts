// Records of a protocol hint: the one-line reading of a transport message and
// its detail lines.

import type { J1939Meta, MessageKind, Tp20Meta, TransportProtocol } from "../transport/types";

/** Bytes as the hint builders read them: a message's `data` or any byte view. */
export type Bytes = ArrayLike<number>;

/** One detail line of a hint. */
export interface HintDetail {
  /** Label, e.g. "Source Address". */
  name: string;
  /** The reading. */
  value: string;
  /** Bytes behind the value as upper-case hex pairs ("F1 90"); a few J1939 identifier details carry "0x…". */
  rawBytes?: string;
  /** Plug-in fields only: byte position in the payload and declared length. */
  offset?: number;
  length?: number;
  /** Scaled J1939 fields only (read by the J1939 dashboard). */
  numericValue?: number;
  units?: string;
}

/** The hint of one message; an empty summary means there is none. */
export interface Hint {
  summary: string;
  details?: HintDetail[];
}

/** Class of a hinted message: status icon and hint-type filter. */
export type HintType = "request" | "positive" | "negative" | "busy";

/** The message fields hint building reads; all optional. */
export interface HintContext {
  txId?: number;
  rxId?: number;
  dlc?: number;
  transportProtocol?: TransportProtocol;
  messageKind?: MessageKind;
  tp20Meta?: Tp20Meta;
  j1939Meta?: J1939Meta;
}
