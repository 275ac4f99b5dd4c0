// The menu commands of the interface: `set_menu_labels`,
// `set_check_menu_item`, `set_menu_item_enabled`, `update_recent_files_menu`,
// `update_plugins_menu` and `update_connections_menu`. They act on the
// context's menu facility; without one they answer "No menu found".
#pragma once

#include "core/command_table.hpp"

namespace qv::menu {

void add_commands(core::CommandTable& table);

}  // namespace qv::menu
