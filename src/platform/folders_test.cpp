/*
 * Checks the folder lookups and the creation of private folders by changing environment variables
 * and looking at the results on disk. The environment belongs to the whole process, so each change
 * goes through a ScopedEnv that puts the old value back. ScratchDir is declared before TMPDIR is
 * changed, because it takes its own place from the temporary folder in force; it is also destroyed
 * last, after the variables are restored. The runtime tests unset XDG_RUNTIME_DIR to reach the
 * fallback.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/test_env.hpp"

namespace qv::platform {
namespace {
using testing::ScopedEnv;
using testing::ScratchDir;

TEST(Folders, XdgVariablesWinAndRelativeValuesAreIgnored) {
    // Fixes HOME so that the fallback paths in the table do not depend on who runs the test.
    ScopedEnv home("HOME", "/home/someone");
    struct Case {
        const char* config;
        const char* data;
        const char* tmp;
        const char* want_config;
        const char* want_data;
        const char* want_tmp;
    };
    const Case cases[] = {
        {"/x/cfg", "/x/data", "/x/tmp", "/x/cfg", "/x/data", "/x/tmp"},
        {nullptr, nullptr, nullptr, "/home/someone/.config", "/home/someone/.local/share", "/tmp"},
        // The XDG rules say relative values are invalid and must be ignored.
        {"rel/cfg", "rel/data", "rel/tmp", "/home/someone/.config", "/home/someone/.local/share", "/tmp"},
    };
    for (const auto& c : cases) {
        // Each set lasts for one pass of the loop; a nullptr removes the variable instead of
        // setting it.
        ScopedEnv a("XDG_CONFIG_HOME", c.config), b("XDG_DATA_HOME", c.data), d("TMPDIR", c.tmp);
        EXPECT_EQ(config_home(), c.want_config);
        EXPECT_EQ(data_home(), c.want_data);
        EXPECT_EQ(temp_dir(), c.want_tmp);
    }
    // Set again because the loop's value was undone at the end of its last pass.
    ScopedEnv a("XDG_CONFIG_HOME", "/x/cfg");
    EXPECT_EQ(app_config_dir("org.example.app"), "/x/cfg/org.example.app");
}

TEST(Folders, RuntimeDirFallsBackToAPrivateFolder) {
    ScratchDir scratch;
    ScopedEnv run("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmp("TMPDIR", scratch.path().c_str());
    auto dir = runtime_dir();
    ASSERT_TRUE(dir) << dir.error();
    struct stat st {};
    // lstat, so that a link in the folder's place would show up as a link and fail the check
    // below.
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder others can enter is made private again.
    ASSERT_EQ(::chmod(dir->c_str(), 0755), 0);
    // This call finds the folder already there with mode 0755 and has to bring it back to 0700,
    // not merely accept it.
    auto again = runtime_dir();
    ASSERT_TRUE(again);
    ASSERT_EQ(::lstat(again->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Folders, RuntimeDirRefusesASymlinkPlantedInItsPlace) {
    ScratchDir scratch;
    ScopedEnv run("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmp("TMPDIR", scratch.path().c_str());
    std::filesystem::create_directory(scratch.path() / "elsewhere");
    // The link leads to a real folder of the same user, so a check that followed it would find
    // nothing wrong. Only looking at the link itself can refuse it.
    std::filesystem::create_directory_symlink(scratch.path() / "elsewhere",
                                              scratch.path() / ("quorvane-runtime-" + std::to_string(getuid())));
    auto dir = runtime_dir();
    ASSERT_FALSE(dir);
    EXPECT_NE(dir.error().find("is not a folder of this user"), std::string::npos) << dir.error();
}

TEST(Folders, PrivateTempDirIsOursAlone) {
    ScratchDir scratch;
    ScopedEnv tmp("TMPDIR", scratch.path().c_str());
    // The name must match the one private_temp_dir builds, as the link is planted under it further
    // down.
    const auto expected = scratch.path() / ("quorvane-" + std::to_string(getuid()));
    auto dir = private_temp_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, expected);
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(*dir, temp_dir());

    // A link planted under the name is not followed: a fresh folder instead.
    std::filesystem::remove(expected);
    // The earlier folder was empty, so the plain remove above has freed the name for the link.
    std::filesystem::create_directory(scratch.path() / "elsewhere");
    std::filesystem::create_directory_symlink(scratch.path() / "elsewhere", expected);
    auto other = private_temp_dir();
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(*other, expected);
    // The replacement still lies directly in the temporary folder, as a sibling of the refused
    // name, and gets the same type and mode checks as the first.
    EXPECT_EQ(other->parent_path(), scratch.path());
    ASSERT_EQ(::lstat(other->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Folders, EnsureDirCreatesParents) {
    ScratchDir scratch;
    // Three levels are missing, so creation has to work from "a" downwards.
    auto deep = scratch.path() / "a" / "b" / "c";
    ASSERT_TRUE(ensure_dir(deep));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_TRUE(ensure_dir(deep));  // existing: fine
}

}  // namespace
}  // namespace qv::platform
