// Unpacking real ZIP files (every entry kind the packages use) and finding
// the new executable in the unpacked tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "peer.hpp"
#include "platform/test_env.hpp"
#include "updater/unzip.hpp"
#include "zip_writer.hpp"

using namespace qv::updater;
using namespace qv::updater::testing;
namespace fs = std::filesystem;
using qv::platform::testing::read_text;
using qv::platform::testing::ScratchDir;
using qv::platform::testing::write_text;

// One archive carries usable and unusable names together, so the test also shows that a skipped
// entry does not make the call fail: the four names without an enclosed form are passed over and
// the entries around them still unpack.
TEST(ExtractUpdateZip, UnpacksEveryEntryKindAndSkipsEscapingNames) {
    ScratchDir dir;
    // 100000 bytes are more than twelve fills of the unpacker's 8192-byte buffer, so this entry
    // needs its read loop to run many times and join the pieces in order.
    const std::string big(100000, 'q');
    write_zip(dir.path() / "p.zip", {
                                        {"stored.txt", "stored bytes", ZipMethod::stored},
                                        {"app/", ""},
                                        {"app/deflate.bin", big, ZipMethod::deflate},
                                        {"app/bin/bzip2.txt", "bzip2 entry", ZipMethod::bzip2},
                                        {"zstd/entry.txt", "zstd entry", ZipMethod::zstd},
                                        {"app/quorvane", "#!/bin/sh\n", ZipMethod::deflate, 0100755},
                                        {"../escape.txt", "x"},
                                        {"/abs.txt", "x"},
                                        {"a/../../climb.txt", "x"},
                                        {"C:drive.txt", "x"},
                                        {"windows\\style.txt", "backslash", ZipMethod::stored},
                                        {"empty/", ""},
                                    });
    // The destination sits two levels down so that a climbing name would land inside the scratch
    // folder, where it can be looked for. "../escape.txt" and "a/../../climb.txt" both resolve to
    // "stage" here.
    const fs::path out = dir.path() / "stage" / "extract";
    fs::create_directories(out);
    ASSERT_TRUE(extract_update_zip(dir.path() / "p.zip", out));
    EXPECT_EQ(read_text(out / "stored.txt"), "stored bytes");
    EXPECT_EQ(read_text(out / "app/deflate.bin"), big);
    EXPECT_EQ(read_text(out / "app/bin/bzip2.txt"), "bzip2 entry");
    EXPECT_EQ(read_text(out / "zstd/entry.txt"), "zstd entry");
    EXPECT_EQ(read_text(out / "windows/style.txt"), "backslash");
    EXPECT_TRUE(fs::is_directory(out / "empty"));
    struct stat st {};
    ASSERT_EQ(::stat((out / "app/quorvane").c_str(), &st), 0);
    // The entry's 0755 is cut to 0555 by the read and execute mask, then 0600 is added, which
    // gives 0755 again. The exact comparison also needs a process umask that leaves these bits
    // alone, such as 022.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((out / "stored.txt").c_str(), &st), 0);
    // The default mode 0100644 becomes 0444 and then 0644, so no execute bit may appear.
    EXPECT_EQ(st.st_mode & 0111, 0u);
    for (const char* escaped : {"escape.txt", "abs.txt", "climb.txt"}) {
        EXPECT_FALSE(fs::exists(dir.path() / "stage" / escaped)) << escaped;
        EXPECT_FALSE(fs::exists(dir.path() / escaped)) << escaped;
    }
    // Without the drive prefix check this would be an ordinary file name here and would end up in
    // the destination itself, not above it.
    EXPECT_FALSE(fs::exists(out / "C:drive.txt"));
    // Joining a path with an absolute one drops the left side, so an unchecked "/abs.txt" would be
    // aimed at the real root folder.
    EXPECT_FALSE(fs::exists("/abs.txt"));
}

TEST(ExtractUpdateZip, NeverWritesThroughASymlinkInTheWay) {
    ScratchDir dir;
    write_zip(dir.path() / "p.zip", {{"victim.txt", "new"}});
    const fs::path out = dir.path() / "extract";
    fs::create_directories(out);
    write_text(dir.path() / "outside.txt", "keep");
    // The link has the same name as the entry. Opening it for writing in the usual way would
    // follow it and overwrite "keep" in the outside file.
    fs::create_symlink(dir.path() / "outside.txt", out / "victim.txt");
    ASSERT_TRUE(extract_update_zip(dir.path() / "p.zip", out));
    EXPECT_EQ(read_text(dir.path() / "outside.txt"), "keep");
    // The link itself was removed and a regular file created in its place, so both files exist
    // with their own text.
    EXPECT_EQ(read_text(out / "victim.txt"), "new");
}

TEST(ExtractUpdateZip, ReportsTheReadersTextForBrokenArchives) {
    ScratchDir dir;
    write_text(dir.path() / "not.zip", "this is no zip file at all");
    auto r = extract_update_zip(dir.path() / "not.zip", dir.path());
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());

    // A damaged entry: its compressed bytes (after the 30-byte local header
    // and the 5-byte name) no longer inflate.
    write_zip(dir.path() / "bad.zip", {{"a.txt", std::string(5000, 'a'), ZipMethod::deflate}});
    std::string bytes = read_text(dir.path() / "bad.zip");
    // The compressed size is at offset 18 of the local header, low byte first. Two of its four
    // bytes are enough because 5000 equal letters pack far below 65536. The casts keep bytes of
    // 0x80 and above from turning negative.
    const std::size_t packed = static_cast<unsigned char>(bytes[18]) | static_cast<unsigned char>(bytes[19]) << 8;
    // In a deflate stream the first byte's low three bits give the last-block flag and the block
    // type. 0xFF sets the type to 3, which is reserved, so decoding fails at the first block.
    // Headers and central directory stay intact.
    for (std::size_t i = 35; i < 35 + packed; ++i) bytes[i] = '\xFF';
    write_text(dir.path() / "bad.zip", bytes);
    fs::create_directories(dir.path() / "x");
    EXPECT_FALSE(extract_update_zip(dir.path() / "bad.zip", dir.path() / "x"));
}

TEST(FindFileInTree, PrefersADirectHitAndIgnoresCase) {
    ScratchDir dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "a/deeper");
    fs::create_directories(root / "z");
    write_text(root / "a/deeper/Quorvane", "deep");
    write_text(root / "z/QUORVANE", "other");
    EXPECT_EQ(find_file_in_tree(root, "missing"), std::nullopt);
    write_text(root / "quorvane", "direct");
    // The file in the root is returned while the root is still being listed, before a subfolder is
    // taken from the stack.
    EXPECT_EQ(find_file_in_tree(root, "QuorVane"), root / "quorvane");
    fs::remove(root / "quorvane");
    auto sub = find_file_in_tree(root, "quorvane");
    ASSERT_TRUE(sub);
    // Either hit is right, since the order of a folder listing is not specified. If "z" is listed
    // last it is searched first; otherwise "a" and then "a/deeper" come before it.
    EXPECT_TRUE(*sub == root / "z/QUORVANE" || *sub == root / "a/deeper/Quorvane");
    // A folder of the wanted name is no match.
    ScratchDir other;
    fs::create_directories(other.path() / "quorvane");
    EXPECT_EQ(find_file_in_tree(other.path(), "quorvane"), std::nullopt);
}
