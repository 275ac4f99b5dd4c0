/*
 * Builds the menu bar first and installs it only on success, so a build error leaves the facility
 * untouched.
 */
#include "setup_app.hpp"

#include "core/menu_labels.hpp"
#include "menu/menu_model.hpp"

namespace qv::app {

std::expected<void, std::string> setup_app(menu::MenuFacility& menu) {
    auto bar = menu::build_menu(core::default_menu_labels());
    if (!bar) return std::unexpected(bar.error());
    return menu.install(*bar);
}

}  // namespace qv::app
