#include "platform/files.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/test_env.hpp"

namespace qv::platform {
namespace {
namespace fs = std::filesystem;
using testing::ScratchDir;

std::span<const unsigned char> bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(AtomicWrite, ReplacesContentKeepsModeAndLeavesNoTemporaryFile) {
    ScratchDir scratch;
    auto file = scratch.path() / "settings.json";
    ASSERT_TRUE(write_file_atomic(file, bytes("first version, rather long")));
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_TRUE(write_file_atomic(file, bytes("second")));
    auto back = read_file(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "second");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(scratch.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, FailsCleanlyWithoutTouchingTheOldFile) {
    ScratchDir scratch;
    auto missing_dir = scratch.path() / "nope" / "file.txt";
    auto r = write_file_atomic(missing_dir, bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("cannot create temporary file"), std::string::npos) << r.error();

    auto folder = scratch.path() / "folder";
    fs::create_directory(folder);
    auto onto_folder = write_file_atomic(folder, bytes("x"));
    ASSERT_FALSE(onto_folder);
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(AtomicWrite, EmptyAndBinaryContent) {
    ScratchDir scratch;
    auto file = scratch.path() / "b.bin";
    std::string binary("\0\xff\x01\n\r", 5);
    ASSERT_TRUE(write_file_atomic(file, bytes(binary)));
    EXPECT_EQ(*read_file(file), binary);
    ASSERT_TRUE(write_file_atomic(file, {}));
    EXPECT_EQ(*read_file(file), "");
}

TEST(NormalizePath, Table) {
    ScratchDir scratch;
    const fs::path root = fs::canonical(scratch.path());
    fs::create_directories(root / "real" / "sub");
    fs::create_directory_symlink(root / "real", root / "link");
    std::ofstream(root / "real" / "f.txt") << "x";

    struct Case {
        fs::path in;
        fs::path want;  // empty: refused
    };
    const Case cases[] = {
        {root / "real" / "f.txt", root / "real" / "f.txt"},
        {root / "link" / "f.txt", root / "real" / "f.txt"},            // symlink resolved
        {root / "real" / "sub" / ".." / "f.txt", root / "real" / "f.txt"},
        {root / "link" / "new" / "x.txt", root / "real" / "new" / "x.txt"},  // missing tail kept
        {root / "real" / "sub" / "", root / "real" / "sub"},            // trailing slash dropped
        {root / "missing" / ".." / ".." / "etc", root.parent_path() / "etc"},
        {"relative/path", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto got = normalize_path(c.in);
        if (c.want.empty()) {
            EXPECT_FALSE(got) << c.in;
        } else {
            ASSERT_TRUE(got) << c.in << ": " << got.error();
            EXPECT_EQ(*got, c.want) << c.in;
        }
    }
}

}  // namespace
}  // namespace qv::platform
