#pragma once

#include "app/commands.hpp"

namespace qv::pcapng {
// Adds `parse_pcapng` to the command table.
void add_commands(qv::app::CommandTable& table);
}  // namespace qv::pcapng
