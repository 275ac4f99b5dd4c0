/*
 * Decides what the page may do, in two stages: check_operation looks the operation up in a fixed
 * table, and FsScope::check or check_open_url then judges the path or URL. What no rule allows is
 * refused with a text. An FsScope starts from default_fs_roots and sealed_fs_folders and grows
 * through grant_path; nothing here takes a grant back. Code without a handle on the scope reaches
 * it through grant_user_path, once set_active_fs_scope has installed it.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "platform/files.hpp"

namespace qv::shell {
namespace fs = std::filesystem;

namespace {

// The views point at string literals in the table, which live as long as the program. A row built
// from temporary strings would dangle.
struct Grant {
    std::string_view plugin;
    std::vector<std::string_view> ops;
};

// The operations granted to window "main". The interface itself uses only
// app.version; dialog.open/save/confirm/ask/message; event.*; fs.exists/mkdir/
// read_dir/read_file/read_text_file/stat/write_file/write_text_file;
// opener.open_url/reveal_item_in_dir; path.resolve_directory/join;
// window.show/close/destroy; window-state.restore_state.
const std::array<Grant, 13>& grants() {
    // Built once, on the first call, and read-only afterwards, so callers on several threads can
    // share it without a lock. A further row needs the array size raised as well, or the code does
    // not compile.
    static const std::array<Grant, 13> table{{
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
        {"dialog", {"ask", "confirm", "message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"fs",
         {"exists", "mkdir", "open", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
          "read_text_file_lines_next", "stat", "write", "write_file", "write_text_file"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window-state", {"filename", "restore_state", "save_window_state"}},
        {"window",
         {"available_monitors",
          "close",
          "current_monitor",
          "cursor_position",
          "destroy",
          "get_all_windows",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "show",
          "theme",
          "title"}},
    }};
    return table;
}

// Whether `p` is `root` or lies under it, judged by the characters alone. Both must be normalised
// beforehand: a ".." or a symlink left in either would make the answer wrong.
bool below(const fs::path& p, const fs::path& root) {
    const std::string& ps = p.native();
    const std::string& rs = root.native();
    if (ps.size() < rs.size() || ps.compare(0, rs.size(), rs) != 0) return false;
    if (ps.size() == rs.size()) return true;
    // The character after the prefix must be a separator: with root /tmp/qv, /tmp/qv/x is below
    // but /tmp/qv-evil/x is not. Root "/" already ends in its separator, so for it the prefix
    // match is enough.
    return rs == "/" || ps[rs.size()] == '/';
}

// A folder that cannot be normalised stays in its list in a lexically tidied form. Dropping it
// would, for a sealed folder, lift the seal.
fs::path normalized_or_self(const fs::path& p) {
    auto n = platform::normalize_path(p);
    return n ? *n : p.lexically_normal();
}

}  // namespace

// Names are compared exactly, case included. A window other than "main" is refused before the
// table is read.
std::expected<void, std::string> check_operation(std::string_view label, std::string_view plugin, std::string_view op) {
    auto refused = [&] { return std::unexpected(std::string(plugin) + "." + std::string(op) + " not allowed"); };
    if (label != "main") return refused();
    for (const auto& g : grants()) {
        if (g.plugin != plugin) continue;
        if (std::find(g.ops.begin(), g.ops.end(), op) != g.ops.end()) return {};
        // The first row with the plug-in's name settles the answer, so the operations of one
        // plug-in must stand in a single row.
        return refused();
    }
    return refused();
}

// An empty folder means "not known" and is left out. Without that test an empty home would give
// the relative root ".config/quorvane".
std::vector<fs::path> default_fs_roots(const ScopeFolders& f) {
    // Deliberately not "/**" nor all of ~/.config: the page reaches only the
    // program's own folders, the temporary folder, and what the user hands it.
    std::vector<fs::path> roots;
    if (!f.app_config.empty()) roots.push_back(f.app_config);
    if (!f.home.empty()) roots.push_back(f.home / ".config" / "quorvane");  // settings, plug-ins, catalogue
    if (!f.app_data.empty()) roots.push_back(f.app_data);
    if (!f.temp.empty()) roots.push_back(f.temp);
    return roots;
}

std::vector<fs::path> sealed_fs_folders(const ScopeFolders& f) {
    // The bridge reads its registry from these folders (the same environment
    // overrides included) and loads the libraries the files there name.
    std::vector<fs::path> out;
    // An override counts only as an absolute path; unset, empty or relative values are skipped.
    // The default folders are sealed in addition, not replaced. The variables are read at this
    // call, so a later change does not reach a scope already built.
    for (const char* var : {"QUORVANE_PASSTHRU_USER_DIR", "QUORVANE_PASSTHRU_SYSTEM_DIR"})
        if (const char* v = std::getenv(var); v && v[0] == '/') out.emplace_back(v);
    if (!f.config.empty()) out.push_back(f.config / "quorvane" / "passthru");
    if (!f.home.empty()) out.push_back(f.home / ".config" / "quorvane" / "passthru");
    out.emplace_back("/etc/quorvane/passthru");
    return out;
}

// Folders go through the same normalising as the paths checked later, because below() compares
// text. A folder reached through a symlink would otherwise never match.
FsScope::FsScope(std::vector<fs::path> roots, std::vector<fs::path> sealed) {
    for (auto& r : roots) roots_.push_back(normalized_or_self(r));
    for (auto& s : sealed) sealed_.push_back(normalized_or_self(s));
}

// A path that cannot be normalised is dropped without a report, and the next check on it is
// refused as before. Repeated grants add nothing. The normalising runs before the lock is taken,
// so it does not hold up checks on other threads.
void FsScope::grant_path(const fs::path& path, bool recursive) {
    auto n = platform::normalize_path(path);
    if (!n) return;
    std::lock_guard lock(mutex_);
    auto& list = recursive ? roots_ : exact_;
    if (std::find(list.begin(), list.end(), *n) == list.end()) list.push_back(*n);
}

// Sealed folders come first, so neither a root nor a grant can open them. An exact grant matches
// that one path and nothing below it.
bool FsScope::allowed(const fs::path& p) const {
    std::lock_guard lock(mutex_);
    for (const auto& s : sealed_)
        if (below(p, s)) return false;
    for (const auto& r : roots_)
        if (below(p, r)) return true;
    return std::find(exact_.begin(), exact_.end(), p) != exact_.end();
}

// The refusal quotes the path as the caller gave it, not the resolved one, so it does not tell
// where a symlink leads.
std::expected<fs::path, std::string> FsScope::check(std::string_view op, std::string_view path) const {
    auto refused = [&] {
        return std::unexpected("fs." + std::string(op) + " not allowed on path " + platform::visible_nul(path));
    };
    auto n = platform::normalize_path(fs::path(path));
    if (!n) return refused();
    if (!allowed(*n)) return refused();
    return *n;
}

namespace {
std::mutex g_active_mutex;
// Not owned. Whoever installs a scope must set this back to null before the scope is destroyed.
FsScope* g_active = nullptr;
}  // namespace

void set_active_fs_scope(FsScope* scope) {
    std::lock_guard lock(g_active_mutex);
    g_active = scope;
}

// The lock is held during the grant, so set_active_fs_scope(nullptr) waits for a running one and
// the scope can be destroyed after it returns. FsScope's own mutex is taken second; its methods
// never take this one, so the two cannot deadlock.
void grant_user_path(const fs::path& path, bool recursive) {
    std::lock_guard lock(g_active_mutex);
    if (g_active) g_active->grant_path(path, recursive);
}

std::expected<void, std::string> check_open_url(std::string_view url) {
    std::string lower;
    for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool ok = lower.starts_with("mailto:") || lower.starts_with("tel:") || lower.starts_with("http://") ||
                    lower.starts_with("https://");
    // Control characters and blanks have no place in a URL handed to another program.
    const bool clean = std::none_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x21 || c == 0x7f; });
    if (ok && clean) return {};
    return std::unexpected("opener.open_url not allowed on URL " + std::string(url));
}

}  // namespace qv::shell
