/*
 * Tests the operation table, the file-system scope and the URL filter, mostly as tables of input
 * and expected verdict, with the refusal text compared in full. The FsScope tests work on real
 * folders and symlinks in a scratch directory, since the verdict depends on how a path resolves on
 * disk. The fixture builds that tree, and each of its tests makes its own FsScope, so grants do
 * not carry over from one test to the next.
 */
#include "shell/permissions.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/test_env.hpp"

namespace qv::shell {
namespace {
namespace fs = std::filesystem;

// A change to the table in grants() that touches one of these operations must be made here too.
// The refused rows cover an unlisted operation of a known plug-in, an unknown plug-in, wrong case
// and a foreign window.
TEST(Permissions, GrantedOperationsTable) {
    struct Case {
        const char* label;
        const char* plugin;
        const char* op;
        bool allowed;
    };
    const Case cases[] = {
        // What the interface uses.
        {"main", "app", "version", true},
        {"main", "dialog", "open", true},
        {"main", "dialog", "save", true},
        {"main", "dialog", "confirm", true},
        {"main", "dialog", "ask", true},
        {"main", "dialog", "message", true},
        {"main", "event", "listen", true},
        {"main", "event", "unlisten", true},
        {"main", "event", "emit", true},
        {"main", "fs", "read_file", true},
        {"main", "fs", "write_text_file", true},
        {"main", "fs", "stat", true},
        {"main", "opener", "open_url", true},
        {"main", "opener", "reveal_item_in_dir", true},
        {"main", "path", "resolve_directory", true},
        {"main", "path", "join", true},
        {"main", "window", "show", true},
        {"main", "window", "close", true},
        {"main", "window", "destroy", true},
        {"main", "window-state", "restore_state", true},
        // Not granted.
        {"main", "fs", "remove", false},
        {"main", "fs", "rename", false},
        {"main", "fs", "copy_file", false},
        {"main", "window", "set_title", false},
        {"main", "shell", "execute", false},
        {"main", "opener", "open_path", false},
        {"main", "process", "exit", false},
        {"main", "nonexistent", "version", false},
        {"main", "FS", "read_file", false},  // names are case-sensitive
        // Only window "main" has grants.
        {"other", "app", "version", false},
    };
    for (const auto& c : cases) {
        auto r = check_operation(c.label, c.plugin, c.op);
        EXPECT_EQ(r.has_value(), c.allowed) << c.label << " " << c.plugin << "." << c.op;
        // The test on `r` matters when the expectation above has failed: reading error() from a
        // result that holds a value is undefined behaviour.
        if (!c.allowed && !r) {
            EXPECT_EQ(r.error(), std::string(c.plugin) + "." + c.op + " not allowed");
        }
    }
}

// Lays out a small home with the program's folders, others that must stay out of reach, and a link
// leading out of the temporary folder. `scratch` is declared first and so destroyed last, after
// the paths that point into it.
class FsScopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The scratch folder may itself be reached through a symlink. check() returns resolved
        // paths, so expected values built from an unresolved root would not equal them.
        root = fs::canonical(scratch.path());
        folders.home = root / "home";
        folders.app_config = root / "home" / ".config" / "org.example.quorvane";
        folders.app_data = root / "home" / ".local" / "share" / "org.example.quorvane";
        folders.temp = root / "tmp";
        for (const auto& d : {folders.app_config, folders.app_data, folders.temp, root / "home" / "logs",
                              root / "home" / ".config" / "quorvane" / "plugins", root / "home" / ".config" / "other",
                              root / "outside"})
            fs::create_directories(d);
        std::ofstream(root / "outside" / "secret.txt") << "x";
        // The link sits inside an allowed folder and points to a forbidden one, so
        // tmp/escape/secret.txt looks allowed until it is resolved to outside/secret.txt.
        fs::create_directory_symlink(root / "outside", folders.temp / "escape");
    }
    platform::testing::ScratchDir scratch;
    fs::path root;
    ScopeFolders folders;
};

