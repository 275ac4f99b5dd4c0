// Native GTK dialogs for the page: file open/save choosers and message
// boxes. Argument shapes are listed in plugin_ops.hpp.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _GtkWindow GtkWindow;

namespace qv::shell {

struct DialogRequest {
    std::string op;  // open, save, confirm, ask, message
    nlohmann::json args;
    GtkWindow* parent = nullptr;
};

struct DialogOutcome {
    std::string json;  // the result for the page
    // Paths the user chose, to be added to the file-system scope (path, recursive).
    std::vector<std::pair<std::filesystem::path, bool>> granted;
};
using DialogResult = std::expected<DialogOutcome, std::string>;

// Opens the dialog without blocking the main loop; `done` runs on the main
// thread when the user has answered.
void run_dialog(DialogRequest request, std::function<void(DialogResult)> done);

// "*.log" and "*.LOG" style patterns for one extension list entry.
std::vector<std::string> filter_patterns(const std::string& extension);

}  // namespace qv::shell
