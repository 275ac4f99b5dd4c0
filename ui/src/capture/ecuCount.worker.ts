// Background worker of the ECU list: counts the identifiers it is sent and
// answers with the sorted list. The buffers arrive moved, not copied.

import { handleEcuCountRequest, type EcuCountRequest } from "../engine";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<EcuCountRequest>) => void) | null;
  postMessage(message: unknown): void;
};

/** An ArrayBuffer whose memory can be given back at once (moving it into an empty one). */
type Releasable = ArrayBuffer & { transfer?: (length: number) => ArrayBuffer };

scope.onmessage = (event) => {
  const request = event.data;
  scope.postMessage(handleEcuCountRequest(request));
  // A recount hands over 4 bytes per stored frame. This worker allocates
  // next to nothing, so its engine would collect the buffers only much later:
  // free them now.
  const buffers = request.kind === "frames" ? [request.ids] : [request.txIds, request.rxIds, request.hasRx];
  for (const b of buffers as Releasable[]) b.transfer?.(0);
};
