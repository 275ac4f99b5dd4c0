export { computeHint, hintContextOf, isKnownService, isKwpTransport, messageHint } from "./computeHint";
export { classifyHintType } from "./classify";
export {
  ccpHint,
  j1939Hint,
  pgnText,
  tp20ControlHint,
  tp20TimingText,
  tpCmControlName,
  xcpHint,
} from "./transportHints";
export type { Tp20TimingParameter } from "./transportHints";
export { didText, kwpIdentifierText } from "./text";
export { udsServiceDetails } from "./uds";
export * from "./tables";
