// The commands of live capture: the logger stream (`connect`, `disconnect`),
// discovery (`start_mdns_discovery`, `stop_mdns_discovery`,
// `get_discovered_services`), SocketCAN (`list_socketcan_interfaces`,
// `get_socketcan_interface_info`, `connect_socketcan`) and
// `get_can_bus_health`. (`get_status` belongs to the core; `send_can_frame`,
// which sends on whichever connection is live, to the program's start-up.)
#pragma once

#include "core/command_table.hpp"

namespace qv::capture {

void add_commands(core::CommandTable& table);

}  // namespace qv::capture
