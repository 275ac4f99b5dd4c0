/*
 * Works out the user's folders from environment variables with fixed fallbacks, and creates the
 * private ones. The home, XDG and temp lookups only compute a path, reading the environment afresh
 * on each call, and touch nothing on disk. ensure_dir, runtime_dir and private_temp_dir do create
 * folders and hand back an error text on failure. The last two share own_private_dir, but only
 * private_temp_dir moves on to another name when that refuses.
 */
#include "platform/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::platform {
namespace fs = std::filesystem;

namespace {

// Unset, empty and relative values give the same empty string, so callers need one test: "rel/cfg"
// counts as unset and config_home goes on to ".config".
std::string env_abs(const char* name) {
    const char* v = std::getenv(name);
    if (v && v[0] == '/') return v;
    return {};
}

}  // namespace

fs::path home_dir() {
    if (auto h = env_abs("HOME"); !h.empty()) return h;
    // getpwuid returns null for a uid without an entry, hence the last resort "/". The name is
    // copied into the path, since the entry's storage may be overwritten by a later call.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

fs::path config_home() {
    if (auto v = env_abs("XDG_CONFIG_HOME"); !v.empty()) return v;
    return home_dir() / ".config";
}

fs::path data_home() {
    if (auto v = env_abs("XDG_DATA_HOME"); !v.empty()) return v;
    return home_dir() / ".local" / "share";
}

fs::path cache_home() {
    if (auto v = env_abs("XDG_CACHE_HOME"); !v.empty()) return v;
    return home_dir() / ".cache";
}

fs::path temp_dir() {
    if (auto v = env_abs("TMPDIR"); !v.empty()) return v;
    return "/tmp";
}

fs::path app_config_dir(std::string_view identifier) { return config_home() / identifier; }
fs::path app_data_dir(std::string_view identifier) { return data_home() / identifier; }
fs::path app_cache_dir(std::string_view identifier) { return cache_home() / identifier; }

std::expected<void, std::string> ensure_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    fs::path parent = dir.parent_path();
    // Ends the recursion: "/" is its own parent, and a single relative name has an empty one.
    if (!parent.empty() && parent != dir) {
        if (auto r = ensure_dir(parent); !r) return r;
    }
    // Another process may create the folder after the check above, so EEXIST is no error.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("cannot create folder " + dir.string() + ": " + std::strerror(errno));
    return {};
}

namespace {

// Creates `dir` (0700) in a folder others may write to, and accepts it only
// when it is a real folder of ours; then makes sure nobody else can enter it.
std::expected<fs::path, std::string> own_private_dir(const fs::path& dir, std::string_view what) {
    const std::string name = std::string(what) + " " + dir.string();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("cannot create " + name + ": " + std::strerror(errno));
    struct stat st {};
    // lstat describes a link itself, so a link to a folder fails S_ISDIR below.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected("cannot inspect " + name + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) return std::unexpected(name + " is not a folder of this user");
    // 0755 & 077 is 055, so the mode is tightened; 0700 gives 0 and needs no call.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected("cannot make " + name + " private: " + std::strerror(errno));
    return dir;
}

}  // namespace

std::expected<fs::path, std::string> runtime_dir() {
    if (auto v = env_abs("XDG_RUNTIME_DIR"); !v.empty()) {
        struct stat st {};
        if (::stat(v.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) return fs::path(v);
    }
    // The name depends only on the temp folder and the uid, so separate processes of one user
    // reach the same folder.
    return own_private_dir(temp_dir() / ("quorvane-runtime-" + std::to_string(getuid())), "runtime folder");
}

std::expected<fs::path, std::string> private_temp_dir() {
    const fs::path base = temp_dir() / ("quorvane-" + std::to_string(getuid()));
    auto dir = own_private_dir(base, "temporary folder");
    if (dir) return dir;
    // Someone else holds the name: a fresh folder of our own instead.
    std::string tmpl = base.string() + "-XXXXXX";
    // mkdtemp writes the final name into the buffer and creates the folder with mode 0700. If it
    // fails, the first attempt's error is reported.
    if (!::mkdtemp(tmpl.data())) return std::unexpected(dir.error());
    return fs::path(tmpl);
}

}  // namespace qv::platform
