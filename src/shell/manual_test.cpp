#include "shell/manual.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using qv::platform::testing::ScratchDir;
using qv::platform::testing::write_text;
using qv::shell::ManualEnv;
using qv::shell::open_manual;

// The blank at the end belongs to the prefix: the missing-handbook test cuts the message off after
// it and looks at what remains.
constexpr std::string_view kMissing = "The PDF manual is missing. ";

// Records every lookup and every file handed to the opener.
struct Recorder {
    fs::path resources;
    int lookups = 0;
    std::vector<fs::path> opened;

    // Both callbacks hold `this`, so the Recorder must stay alive and in place for as long as the
    // returned environment is used. The tests keep it in a local variable and read its counters
    // after the call.
    ManualEnv env() {
        return {[this]() -> std::expected<fs::path, std::string> {
                    ++lookups;
                    return resources;
                },
                [this](const fs::path& p) -> std::expected<void, std::string> {
                    opened.push_back(p);
                    return {};
                }};
    }
};

// Both handbooks exist here, so a refusal can come from the language check alone and not from a
// missing file.
TEST(OpenManual, RefusesEveryLanguageButExactlyEnAndDeBeforeLookingAnywhere) {
    ScratchDir dir;
    write_text(dir.path() / "manuals" / "Quorvane-Manual-en.pdf", "%PDF-1.4\n");
    write_text(dir.path() / "manuals" / "Quorvane-Manual-de.pdf", "%PDF-1.4\n");
    // Covers wrong case, a region suffix, an empty text, a trailing blank, an unknown language and
    // a text with path parts. The comparison is exact, so "en " is not trimmed to "en".
    for (std::string_view language : {"EN", "De", "de-DE", "", "en ", "fr", "de/../en"}) {
        Recorder r{dir.path()};
        auto result = open_manual(language, r.env());
        ASSERT_FALSE(result) << language;
        EXPECT_EQ(result.error(), "Unsupported manual language") << language;
        // A count of zero proves that the language was refused before env.resources() was called.
        EXPECT_EQ(r.lookups, 0) << language;
        EXPECT_TRUE(r.opened.empty()) << language;
    }
}

TEST(OpenManual, OpensTheHandbookOfTheRequestedLanguage) {
    ScratchDir dir;
    write_text(dir.path() / "manuals" / "Quorvane-Manual-en.pdf", "%PDF-1.4\n");
    write_text(dir.path() / "manuals" / "Quorvane-Manual-de.pdf", "%PDF-1.4\n");
    for (std::string_view language : {"en", "de"}) {
        Recorder r{dir.path()};
        ASSERT_TRUE(open_manual(language, r.env())) << language;
        // Stops the test here when nothing was opened, since the next line reads element 0.
        ASSERT_EQ(r.opened.size(), 1u);
        EXPECT_EQ(r.opened[0], dir.path() / "manuals" / ("Quorvane-Manual-" + std::string(language) + ".pdf"));
    }
}

TEST(OpenManual, MissingHandbookIsReportedAndTheOtherLanguageIsNotOffered) {
    struct Case {
        const char* what;
        void (*arrange)(const fs::path&);
    };
    // In the third case the name does exist, but as a folder. An existence test would accept it;
    // is_regular_file in open_manual does not.
    const Case cases[] = {
        {"no manuals folder", [](const fs::path&) {}},
        {"only the other language",
         [](const fs::path& d) { write_text(d / "manuals" / "Quorvane-Manual-en.pdf", "%PDF-1.4\n"); }},
        {"a folder in the handbook's place",
         [](const fs::path& d) { fs::create_directories(d / "manuals" / "Quorvane-Manual-de.pdf"); }},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        c.arrange(dir.path());
        Recorder r{dir.path()};
        auto result = open_manual("de", r.env());
        ASSERT_FALSE(result) << c.what;
        EXPECT_TRUE(result.error().starts_with(kMissing)) << c.what << ": " << result.error();
        // Exactly one more sentence follows.
        const std::string rest = result.error().substr(kMissing.size());
        EXPECT_FALSE(rest.empty()) << c.what;
        EXPECT_TRUE(rest.ends_with(".")) << c.what;
        // In the second case the English file is present, so an empty list also shows that no
        // fallback to it took place.
        EXPECT_TRUE(r.opened.empty()) << c.what;
    }
}

// The two failures come from opposite ends of open_manual: the lookup, before a path is built, and
// the opener, after the file was found.
TEST(OpenManual, LookupAndOpenerFailuresAreHandedOnUnchanged) {
    ManualEnv no_dir{[]() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("no exe")); },
                     [](const fs::path&) -> std::expected<void, std::string> { return {}; }};
    auto r1 = open_manual("en", no_dir);
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error(), "no exe");

    ScratchDir dir;
    // The file must exist, or the missing-handbook error would come back before the opener is
    // reached.
    write_text(dir.path() / "manuals" / "Quorvane-Manual-en.pdf", "%PDF-1.4\n");
    ManualEnv no_viewer{[&]() -> std::expected<fs::path, std::string> { return dir.path(); },
                        [](const fs::path&) -> std::expected<void, std::string> {
                            return std::unexpected(std::string("No application is registered"));
                        }};
    auto r2 = open_manual("en", no_viewer);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), "No application is registered");
}

TEST(ResourceDir, IsBesideTheProgramOrBelowItsPrefix) {
    auto dir = qv::shell::resource_dir();
    ASSERT_TRUE(dir) << dir.error();
    // Repeats the choice made by resource_dir from the same link, so the test holds wherever the
    // test program lies; one run covers one of the two branches.
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    if (fs::is_directory(exe_dir / "resources"))
        EXPECT_EQ(*dir, exe_dir / "resources");
    else
        EXPECT_EQ(*dir, (exe_dir.parent_path() / "share" / "quorvane").lexically_normal());
}

}  // namespace
