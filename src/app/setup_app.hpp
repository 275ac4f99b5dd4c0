// The set-up step, run once on the event-loop thread
// when the loop is ready.
#pragma once

#include <expected>
#include <string>

#include "menu/menu_facility.hpp"

namespace qv::app {

// Builds the menu from the English default labels and installs it (a menu
// installed before is released). The error is the builder's or facility's
// text; run() then ends the program with
// crash::panic("Failed to setup app: " + error).
std::expected<void, std::string> setup_app(menu::MenuFacility& menu);

}  // namespace qv::app
