// Window geometry kept across runs in ".window-state.json" in the app's
// configuration folder: {"<label>": {"width", "height", "x", "y",
// "maximized", "visible", "decorated", "fullscreen"}}. Other labels in the
// file are kept when one window's state is saved.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::shell {

inline constexpr const char* kWindowStateFile = ".window-state.json";

// The six aspects; all together 63.
enum StateFlags : unsigned {
    kStateSize = 1,
    kStatePosition = 2,
    kStateMaximized = 4,
    kStateVisible = 8,
    kStateDecorations = 16,
    kStateFullscreen = 32,
    kStateAll = 63,
};

struct WindowState {
    int width = 0;
    int height = 0;
    std::optional<int> x, y;  // unknown before the window was first placed
    bool maximized = false;
    bool visible = false;
    bool decorated = true;
    bool fullscreen = false;
    bool operator==(const WindowState&) const = default;
};

// The saved state of `label`: none when the file or the entry is missing;
// an error when the file is unreadable or malformed.
std::expected<std::optional<WindowState>, std::string> load_window_state(const std::filesystem::path& file,
                                                                         std::string_view label);

// Writes the aspects in `flags` of `state` under `label` (atomically).
// Aspects not in `flags` keep what the file held.
std::expected<void, std::string> store_window_state(const std::filesystem::path& file, std::string_view label,
                                                    const WindowState& state, unsigned flags = kStateAll);

}  // namespace qv::shell
