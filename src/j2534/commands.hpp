// The pass-thru commands: `j2534_enumerate_devices` and `j2534_check_bridge`
// (window thread), `j2534_connect`, `send_can_frame` and `j2534_disconnect`.
#pragma once

#include "core/command_table.hpp"

namespace qv::j2534 {

void add_commands(core::CommandTable& table);

}  // namespace qv::j2534
