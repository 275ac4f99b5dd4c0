// The commands of live capture: the logger stream (`connect`, `disconnect`),
// discovery (`start_mdns_discovery`, `stop_mdns_discovery`,
// `get_discovered_services`), SocketCAN (`list_socketcan_interfaces`,
// `get_socketcan_interface_info`, `connect_socketcan`) and
// `get_can_bus_health`. (`get_status` belongs to the core.) Also the sending
// of one frame on a SocketCAN connection, for the pass-thru module's
// `send_can_frame`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/command_table.hpp"

namespace qv::capture {

void add_commands(core::CommandTable& table);

// One frame typed by the user, for `send_can_frame` on a SocketCAN connection.
struct SocketCanTxFrame {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> data;
    bool extended = false;
    bool is_fd = false;
    bool bitrate_switch = false;
};

// Sends the frame on the live SocketCAN interface: "No active connection"
// without one, "Cannot transmit in listen-only mode" in listen-only access;
// otherwise the kernel's refusal ("Failed to send CAN frame on <if>: <reason>").
// The frame is not looped back to local sockets, so the receiver does not
// record it a second time (the interface records what it sent).
std::expected<void, std::string> send_socketcan_frame(core::AppState& state, const SocketCanTxFrame& frame);

}  // namespace qv::capture
