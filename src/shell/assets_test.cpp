/*
 * Compares the embedded table with the built files it came from, then checks that the start page's
 * references resolve and that damaged entries are refused. The build passes the folder of built
 * files as QV_ASSET_SOURCE_DIR, so that folder must still exist when the tests run.
 */
#include "shell/assets.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace qv::shell {
namespace {
namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged for the comparison.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(EmbeddedAssets, EveryBuiltFileRoundTripsByteForByte) {
    const fs::path dist = QV_ASSET_SOURCE_DIR;
    ASSERT_TRUE(fs::is_directory(dist)) << dist;
    const auto table = embedded_assets();
    std::set<std::string> on_disk;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        // Turns a file's place below dist into a request path: dist/assets/a.js becomes
        // "/assets/a.js".
        const std::string key = "/" + fs::relative(e.path(), dist).generic_string();
        on_disk.insert(key);
        const Asset* a = find_asset(table, key);
        ASSERT_NE(a, nullptr) << key << " is not embedded";
        auto bytes = decompress(*a);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(a->size, bytes->size()) << key;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole files.
        EXPECT_TRUE(*bytes == slurp(e.path())) << key << " differs from the built file";
    }
    // Nothing stale: the table holds exactly the built files.
    EXPECT_EQ(on_disk.size(), table.size());
    EXPECT_FALSE(on_disk.empty());
}

TEST(EmbeddedAssets, StartPageAndWhatItReferencesAreServed) {
    const auto table = embedded_assets();
    const Asset* index = find_asset(table, "/");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->path, "/index.html");
    EXPECT_EQ(index->mime, "text/html");
    auto html = decompress(*index);
    ASSERT_TRUE(html);
    // The names come from the build; whatever the page names must be there.
    std::regex ref(R"re((?:src|href)="(/[^"]+)")re");
    // Counted so that a pattern matching nothing cannot pass as success.
    int refs = 0;
    // The iterator points into the unpacked page, which must stay alive during the loop. Only
    // references starting with "/" match.
    for (std::sregex_iterator it(html->begin(), html->end(), ref), end; it != end; ++it) {
        const std::string path = (*it)[1];
        const Asset* a = find_asset(table, path);
        ASSERT_NE(a, nullptr) << "index.html names " << path << " which is not embedded";
        if (path.ends_with(".js")) {
            EXPECT_EQ(a->mime, "text/javascript");
        }
        if (path.ends_with(".css")) {
            EXPECT_EQ(a->mime, "text/css");
        }
        ++refs;
    }
    EXPECT_GT(refs, 0);
    EXPECT_EQ(find_asset(table, "/missing.js"), nullptr);
    EXPECT_EQ(find_asset(table, "index.html"), nullptr);  // paths are absolute
}

TEST(EmbeddedAssets, CorruptOrMislabelledStreamsAreRefused) {
    const auto table = embedded_assets();
    const Asset* index = find_asset(table, "/index.html");
    ASSERT_NE(index, nullptr);

    Asset wrong_size = *index;
    // With 500 real bytes and 499 recorded, the buffer has room for exactly 500, so decoding
    // succeeds and the size comparison has to refuse it. With 501 recorded the stream ends early
    // and the same comparison applies.
    wrong_size.size = index->size - 1;
    EXPECT_FALSE(decompress(wrong_size));
    wrong_size.size = index->size + 1;
    EXPECT_FALSE(decompress(wrong_size));

    const unsigned char garbage[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
    Asset corrupt{"/x", garbage, 10, "text/plain"};
    auto r = decompress(corrupt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "corrupt embedded file /x");

    Asset truncated = *index;
    // Half a stream leaves the decoder waiting for more input, which counts as failure.
    truncated.compressed = index->compressed.first(index->compressed.size() / 2);
    EXPECT_FALSE(decompress(truncated));
}

}  // namespace
}  // namespace qv::shell
