/*
 * Exercises the file helpers against a real filesystem: atomic replacement, path normalisation,
 * opens that refuse links, and reads with a size limit. Each test builds its files inside its own
 * ScratchDir, which is deleted when the test ends. Tests that compare resolved paths or open
 * folders without following links first pass the scratch path through fs::canonical, so a link in
 * the temporary folder's own path cannot disturb the result. Results are expected-like values, so
 * an ASSERT guards most dereferences and failure texts are matched by a fragment.
 */
#include "platform/files.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/test_env.hpp"

namespace qv::platform {
namespace {
namespace fs = std::filesystem;
using testing::ScratchDir;

// Views the characters without copying, so the string must outlive the span. A temporary passed
// inside a call lives until that call returns. The length comes from the view, so NUL bytes are
// kept.
std::span<const unsigned char> bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(AtomicWrite, ReplacesContentKeepsModeAndLeavesNoTemporaryFile) {
    ScratchDir scratch;
    auto file = scratch.path() / "settings.json";
    ASSERT_TRUE(write_file_atomic(file, bytes("first version, rather long")));
    // The mode is set on the old file, between the two writes, so the later stat shows whether the
    // replacement took it over.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    // Shorter than the first text on purpose: 6 bytes over 26. An overwrite in place without
    // truncation would leave 20 old bytes behind and fail the comparison.
    ASSERT_TRUE(write_file_atomic(file, bytes("second")));
    auto back = read_file(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "second");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int entries = 0;
    // A temporary file left beside the target would raise the count to 2.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(scratch.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, FailsCleanlyWithoutTouchingTheOldFile) {
    ScratchDir scratch;
    // The parent folder "nope" does not exist, so the write has to fail at its first step, before
    // there is a temporary file to rename.
    auto missing_dir = scratch.path() / "nope" / "file.txt";
    auto r = write_file_atomic(missing_dir, bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("cannot create temporary file"), std::string::npos) << r.error();

    auto folder = scratch.path() / "folder";
    fs::create_directory(folder);
    // The target name is taken by a folder, which a file cannot replace. The error must come back
    // and the folder must still be there.
    auto onto_folder = write_file_atomic(folder, bytes("x"));
    ASSERT_FALSE(onto_folder);
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(AtomicWrite, EmptyAndBinaryContent) {
    ScratchDir scratch;
    auto file = scratch.path() / "b.bin";
    // The explicit length is needed because the literal starts with NUL: without the 5 the string
    // would be empty and the binary case would test nothing.
    std::string binary("\0\xff\x01\n\r", 5);
    ASSERT_TRUE(write_file_atomic(file, bytes(binary)));
    EXPECT_EQ(*read_file(file), binary);
    // An empty span must shrink the existing 5-byte file to nothing, and reading it back must
    // succeed with an empty string instead of reporting an error.
    ASSERT_TRUE(write_file_atomic(file, {}));
    EXPECT_EQ(*read_file(file), "");
}

TEST(NormalizePath, Table) {
    ScratchDir scratch;
    // The expected results are built from this root and compared exactly, so it has to be free of
    // links itself.
    const fs::path root = fs::canonical(scratch.path());
    fs::create_directories(root / "real" / "sub");
    fs::create_directory_symlink(root / "real", root / "link");
    std::ofstream(root / "real" / "f.txt") << "x";

    struct Case {
        fs::path in;
        fs::path want;  // empty: refused
    };
    // The "missing" row shows that normalising does not confine: the first ".." cancels "missing",
    // the second leaves root, and the result is "etc" beside root. The two rows with a NUL are
    // refused because system calls stop reading at that byte: a check would see only ".../real"
    // while the string goes on with "/../../etc".
    const Case cases[] = {
        {root / "real" / "f.txt", root / "real" / "f.txt"},
        {root / "link" / "f.txt", root / "real" / "f.txt"},  // symlink resolved
        {root / "real" / "sub" / ".." / "f.txt", root / "real" / "f.txt"},
        {root / "link" / "new" / "x.txt", root / "real" / "new" / "x.txt"},  // missing tail kept
        {root / "real" / "sub" / "", root / "real" / "sub"},                 // trailing slash dropped
        {root / "missing" / ".." / ".." / "etc", root.parent_path() / "etc"},
        {"relative/path", {}},
        {"", {}},
        {fs::path(std::string((root / "real").string() + std::string(1, '\0'))), {}},  // "real" would be checked
        {fs::path(std::string((root / "real").string() + std::string(1, '\0') + "/../../etc")), {}},
    };
    for (const auto& c : cases) {
        auto got = normalize_path(c.in);
        if (c.want.empty()) {
            EXPECT_FALSE(got) << c.in;
        } else {
            // ASSERT, not EXPECT, because the next line dereferences the result.
            ASSERT_TRUE(got) << c.in << ": " << got.error();
            EXPECT_EQ(*got, c.want) << c.in;
        }
    }
}

// A path is checked (resolved, found inside the allowed folder), and then a
// folder on it is swapped for a link to somewhere else before the file is
// opened. Opening through folder descriptors without following links must
// fail instead of reaching the other place.
TEST(OpenWithoutLinks, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
    ScratchDir scratch;
    const fs::path root = fs::canonical(scratch.path());
    const fs::path shared = root / "shared", elsewhere = root / "elsewhere";
    fs::create_directories(shared / "victim");
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "secret.txt") << "secret";
    std::ofstream(shared / "victim" / "secret.txt") << "mine";
    // Resolved while "victim" is still a real folder; the path text stays the same through the
    // swap below.
    const fs::path checked = *normalize_path(shared / "victim" / "secret.txt");

    // Moving the folder away frees its name for the link. Both places hold a "secret.txt", so an
    // open that followed the link would succeed and be noticed, instead of failing merely because
    // the file is missing.
    fs::rename(shared / "victim", shared / "moved");
    fs::create_directory_symlink(elsewhere, shared / "victim");

    auto at = open_parent_nofollow(checked);
    ASSERT_FALSE(at);
    // The reason is checked too, so a failure from some other cause does not pass for a refused
    // link.
    EXPECT_NE(at.error().find("it is a link"), std::string::npos) << at.error();
    EXPECT_FALSE(open_folder_nofollow(shared / "victim"));
    // The same refusal is wanted with the flag set to true. The check after it shows that no "new"
    // folder appeared on the far side of the link.
    EXPECT_FALSE(open_folder_nofollow(shared / "victim" / "new", true));
    EXPECT_FALSE(fs::exists(elsewhere / "new"));

    // The last component swapped for a link: neither read nor followed on write.
    auto folder = open_folder_nofollow(shared);
    ASSERT_TRUE(folder) << folder.error();
    fs::create_symlink(elsewhere / "secret.txt", shared / "note.txt");
    // The file is found by its name relative to the open folder; the full path is passed along as
    // well, and the size-limit test below expects it in the error text.
    auto read = read_regular_file_at(folder->get(), "note.txt", shared / "note.txt");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("it is a link"), std::string::npos) << read.error();
    // Writing differs from reading here: it succeeds, because the link itself is replaced by a
    // regular file. The link's target must keep its old content.
    ASSERT_TRUE(write_file_atomic_at(folder->get(), "note.txt", bytes("replaced"), shared / "note.txt"));
    EXPECT_FALSE(fs::is_symlink(shared / "note.txt"));
    EXPECT_EQ(*read_file(elsewhere / "secret.txt"), "secret");
    EXPECT_EQ(*read_file(shared / "note.txt"), "replaced");
}

TEST(OpenWithoutLinks, ReadsOnlyRegularFilesAndNeverBlocks) {
    ScratchDir scratch;
    const fs::path root = fs::canonical(scratch.path());
    fs::create_directories(root / "folder");
    std::ofstream(root / "plain.txt") << "plain";
    // Nothing opens the writing end, so a read that waits for a writer would hang the test instead
    // of failing it.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    auto folder = open_folder_nofollow(root);
    ASSERT_TRUE(folder) << folder.error();
    struct Case {
        const char* name;
        const char* error;  // empty: read
    };
    const Case cases[] = {
        {"plain.txt", ""},
        {"pipe", "not a regular file"},  // a FIFO without a writer would block a plain open
        {"folder", "it is a folder"},
        {"missing", "No such file"},
    };
    for (const auto& c : cases) {
        auto r = read_regular_file_at(folder->get(), c.name, root / c.name);
        if (!*c.error) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, "plain");
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
    }
}

