// The set-up step installs the default menu.
#include <gtest/gtest.h>

#include "app/setup_app.hpp"
#include "core/menu_labels.hpp"
#include "menu/menu_facility.hpp"
#include "menu/menu_model.hpp"

using namespace qv::app;

// The expected bar is built afresh from the same default labels, so whole menus are compared and
// no label text is repeated here.
TEST(SetupApp, InstallsTheDefaultMenu) {
    qv::menu::MemoryMenuFacility menu;
    ASSERT_TRUE(setup_app(menu));
    auto bar = menu.snapshot();
    ASSERT_TRUE(bar);
    EXPECT_EQ(*bar, *qv::menu::build_menu(qv::core::default_menu_labels()));
}
