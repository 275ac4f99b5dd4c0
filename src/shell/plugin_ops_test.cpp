/*
 * Checks the file, path, call-name, base64 and filter-pattern functions by calling them directly,
 * with no window or page involved. The fixture builds a scratch tree and a scope over part of it;
 * its two helpers pass an operation and JSON arguments to fs_operation, one expecting a result and
 * the other an error text. Steps within a fixture test build on files left by earlier steps, so
 * their order matters, while each test starts from a new tree.
 */
#include "shell/plugin_ops.hpp"

#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/test_env.hpp"
#include "shell/dialogs.hpp"

namespace qv::shell {
namespace {
namespace fs = std::filesystem;

// Besides the scope's folders the tree holds `outside`, a sibling that exists but belongs to no
// root. A refusal there comes from the scope check and not from a missing folder.
class FsOps : public ::testing::Test {
protected:
    void SetUp() override {
        // Links in the scratch path are resolved first, because the tests compare paths inside
        // error messages as exact text.
        root = fs::canonical(scratch.path());
        ScopeFolders f{root / "home", root / "cfg", root / "data", root / "tmp"};
        for (const auto& d : {f.app_config, f.app_data, f.temp, root / "outside"}) fs::create_directories(d);
        scope = std::make_unique<FsScope>(default_fs_roots(f));
        cfg = f.app_config;
    }
    Json call(std::string_view op, Json args) {
        auto r = fs_operation(op, args, *scope);
        EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error());
        return r ? Json::parse(*r) : Json();
    }
    // Returns an empty string when the operation unexpectedly succeeds, since error() must not be
    // read from a result that holds a value. A comparison with the expected text then fails as
    // well.
    std::string fail(std::string_view op, Json args) {
        auto r = fs_operation(op, args, *scope);
        EXPECT_FALSE(r) << op;
        return r ? std::string() : r.error();
    }
    platform::testing::ScratchDir scratch;
    fs::path root, cfg;
    std::unique_ptr<FsScope> scope;
};

TEST_F(FsOps, TextAndBinaryRoundTrips) {
    const std::string settings = (cfg / "settings.json").string();
    EXPECT_EQ(call("exists", {{"path", settings}}), false);
    call("write_text_file", {{"path", settings}, {"contents", "{\"theme\":\"dark\",\"name\":\"Grüße\"}"}});
    EXPECT_EQ(call("exists", {{"path", settings}}), true);
    EXPECT_EQ(call("read_text_file", {{"path", settings}}), "{\"theme\":\"dark\",\"name\":\"Grüße\"}");

    const std::string bin = (cfg / "raw.bin").string();
    // The length is given because the bytes start with a NUL, at which a plain literal would end
    // and leave an empty string. 0xfe and 0xff never occur in UTF-8, so this content could not
    // travel as text.
    std::string bytes("\x00\x01\xfe\xff\x7f\n", 6);
    call("write_file", {{"path", bin}, {"data", base64_encode(bytes)}});
    EXPECT_EQ(base64_decode(call("read_file", {{"path", bin}}).get<std::string>()).value(), bytes);
    // The data may also be an array of numbers. These three bytes replace the six written before,
    // so a leftover tail would show in the next read.
    call("write_file", {{"path", bin}, {"data", Json::array({0, 255, 16})}});
    EXPECT_EQ(base64_decode(call("read_file", {{"path", bin}}).get<std::string>()).value(),
              std::string("\x00\xff\x10", 3));
    // The bytes the page fetches from the scheme: the file as it is.
    EXPECT_EQ(read_file_bytes({{"path", bin}, {"as", "url"}}, *scope).value(), std::string("\x00\xff\x10", 3));
}

TEST_F(FsOps, WritesInPartsAppendToTheFileTheFirstPartReplaced) {
    const std::string report = (cfg / "report.pdf").string();
    // The temporary stream closes at the end of the statement, so all 40 bytes are on disk before
    // the first write. The new report has 5 + 4 + 5 = 14 bytes; a first part that did not truncate
    // would leave the old end behind them.
    std::ofstream(report) << "an older report, longer than the new one";
    call("write_file", {{"path", report}, {"data", base64_encode("%PDF-")}});
    call("write_file", {{"path", report}, {"data", base64_encode("1.3\n")}, {"options", {{"append", true}}}});
    call("write_text_file", {{"path", report}, {"contents", "%%EOF"}, {"options", {{"append", true}}}});
    EXPECT_EQ(base64_decode(call("read_file", {{"path", report}}).get<std::string>()).value(), "%PDF-1.3\n%%EOF");
    // Appending creates a missing file; without the option a write replaces.
    const std::string fresh = (cfg / "fresh.md").string();
    call("write_text_file", {{"path", fresh}, {"contents", "# a"}, {"options", {{"append", true}}}});
    call("write_text_file", {{"path", fresh}, {"contents", "# b"}, {"options", {{"append", false}}}});
    EXPECT_EQ(call("read_text_file", {{"path", fresh}}), "# b");

    // The link sits in an allowed folder but points outside, to a file that does not exist.
    // Following it could create the target even with no data to write, which is why its absence is
    // checked afterwards.
    fs::create_symlink(root / "outside" / "target", cfg / "link.pdf");
    EXPECT_EQ(
        fail("write_file", {{"path", (cfg / "link.pdf").string()}, {"data", ""}, {"options", {{"append", true}}}}),
        "cannot write " + (cfg / "link.pdf").string() + ": it is a link");
    EXPECT_FALSE(fs::exists(root / "outside" / "target"));
    // Options of the wrong type are refused by name and not converted: "yes" does not count as
    // true.
    EXPECT_EQ(fail("write_file", {{"path", report}, {"data", ""}, {"options", {{"append", "yes"}}}}),
              "invalid args `append` for command `plugin:fs|write_file`: invalid type: string, expected a boolean");
    EXPECT_EQ(fail("write_file", {{"path", report}, {"data", ""}, {"options", 1}}),
              "invalid args `options` for command `plugin:fs|write_file`: invalid type: integer, expected a map");
}

TEST_F(FsOps, ReadingAsUrlKeepsTheChecks) {
    const std::string outside = (root / "outside" / "x.txt").string();
    std::ofstream(root / "outside" / "x.txt") << "secret";
    EXPECT_EQ(read_file_bytes({{"path", outside}, {"as", "url"}}, *scope).error(),
              "fs.read_file not allowed on path " + outside);
    EXPECT_EQ(read_file_bytes({{"path", 5}}, *scope).error(),
              "invalid args `path` for command `plugin:fs|read_file`: invalid type: integer, expected a string");
    ASSERT_EQ(::mkfifo((cfg / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(read_file_bytes({{"path", (cfg / "pipe").string()}}, *scope).error(),
              "cannot read " + (cfg / "pipe").string() + ": not a regular file");
    // Only an object whose `as` is exactly the string "url" selects the URL form. The boolean true
    // and an array containing "url" do not. The function sees the arguments alone, so /p need not
    // exist.
    const std::pair<Json, bool> forms[] = {
        {{{"path", "/p"}, {"as", "url"}}, true},
        {{{"path", "/p"}}, false},
        {{{"path", "/p"}, {"as", "base64"}}, false},
        {{{"path", "/p"}, {"as", true}}, false},
        {Json::array({"url"}), false},
    };
    for (const auto& [args, url] : forms) EXPECT_EQ(read_file_as_url(args), url) << args.dump();
}

TEST_F(FsOps, FoldersAndStat) {
    const fs::path deep = cfg / "plugins" / "a" / "b";
    // Without `recursive` the missing parents `plugins` and `a` make this fail.
    EXPECT_NE(fail("mkdir", {{"path", deep.string()}}).find("cannot create folder"), std::string::npos);
    call("mkdir", {{"path", deep.string()}, {"recursive", true}});
    call("mkdir", {{"path", deep.string()}, {"recursive", true}});  // existing: fine
    std::ofstream(cfg / "plugins" / "x.json") << "12345";
    auto list = call("read_dir", {{"path", (cfg / "plugins").string()}});
    ASSERT_EQ(list.size(), 2u);
    // Folder entries come in no fixed order, so they are looked up by name.
    std::map<std::string, Json> by_name;
    for (auto& e : list) by_name[e["name"]] = e;
    EXPECT_EQ(by_name["a"]["isDirectory"], true);
    EXPECT_EQ(by_name["x.json"]["isFile"], true);
    EXPECT_EQ(by_name["x.json"]["isSymlink"], false);

    auto st = call("stat", {{"path", (cfg / "plugins" / "x.json").string()}});
    struct stat raw {};
    ASSERT_EQ(::stat((cfg / "plugins" / "x.json").c_str(), &raw), 0);
    EXPECT_EQ(st["size"], 5);
    EXPECT_EQ(st["ino"], raw.st_ino);
    EXPECT_EQ(st["isFile"], true);
    EXPECT_EQ(st["isDirectory"], false);
    // The reported time is in milliseconds and may include the fraction of a second that tv_sec
    // drops. A file changed at 10.75 s gives 10750 against 10000, so the tolerance is one whole
    // second.
    EXPECT_NEAR(st["mtime"].get<double>(), raw.st_mtim.tv_sec * 1000.0, 1000.0);
    EXPECT_TRUE(st["birthtime"].is_null() || st["birthtime"].is_number());
    EXPECT_TRUE(st["dev"].is_number_unsigned());
}

TEST_F(FsOps, RefusalsAndBadArguments) {
    const std::string outside = (root / "outside" / "x.txt").string();
    struct Case {
        const char* op;
        Json args;
        std::string error;
    };
    // The rows cover the scope, missing and mistyped keys, undecodable data, a number too large
    // for a byte (256 is refused, not wrapped to 0) and an unsupported operation. The last three
    // use a path inside the scope, so the path cannot be the cause.
    const Case cases[] = {
        {"read_file", {{"path", outside}}, "fs.read_file not allowed on path " + outside},
        {"write_text_file",
         {{"path", outside}, {"contents", "x"}},
         "fs.write_text_file not allowed on path " + outside},
        {"exists", {{"path", "/etc/passwd"}}, "fs.exists not allowed on path /etc/passwd"},
        {"read_text_file", Json::object(),
         "invalid args `path` for command `plugin:fs|read_text_file`: command plugin:fs|read_text_file missing "
         "required key path"},
        {"read_text_file",
         {{"path", 5}},
         "invalid args `path` for command `plugin:fs|read_text_file`: invalid type: integer, expected a string"},
        {"write_text_file",
         {{"path", (cfg / "a").string()}},
         "invalid args `contents` for command `plugin:fs|write_text_file`: command plugin:fs|write_text_file "
         "missing required key contents"},
        {"write_file",
         {{"path", (cfg / "a").string()}, {"data", "@@@"}},
         "invalid args `data` for command `plugin:fs|write_file`: invalid base64 text"},
        {"write_file",
         {{"path", (cfg / "a").string()}, {"data", Json::array({1, 256})}},
         "invalid args `data` for command `plugin:fs|write_file`: expected bytes 0-255"},
        {"remove", {{"path", (cfg / "a").string()}}, "plugin:fs|remove is not supported"},
    };
    for (const auto& c : cases) EXPECT_EQ(fail(c.op, c.args), c.error) << c.op << " " << c.args.dump();
    EXPECT_FALSE(fs::exists(root / "outside" / "x.txt"));
    // An allowed but missing file gets the system's own reason, so only that part of the text is
    // compared.
    EXPECT_NE(fail("read_text_file", {{"path", (cfg / "missing.json").string()}}).find("No such file"),
              std::string::npos);
}

// A C call ends a path at its first NUL. A sealed folder named with a NUL
// behind it was checked as another path ("passthru\0" is not below
// "passthru") and then created; a file below such a name landed inside it.
TEST_F(FsOps, APathWithANulIsRefusedByEveryOperation) {
    const fs::path sealed = cfg / "passthru";
    // Replaces the fixture's scope with one root and a sealed folder below it. The sealed folder
    // is not created here, so finding it at the end would prove that an operation got through.
    scope = std::make_unique<FsScope>(std::vector<fs::path>{cfg}, std::vector<fs::path>{sealed});
    // Built by count, as a literal holding just a NUL would convert to an empty string.
    const std::string nul(1, '\0');
    const std::string folder = sealed.string() + nul;
    const std::string below = folder + "/x.ini";
    // A C call would open ok.txt here although the whole name ends in .png. This path is not below
    // the sealed folder, so the NUL alone has to cause the refusal.
    const std::string plain = (cfg / "ok.txt").string() + nul + ".png";
    const Json data = Json::array({1});
    const std::pair<const char*, Json> ops[] = {
        {"mkdir", {{"path", folder}}},
        {"mkdir", {{"path", folder}, {"recursive", true}}},
        {"mkdir", {{"path", below}, {"recursive", true}}},
        {"write_text_file", {{"path", below}, {"contents", "[x]"}}},
        {"write_file", {{"path", below}, {"data", data}}},
        {"write_text_file", {{"path", plain}, {"contents", "x"}}},
        {"exists", {{"path", folder}}},
        {"stat", {{"path", folder}}},
        {"read_dir", {{"path", folder}}},
        {"read_file", {{"path", plain}}},
        {"read_text_file", {{"path", plain}}},
    };
    for (const auto& [op, args] : ops) {
        // Indexing a const object requires the key to be present, so every row must carry a
        // `path`.
        const std::string path = args["path"];
        std::string shown = path;
        // Error texts show a NUL as a backslash and the digit 0. The replacement holds no NUL
        // itself, so searching again from the same position moves on and the loop ends.
        for (auto at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at))
            shown.replace(at, 1, "\\0");
        EXPECT_EQ(fail(op, args), std::string("fs.") + op + " not allowed on path " + shown) << op;
    }
    EXPECT_FALSE(fs::exists(sealed));
    EXPECT_FALSE(fs::exists(cfg / "ok.txt"));
    // Read as a URL, the same refusal.
    EXPECT_FALSE(read_file_bytes({{"path", plain}}, *scope));
}

TEST_F(FsOps, OnlyRegularFilesAreReadAndNothingBlocks) {
    // A FIFO without a writer would hold a plain open (and the thread) forever.
    ASSERT_EQ(::mkfifo((cfg / "pipe").c_str(), 0600), 0);
    for (const char* op : {"read_file", "read_text_file"})
        EXPECT_EQ(fail(op, {{"path", (cfg / "pipe").string()}}),
                  "cannot read " + (cfg / "pipe").string() + ": not a regular file");
    auto st = call("stat", {{"path", (cfg / "pipe").string()}});
    EXPECT_EQ(st["isFile"], false);
    EXPECT_EQ(call("exists", {{"path", (cfg / "pipe").string()}}), true);
}

TEST(PathOps, ResolveDirectoryAndJoin) {
    // Each entry is a different string, so a lookup that takes the wrong folder cannot match by
    // accident.
    PathFolders f{"/h",        "/h/.config",   "/h/.config/id", "/h/.local/share", "/h/.local/share/id",
                  "/h/.cache", "/h/.cache/id", "/tmp"};
    struct Case {
        const char* op;
        Json args;
        Json want;
    };
    // Joining keeps a relative path relative, `ext` is cut off together with its dot, and extname
    // leaves the dot out. In the last row `.` disappears and `b/..` cancels out, which turns
    // /a/./b/../c into /a/c.
    const Case cases[] = {
        {"resolve_directory", {{"directory", "home"}}, "/h"},
        {"resolve_directory", {{"directory", "config"}}, "/h/.config"},
        {"resolve_directory", {{"directory", "appConfig"}}, "/h/.config/id"},
        {"resolve_directory", {{"directory", "data"}}, "/h/.local/share"},
        {"resolve_directory", {{"directory", "appLocalData"}}, "/h/.local/share/id"},
        {"resolve_directory", {{"directory", "temp"}}, "/tmp"},
        {"join", {{"paths", {"/h", ".config", "quorvane/plugins"}}}, "/h/.config/quorvane/plugins"},
        {"join", {{"paths", {"a", "b.txt"}}}, "a/b.txt"},
        {"basename", {{"path", "/a/b/c.log"}}, "c.log"},
        {"basename", {{"path", "/a/b/c.log"}, {"ext", ".log"}}, "c"},
        {"dirname", {{"path", "/a/b/c.log"}}, "/a/b"},
        {"extname", {{"path", "/a/b/c.log"}}, "log"},
        {"is_absolute", {{"path", "a/b"}}, false},
        {"normalize", {{"path", "/a/./b/../c"}}, "/a/c"},
    };
    for (const auto& c : cases) {
        auto r = path_operation(c.op, c.args, f);
        ASSERT_TRUE(r) << c.op << ": " << r.error();
        EXPECT_EQ(Json::parse(*r), c.want) << c.op << " " << c.args.dump();
    }
    auto bad = path_operation("resolve_directory", {{"directory", "windows"}}, f);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "invalid args `directory` for command `plugin:path|resolve_directory`: unknown directory `windows`");
}

TEST(PluginCallNames, Split) {
    struct Case {
        const char* name;
        bool ok;
        const char* plugin;
        const char* op;
    };
    // The prefix is matched with its case, and both the plugin and the operation must be
    // non-empty. A dash is allowed in the plugin name.
    const Case cases[] = {
        {"plugin:fs|read_file", true, "fs", "read_file"},
        {"plugin:window-state|restore_state", true, "window-state", "restore_state"},
        {"plugin:fs|", false, "", ""},
        {"plugin:|x", false, "", ""},
        {"plugin:fs", false, "", ""},
        {"get_platform_info", false, "", ""},
        {"Plugin:fs|read_file", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string plugin, op;
        EXPECT_EQ(split_plugin_call(c.name, plugin, op), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(plugin, c.plugin);
            EXPECT_EQ(op, c.op);
        }
    }
}

TEST(Base64, RoundTripsEveryLengthAndRefusesGarbage) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (std::size_t n = 0; n < 20; ++n) {
        // The start moves by 7 for each length, so the contents differ: length 19 takes bytes 133
        // to 151. Lengths 0 to 19 cover each remainder of a division by 3, on which the padding
        // depends.
        auto s = all.substr(n * 7 % 200, n);
        EXPECT_EQ(base64_decode(base64_encode(s)).value(), s) << n;
    }
    EXPECT_EQ(base64_encode(all.substr(0, 0)), "");
    EXPECT_EQ(base64_encode("Man"), "TWFu");
    EXPECT_EQ(base64_encode("Ma"), "TWE=");
    EXPECT_EQ(base64_encode("M"), "TQ==");
    // A character after the padding is refused, and so is a lone character, whose 6 bits cannot
    // make a byte.
    EXPECT_FALSE(base64_decode("TQ=x"));
    EXPECT_FALSE(base64_decode("T"));
}

// Each letter becomes a class with both cases, digits stay as they are, and a dot already in front
// of the extension is not doubled. A lone `*` stays as it is.
TEST(DialogFilters, PatternsIgnoreCase) {
    EXPECT_EQ(filter_patterns("log"), std::vector<std::string>{"*.[lL][oO][gG]"});
    EXPECT_EQ(filter_patterns(".pcapng"), std::vector<std::string>{"*.[pP][cC][aA][pP][nN][gG]"});
    EXPECT_EQ(filter_patterns("*"), std::vector<std::string>{"*"});
    EXPECT_EQ(filter_patterns("mf4"), std::vector<std::string>{"*.[mM][fF]4"});
}

}  // namespace
}  // namespace qv::shell
