// Background worker of the ECU list: counts the identifiers it is sent and
// answers with the sorted list once a request's last part is in. The buffers
// arrive moved, not copied.

import { EcuCountAccumulator, type EcuCountRequest } from "../engine";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<EcuCountRequest>) => void) | null;
  postMessage(message: unknown): void;
};

/** An ArrayBuffer whose memory can be given back at once (moving it into an empty one). */
type Releasable = ArrayBuffer & { transfer?: (length: number) => ArrayBuffer };

const tally = new EcuCountAccumulator();

scope.onmessage = (event) => {
  const request = event.data;
  const reply = tally.take(request);
  if (reply) scope.postMessage(reply);
  // This worker allocates next to nothing, so its engine would collect the
  // buffers it was handed only much later: free them now.
  const buffers = request.kind === "frames" ? [request.ids] : [request.txIds, request.rxIds, request.hasRx];
  for (const b of buffers as Releasable[]) b.transfer?.(0);
};
