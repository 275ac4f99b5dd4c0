#pragma once

#include "core/command_table.hpp"

namespace qv::pcapng {
// Adds `parse_pcapng` to the command table.
void add_commands(qv::core::CommandTable& table);
}  // namespace qv::pcapng
