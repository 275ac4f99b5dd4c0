// Ending whatever live source is active, before a file replaces the capture.

import { disconnect, disconnectJ2534, type ConnectionType } from "../host";

/**
 * The native stop of each connection type: a pass-thru or gs_usb session ends
 * through its own command, which closes the adapter and ends the bridge.
 */
export const LIVE_STOPS: Record<ConnectionType, () => Promise<void>> = {
  tcp: disconnect,
  socketcan: disconnect,
  j2534: disconnectJ2534,
};

/**
 * Ends the live source of the given type through its own stop, then marks the
 * status inactive (`markInactive`), so that no live frame lands in a capture
 * loaded afterwards. Rejects with the stop's error; the status then stays.
 */
export async function endLiveSource(
  connectionType: ConnectionType,
  markInactive: () => void,
  stops: Record<ConnectionType, () => Promise<void>> = LIVE_STOPS,
): Promise<void> {
  await (stops[connectionType] ?? disconnect)();
  markInactive();
}
