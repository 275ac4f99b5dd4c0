// Public surface of the analysis engine. Other folders import from here only.

// --- transport reassembly ---------------------------------------------------
export type {
  CanFrame,
  DecoderFrame,
  Direction,
  TransportProtocol,
  MessageKind,
  PairingType,
  AddressingMode,
  Tp20Meta,
  Tp20MetaKind,
  TpKind,
  J1939ViaTransport,
  J1939Meta,
  TransportMessage,
} from "./transport/types";
export { isRequestSid, isResponseSid, isResponsePendingNrc } from "./transport/types";
// --- end transport reassembly -----------------------------------------------