// No sealed folders are passed, so the verdicts here come from the fixed roots alone.
TEST_F(FsScopeTest, FixedFoldersAndRefusals) {
    FsScope scope(default_fs_roots(folders));
    struct Case {
        fs::path path;
        bool allowed;
    };
    // Allowed rows include a root itself and files in folders that do not exist yet. The "-evil"
    // row shares all the characters of the temporary folder's path and is told apart by the next
    // one, "-" where "/" is needed.
    const Case cases[] = {
        {folders.app_config / "settings.json", true},
        {folders.app_config, true},
        {folders.app_config / "deep" / "new" / "file.txt", true},
        {root / "home" / ".config" / "quorvane" / "plugins" / "uds.json", true},
        {root / "home" / ".config" / "quorvane" / "J1939db.json", true},
        {folders.app_data / "cache.json", true},
        {folders.temp / "export.pdf", true},
        // Not "/**", not all of ~/.config, not the home folder.
        {root / "home" / ".config" / "other" / "secrets", false},
        {root / "home" / ".config", false},
        {root / "home" / "logs" / "capture.log", false},
        {root / "outside" / "secret.txt", false},
        {"/etc/passwd", false},
        // ".." and symlinks cannot lead out of an allowed folder.
        {folders.temp / ".." / "outside" / "secret.txt", false},
        {folders.temp / "escape" / "secret.txt", false},
        {folders.app_config / ".." / "other" / "x", false},
        // A name that merely starts like an allowed folder.
        {fs::path(folders.temp.string() + "-evil") / "x", false},
        {"relative/settings.json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The path goes in as written, with ".." still in it; the refusal must quote it in that
        // same form.
        auto r = scope.check("read_file", c.path.string());
        EXPECT_EQ(r.has_value(), c.allowed) << c.path;
        if (!c.allowed && !r) {
            EXPECT_EQ(r.error(), "fs.read_file not allowed on path " + c.path.string());
        }
    }
}

// x.json does not exist, so this also shows that the existing part of a path is resolved and the
// rest appended. A caller that wrote to the path it passed in would follow the link again, after
// the check.
TEST_F(FsScopeTest, CheckedPathIsTheResolvedOne) {
    FsScope scope(default_fs_roots(folders));
    fs::create_directories(folders.app_config / "real");
    fs::create_directory_symlink(folders.app_config / "real", folders.app_config / "alias");
    auto r = scope.check("write_text_file", (folders.app_config / "alias" / "x.json").string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, folders.app_config / "real" / "x.json");
}

TEST_F(FsScopeTest, PathsHandedOverAtRunTime) {
    FsScope scope(default_fs_roots(folders));
    const fs::path log = root / "home" / "logs" / "capture.log";
    const fs::path sibling = root / "home" / "logs" / "other.log";
    std::ofstream(log) << "x";
    // The refusal before the grant shows that the later success comes from the grant and not from
    // a fixed root.
    EXPECT_FALSE(scope.check("read_file", log.string()));

    // A file chosen in a dialog or dropped: that file only.
    scope.grant_path(log);
    EXPECT_TRUE(scope.check("read_file", log.string()));
    EXPECT_FALSE(scope.check("read_file", sibling.string()));
    // Granting a file must not open the folder it lies in, or the page could list its neighbours.
    EXPECT_FALSE(scope.check("read_file", (root / "home" / "logs").string()));

    // A save target that does not exist yet.
    const fs::path report = root / "home" / "report.pdf";
    // The file is never created here: a grant has to work for a name that is still to be written.
    scope.grant_path(report);
    EXPECT_TRUE(scope.check("write_file", report.string()));

    // A folder chosen in a directory dialog: everything below it.
    scope.grant_path(root / "home" / "logs", true);
    // The same sibling was refused above. The folder is now among the recursive roots, so names
    // below it pass, while home/other.txt beside it stays refused.
    EXPECT_TRUE(scope.check("read_file", sibling.string()));
    EXPECT_TRUE(scope.check("read_dir", (root / "home" / "logs").string()));
    EXPECT_FALSE(scope.check("read_file", (root / "home" / "other.txt").string()));
}

TEST_F(FsScopeTest, FoldersThatMakeTheNativeSideLoadCodeAreSealed) {
    folders.config = root / "xdg-config";
    const fs::path user_override = root / "home" / ".config" / "quorvane" / "override-registry";
    // Has to be set before sealed_fs_folders is called below, as the variable is read there.
    platform::testing::ScopedEnv env("QUORVANE_PASSTHRU_USER_DIR", user_override.c_str());
    // The program's own configuration folder doubles as the XDG one here, so
    // its registry folder lies inside the fixed scope.
    const fs::path xdg_quorvane = folders.config / "quorvane";
    fs::create_directories(xdg_quorvane);
    std::vector<fs::path> roots = default_fs_roots(folders);
    roots.push_back(xdg_quorvane);
    FsScope scope(roots, sealed_fs_folders(folders));
    // These two grants try to undo the seal, once for the folder above it and once for a file
    // inside it. Both are accepted without complaint, yet have no effect on sealed paths, because
    // allowed() looks at the seals first.
    scope.grant_path(root / "home" / ".config" / "quorvane", true);
    scope.grant_path(xdg_quorvane / "passthru" / "evil.ini");
    // Covers the sealed folder itself, files at two depths, a file granted by name, a detour
    // through ".." and the folder from the environment variable. Reading is refused as well as
    // writing: the operation's name plays no part in the verdict.
    const fs::path cases[] = {
        root / "home" / ".config" / "quorvane" / "passthru",
        root / "home" / ".config" / "quorvane" / "passthru" / "adapter.ini",
        root / "home" / ".config" / "quorvane" / "passthru" / "sub" / "deep.ini",
        xdg_quorvane / "passthru" / "evil.ini",
        xdg_quorvane / "passthru" / ".." / "passthru" / "x.ini",
        user_override / "lib.ini",
    };
    for (const auto& p : cases) {
        for (const char* op : {"write_text_file", "read_file", "mkdir"})
            EXPECT_FALSE(scope.check(op, p.string())) << op << " " << p;
    }
    // Their neighbours stay reachable.
    EXPECT_TRUE(
        scope.check("write_text_file", (root / "home" / ".config" / "quorvane" / "passthru-notes.txt").string()));
    // passthru-notes.txt begins with the sealed folder's name but is a file beside it, so the
    // separator test in below() must keep it reachable. settings.json shows that the folder around
    // a sealed one stays open.
    EXPECT_TRUE(scope.check("write_text_file", (xdg_quorvane / "settings.json").string()));

    // A link into a sealed folder does not open it either.
    fs::create_directories(xdg_quorvane / "passthru");
    // The link is made after the scope was built and lies in an allowed root. It is resolved at
    // each check, so innocent/x.ini becomes passthru/x.ini and meets the seal.
    fs::create_directory_symlink(xdg_quorvane / "passthru", folders.app_config / "innocent");
    EXPECT_FALSE(scope.check("write_text_file", (folders.app_config / "innocent" / "x.ini").string()));
}

// Follows the pointer through its life: none installed, installed, removed.
TEST_F(FsScopeTest, GrantsWithoutAShellHandleReachTheActiveScope) {
    FsScope scope(default_fs_roots(folders));
    const fs::path log = root / "home" / "logs" / "recent.log";
    grant_user_path(log);  // no active scope: nothing happens
    set_active_fs_scope(&scope);
    // Still refused, so the grant made before installation was dropped and not kept for later.
    EXPECT_FALSE(scope.check("read_file", log.string()));
    grant_user_path(log);
    EXPECT_TRUE(scope.check("read_file", log.string()));
    // `scope` is a local variable; left installed, the pointer would dangle once the test ends.
    set_active_fs_scope(nullptr);
}

TEST(OpenerScope, OnlyMailTelAndWebUrls) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"mailto:support@example.org?subject=Quorvane", true},
        {"tel:+49301234567", true},
        {"https://example.org/versions", true},
        {"http://example.org", true},
        {"HTTPS://EXAMPLE.ORG", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.org", false},
        {"smb://server/share", false},
        {"/usr/bin/xterm", false},
        {"https://example.org/a b", false},
        {"https://example.org/\n--help", false},
        {"httpsx://example.org", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = check_open_url(c.url);
        EXPECT_EQ(r.has_value(), c.allowed) << c.url;
        if (!c.allowed && !r) {
            EXPECT_EQ(r.error(), std::string("opener.open_url not allowed on URL ") + c.url);
        }
    }
}

}  // namespace
}  // namespace qv::shell
