// Background worker of the ECU list: counts the identifiers it is sent and
// answers with the sorted list. The buffers arrive moved, not copied.

import { handleEcuCountRequest, type EcuCountRequest } from "../engine";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<EcuCountRequest>) => void) | null;
  postMessage(message: unknown): void;
};

scope.onmessage = (event) => {
  scope.postMessage(handleEcuCountRequest(event.data));
};
