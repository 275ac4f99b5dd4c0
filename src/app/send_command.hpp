// `send_can_frame`: one frame typed by the user, sent on whichever connection
// is live. It stands above the live sources because it picks between them:
// SocketCAN sends at once through the capture module; a pass-thru or gs_usb
// connection queues the frame for its connection task and answers once the
// task has written it, with the bridge's error when the adapter refused it.
#pragma once

#include "core/command_table.hpp"

namespace qv::app {

// Adds `send_can_frame` ({id, data, extended, isFd, bitrateSwitch?} -> null).
// By connection type: "socketcan" sends on the live interface; "j2534" needs a
// running connection ("No active connection"), queues the frame after the
// channel's checks and waits for its outcome; any other type is refused with "Send is only supported
// for J2534 connections on Windows".
void add_send_command(core::CommandTable& table);

}  // namespace qv::app
