#pragma once

#include "core/command_table.hpp"

namespace qv::shell {

// Adds the desktop commands that need no window: `reveal_in_file_manager`
// ({path} -> null once the file manager was asked) and `open_manual`
// ({language} -> null once the PDF viewer was started).
void add_commands(qv::core::CommandTable& table);

}  // namespace qv::shell
