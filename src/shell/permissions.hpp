// What the page may do through the shell's plug-in operations: the granted
// operations of window "main" per plug-in, and the scopes of the file-system
// and opener operations. The program's own commands are not governed here.
//
// The whole table lives in permissions.cpp; later features extend it there
// (a new folder the interface reads from is one more line in
// `default_fs_roots`).
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

// Whether window `label` may call `plugin`|`op` at all. Refusal text:
// "<plugin>.<op> not allowed".
std::expected<void, std::string> check_operation(std::string_view label, std::string_view plugin, std::string_view op);

// The folders the fixed part of the file-system scope is made of.
struct ScopeFolders {
    std::filesystem::path home;        // $HOME
    std::filesystem::path app_config;  // $XDG_CONFIG_HOME/<identifier>
    std::filesystem::path app_data;    // $XDG_DATA_HOME/<identifier>
    std::filesystem::path temp;        // the page's private temporary folder (platform::private_temp_dir)
    std::filesystem::path config;      // $XDG_CONFIG_HOME
};

// The fixed folders below which reading and writing are allowed.
std::vector<std::filesystem::path> default_fs_roots(const ScopeFolders& folders);

// Folders whose files make the native side load or run code (the per-user
// and system J2534 registry folders: a file there names a library the bridge
// loads). Nothing below them is in the page's scope, whatever is granted.
std::vector<std::filesystem::path> sealed_fs_folders(const ScopeFolders& folders);

// The file-system scope: the fixed folders (recursive) plus whatever the user
// handed to the program at run time (chosen in a dialog, dropped on the
// window, picked from the recent-files list). Thread-safe.
class FsScope {
public:
    explicit FsScope(std::vector<std::filesystem::path> roots, std::vector<std::filesystem::path> sealed = {});

    // Allows `path` itself; with `recursive`, everything below it too (a
    // folder chosen in a directory dialog). The path is normalised first.
    void grant_path(const std::filesystem::path& path, bool recursive = false);

    // Normalises `path` (absolute only; ".." removed; symlinks of the existing
    // part resolved) and checks it. The operation must then use the returned
    // path, so that what was checked is what is touched. A path holding a NUL
    // character is refused (a C call would end it there).
    // Refusal: "fs.<op> not allowed on path <path>" (a NUL shown as "\0").
    std::expected<std::filesystem::path, std::string> check(std::string_view op, std::string_view path) const;

private:
    bool allowed(const std::filesystem::path& normalized) const;

    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> roots_;   // recursive
    std::vector<std::filesystem::path> exact_;   // just the path
    std::vector<std::filesystem::path> sealed_;  // never, with everything below
};

// The running program's scope, for code that has no handle on the shell (a
// native command that learns a path the user picked, such as a click on a
// recent-files entry). No-ops while no shell runs. Thread-safe.
void grant_user_path(const std::filesystem::path& path, bool recursive = false);
// Installed by the shell for its lifetime (null: none).
void set_active_fs_scope(FsScope* scope);

// The opener's scope: mailto:, tel:, http:// and https:// URLs only.
// Refusal: "opener.open_url not allowed on URL <url>".
std::expected<void, std::string> check_open_url(std::string_view url);

}  // namespace qv::shell
