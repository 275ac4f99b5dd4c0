// The pass-thru commands: `j2534_enumerate_devices` and `j2534_check_bridge`
// (window thread), `j2534_connect` and `j2534_disconnect`. (`send_can_frame`
// sends on whichever connection is live: the program's start-up adds it.)
#pragma once

#include "core/command_table.hpp"

namespace qv::j2534 {

void add_commands(core::CommandTable& table);

}  // namespace qv::j2534
