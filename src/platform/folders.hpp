// Where the program keeps things on Linux: the XDG base folders, a private
// runtime folder for sockets, and the temporary folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::platform {

// $HOME, else the passwd entry's home folder.
std::filesystem::path home_dir();
// $XDG_CONFIG_HOME (absolute), else $HOME/.config.
std::filesystem::path config_home();
// $XDG_DATA_HOME (absolute), else $HOME/.local/share. Stands in for LOCALAPPDATA.
std::filesystem::path data_home();
// $XDG_CACHE_HOME (absolute), else $HOME/.cache.
std::filesystem::path cache_home();
// $TMPDIR (absolute), else /tmp.
std::filesystem::path temp_dir();

// The application's own folders below the XDG ones: <base>/<identifier>.
std::filesystem::path app_config_dir(std::string_view identifier);
std::filesystem::path app_data_dir(std::string_view identifier);
std::filesystem::path app_cache_dir(std::string_view identifier);

// A folder only this user can use (mode 0700, owned by us, not a symlink):
// $XDG_RUNTIME_DIR when it is set and absolute, else
// <temp>/quorvane-runtime-<uid>, created on first use. Refuses a folder that
// another user owns or that others can enter.
std::expected<std::filesystem::path, std::string> runtime_dir();

// The program's own temporary folder, <temp>/quorvane-<uid>: mode 0700,
// owned by us, not a symlink. When another user holds that name, a fresh
// <temp>/quorvane-<uid>-XXXXXX is made instead. The page's temporary files go
// here, never to the shared temporary folder.
std::expected<std::filesystem::path, std::string> private_temp_dir();

// Creates `dir` and its parents when missing (mode 0700 for new folders).
std::expected<void, std::string> ensure_dir(const std::filesystem::path& dir);

}  // namespace qv::platform
