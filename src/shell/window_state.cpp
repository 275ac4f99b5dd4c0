/*
 * Reads and writes a JSON object that holds one entry per window label. Loading and storing share
 * one reader, which tells a missing file from a damaged one: loading turns the first into an empty
 * result and the second into an error, while storing starts from an empty object in both cases.
 * Storing is a read, modify and write of the whole file, which is how other labels and unselected
 * aspects survive.
 */
#include "shell/window_state.hpp"

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace qv::shell {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::expected<Json, std::string> read_json(const fs::path& file, bool& missing) {
    missing = false;
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        missing = true;
        return Json::object();
    }
    auto text = platform::read_file(file);
    if (!text) return std::unexpected(text.error());
    // With exceptions switched off, a syntax error yields a discarded value, which is tested
    // together with the demand for an object at the top.
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected("malformed window state in " + file.string());
    return j;
}

// A missing key or a value of the wrong type leaves `out` untouched, so the defaults of
// WindowState apply; 1280.0 is not an integer and would be ignored.
template <class T>
void take(const Json& o, const char* key, T& out) {
    auto it = o.find(key);
    if (it == o.end()) return;
    if constexpr (std::is_same_v<T, bool>) {
        if (it->is_boolean()) out = it->template get<bool>();
    } else {
        if (it->is_number_integer()) out = it->template get<int>();
    }
}

}  // namespace

std::expected<std::optional<WindowState>, std::string> load_window_state(const fs::path& file, std::string_view label) {
    bool missing = false;
    auto j = read_json(file, missing);
    if (!j) return std::unexpected(j.error());
    auto it = j->find(label);
    if (missing || it == j->end() || !it->is_object()) return std::optional<WindowState>{};
    WindowState s;
    take(*it, "width", s.width);
    take(*it, "height", s.height);
    if (auto x = it->find("x"); x != it->end() && x->is_number_integer()) s.x = x->get<int>();
    if (auto y = it->find("y"); y != it->end() && y->is_number_integer()) s.y = y->get<int>();
    take(*it, "maximized", s.maximized);
    take(*it, "visible", s.visible);
    take(*it, "decorated", s.decorated);
    take(*it, "fullscreen", s.fullscreen);
    return std::optional<WindowState>{s};
}

std::expected<void, std::string> store_window_state(const fs::path& file, std::string_view label, const WindowState& s,
                                                    unsigned flags) {
    bool missing = false;
    auto j = read_json(file, missing);
    // A damaged file is replaced rather than blocking every later save.
    Json root = j ? *j : Json::object();
    Json& w = root[std::string(label)];
    // A label that is new comes back from operator[] as null and becomes an object here, as does
    // an entry of any other type.
    if (!w.is_object()) w = Json::object();
    if (flags & kStateSize) {
        w["width"] = s.width;
        w["height"] = s.height;
    }
    // Both coordinates are needed. If either is unknown, those already in the file stay.
    if ((flags & kStatePosition) && s.x && s.y) {
        w["x"] = *s.x;
        w["y"] = *s.y;
    }
    if (flags & kStateMaximized) w["maximized"] = s.maximized;
    if (flags & kStateVisible) w["visible"] = s.visible;
    if (flags & kStateDecorations) w["decorated"] = s.decorated;
    if (flags & kStateFullscreen) w["fullscreen"] = s.fullscreen;
    if (auto d = platform::ensure_dir(file.parent_path()); !d) return d;
    std::string text = root.dump(2);
    return platform::write_file_atomic(file, {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

}  // namespace qv::shell