TEST(ReadLimit, RefusesALargerFileBeforeReadingItAndAGrowingStreamWhileReading) {
    ScratchDir scratch;
    const fs::path root = fs::canonical(scratch.path());
    const std::string content(1000, 'x');
    // The stream is a temporary, closed at the end of the statement, so the 1000 bytes are on disk
    // before anything reads them.
    std::ofstream(root / "log.txt") << content;
    // A sparse file far beyond any limit: refused by its size, nothing read.
    {
        // The enclosing braces close this stream, and so flush it, before the file's size is
        // looked at.
        std::ofstream sparse(root / "huge.bin");
        // Seeking to kMaxReadBytes and writing one byte gives a size of kMaxReadBytes + 1, the
        // smallest size above that limit.
        sparse.seekp(static_cast<std::streamoff>(kMaxReadBytes));
        sparse << 'x';
    }
    auto folder = open_folder_nofollow(root);
    ASSERT_TRUE(folder) << folder.error();
    struct Case {
        const char* name;
        std::uint64_t limit;
        bool read;
    };
    // The limit is inclusive: 1000 bytes pass with a limit of 1000 and are refused with 999.
    const Case cases[] = {
        {"log.txt", 1000, true},
        {"log.txt", 999, false},
        {"huge.bin", kMaxReadBytes, false},
    };
    for (const auto& c : cases) {
        // Both ways of reading run on the same case and must agree, down to the exact error text.
        for (auto r :
             {read_regular_file_at(folder->get(), c.name, root / c.name, c.limit), read_file(root / c.name, c.limit)}) {
            if (c.read) {
                ASSERT_TRUE(r) << c.name << ": " << r.error();
                EXPECT_EQ(*r, content);
            } else {
                ASSERT_FALSE(r) << c.name;
                // The shift turns bytes into whole megabytes, rounding down, so the case with a
                // limit of 999 expects "larger than 0 MB".
                EXPECT_EQ(r.error(), "cannot read " + (root / c.name).string() + ": larger than " +
                                         std::to_string(c.limit >> 20) + " MB, the most read at once");
            }
        }
    }
    // No size to go by: /dev/zero never ends, and the read stops at the limit.
    auto endless = read_file("/dev/zero", 1 << 20);
    ASSERT_FALSE(endless);
    // The limit of 1 << 20 is 1048576 bytes, which the message prints as 1 MB.
    EXPECT_NE(endless.error().find("larger than 1 MB"), std::string::npos) << endless.error();
}

}  // namespace
}  // namespace qv::platform
