// The bridge executable search over a made-up file system: the order of the
// places, what is announced, and the failure text.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "client/bridge_client.hpp"

namespace passrelay::client {
namespace {

// Each run clears the announced lines first, so they belong to the latest search alone. Existence
// is plain membership in the given set, and the disk is not consulted.
struct Search {
    std::vector<std::string> announced;
    std::expected<std::string, std::string> run(const std::string& exe, std::uint8_t bits,
                                                const std::set<std::string>& files) {
        announced.clear();
        return find_bridge_executable_in(
            exe, bits, [&](const std::string& p) { return files.contains(p); },
            [&](const std::string& l) { announced.push_back(l); });
    }
};

// The folder is deep enough for every upward step in the expected paths: one level up from app is
// /a/b/c/d/e/f/g, and four levels up is /a/b/c/d.
const std::string kExe = "/a/b/c/d/e/f/g/app/quorvane";

TEST(BridgeSearch, InstalledPlacesInOrderAndSilent) {
    struct Case {
        std::set<std::string> files;
        std::string hit;
    };
    // Every case but the last holds the expected winner and the place right after it, so the pairs
    // together pin the whole order. Swapping two neighbouring places in the search fails one of
    // them.
    const std::vector<Case> cases = {
        {{"/a/b/c/d/e/f/g/app/passrelay-64", "/a/b/c/d/e/f/g/app/resources/passrelay-64"},
         "/a/b/c/d/e/f/g/app/passrelay-64"},
        {{"/a/b/c/d/e/f/g/app/resources/passrelay-64", "/a/b/c/d/e/f/g/app/binaries/passrelay-64"},
         "/a/b/c/d/e/f/g/app/resources/passrelay-64"},
        {{"/a/b/c/d/e/f/g/app/binaries/passrelay-64", "/a/b/c/d/e/f/g/app/resources/binaries/passrelay-64"},
         "/a/b/c/d/e/f/g/app/binaries/passrelay-64"},
        {{"/a/b/c/d/e/f/g/app/resources/binaries/passrelay-64"}, "/a/b/c/d/e/f/g/app/resources/binaries/passrelay-64"},
    };
    Search s;
    for (const auto& c : cases) {
        auto r = s.run(kExe, 64, c.files);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.hit);
        EXPECT_TRUE(s.announced.empty());
    }
}

TEST(BridgeSearch, DevelopmentCandidatesAreAnnouncedUpToTheHit) {
    Search s;
    // The fifth development candidate is the only file present, so the search has to pass four
    // misses, and nothing after the hit may be announced.
    std::string hit = "/a/b/c/d/passrelay/target/x86_64-unknown-linux-gnu/debug/passrelay";  // (D up 4)/passrelay/...
    auto r = s.run(kExe, 64, {hit});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, hit);
    const std::vector<std::string> want = {
        "[j2534-client] Looking for published dev bridge at: /a/b/c/d/e/bin/passrelay-64",
        "[j2534-client] Looking for published dev bridge at: /a/b/c/d/quorvane/bin/passrelay-64",
        "[j2534-client] Looking for bridge at: /a/b/c/d/e/f/g/debug/passrelay",
        "[j2534-client] Looking for bridge at: /a/b/c/d/e/f/g/x86_64-unknown-linux-gnu/debug/passrelay",
        "[j2534-client] Looking for bridge at: " + hit,
    };
    EXPECT_EQ(s.announced, want);
}

TEST(BridgeSearch, ThirtyTwoBitNeverTriesTheProfileFolder) {
    Search s;
    // The one file present is the path the 64-bit search announces third. A 32-bit search that
    // accepted it would return a bridge of the wrong width, so the run must fail.
    auto r = s.run(kExe, 32, {"/a/b/c/d/e/f/g/debug/passrelay"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "Bridge executable not found: passrelay-32 (looked in /a/b/c/d/e/f/g/app, /a/b/c/d/e/f/g/app/resources, "
              "and development paths)");
    // Paths with a target triple between g and debug do not contain this text, so only the bare
    // profile folder trips the check.
    for (const auto& l : s.announced) EXPECT_EQ(l.find("/g/debug/"), std::string::npos) << l;
    // 2 published + 2 profiles x 5 build-tree candidates.
    EXPECT_EQ(s.announced.size(), 12u);
}

TEST(BridgeSearch, ShallowFolderSkipsCandidatesItCannotForm) {
    Search s;
    // The executable's folder is /opt, whose only parent is the root, so candidates needing two or
    // more levels up must be dropped without an announcement.
    auto r = s.run("/opt/quorvane", 64, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "Bridge executable not found: passrelay-64 (looked in /opt, /opt/resources, and development paths)");
    // Only (D up 1) = "/" can be formed: the two profile folders and two triples.
    EXPECT_EQ(s.announced.size(), 4u);
}

}  // namespace
}  // namespace passrelay::client
