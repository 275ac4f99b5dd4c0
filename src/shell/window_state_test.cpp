/*
 * Exercises the window state file through real files in a scratch folder, always storing first and
 * then loading back. The cases cover a full round trip, the survival of other labels, partial
 * saves chosen by flags, a position that was never known, and recovery from text that does not
 * parse.
 */
#include "shell/window_state.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/test_env.hpp"

namespace qv::shell {
namespace {
namespace fs = std::filesystem;

TEST(WindowStateFile, SaveLoadAndKeepOtherWindows) {
    platform::testing::ScratchDir scratch;
    // The "cfg" folder is not created here, so the first store also has to create the parent
    // folder.
    const fs::path file = scratch.path() / "cfg" / kWindowStateFile;
    EXPECT_EQ(load_window_state(file, "main").value(), std::nullopt);  // first start

    std::ofstream(scratch.path() / "seed.json") << "";
    // The initialisers follow the member order: width, height, x, y, maximized, visible,
    // decorated, fullscreen.
    WindowState s{1280, 800, 40, 60, true, true, false, false};
    ASSERT_TRUE(store_window_state(file, "main", s));
    EXPECT_EQ(load_window_state(file, "main").value(), s);

    // Another window's entry survives a save of "main".
    auto text = platform::read_file(file).value();
    auto j = nlohmann::json::parse(text);
    j["other"] = {{"width", 10}, {"height", 20}};
    // The temporary stream closes at the end of this statement, so the edited text is on disk
    // before the next store reads it.
    std::ofstream(file) << j.dump();
    s.width = 1500;
    ASSERT_TRUE(store_window_state(file, "main", s));
    EXPECT_EQ(load_window_state(file, "other").value()->width, 10);
    EXPECT_EQ(load_window_state(file, "main").value()->width, 1500);
}

TEST(WindowStateFile, FlagsSelectAspects) {
    platform::testing::ScratchDir scratch;
    const fs::path file = scratch.path() / kWindowStateFile;
    WindowState first{800, 600, 1, 2, false, true, true, false};
    ASSERT_TRUE(store_window_state(file, "main", first));
    WindowState second{1000, 700, 5, 6, true, false, false, true};
    // The mask is 1 | 4 = 5, so `second` may change just width, height and maximized; its other
    // values differ from `first` to expose any leak.
    ASSERT_TRUE(store_window_state(file, "main", second, kStateSize | kStateMaximized));
    auto got = load_window_state(file, "main").value().value();
    EXPECT_EQ(got.width, 1000);
    EXPECT_TRUE(got.maximized);
    EXPECT_EQ(got.x, 1);           // position untouched
    EXPECT_TRUE(got.visible);      // visibility untouched
    EXPECT_FALSE(got.fullscreen);  // full screen untouched
}

TEST(WindowStateFile, UnknownPositionIsNotWrittenAndDamageIsReported) {
    platform::testing::ScratchDir scratch;
    const fs::path file = scratch.path() / kWindowStateFile;
    WindowState s;
    s.width = 1800;
    s.height = 1200;
    ASSERT_TRUE(store_window_state(file, "main", s));
    auto got = load_window_state(file, "main").value().value();
    EXPECT_FALSE(got.x.has_value());

    std::ofstream(file) << "{not json";
    // The result is false only for an error; a merely missing entry would be true and hold an
    // empty optional.
    EXPECT_FALSE(load_window_state(file, "main"));
    // Saving replaces a damaged file instead of failing for ever.
    ASSERT_TRUE(store_window_state(file, "main", s));
    EXPECT_TRUE(load_window_state(file, "main").value().has_value());
}

}  // namespace
}  // namespace qv::shell
