// The core's own commands.
#pragma once

#include "command_table.hpp"

namespace qv::core {

// get_platform_info and sentry_test_event (window thread) and get_status
// (task: snapshot_status of AppState).
void add_commands(CommandTable& table);

}  // namespace qv::core
