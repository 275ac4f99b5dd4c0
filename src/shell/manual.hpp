// The installed PDF handbooks and the program's resource folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qv::shell {

// The folder of the files installed with the program: <exe dir>/resources
// when it exists (the build tree and a folder-style install), else
// <exe dir>/../share/quorvane (an install below a prefix). Fails only when
// the program's own path cannot be read.
std::expected<std::filesystem::path, std::string> resource_dir();

// Hands a file to the desktop's default application for its type (GIO's
// default handler for the file's URI; the user's mimeapps.list decides).
// Returns once the application was started; it is neither waited for nor
// tracked. Failure: GIO's own error text.
std::expected<void, std::string> open_with_default_app(const std::filesystem::path& file);

struct ManualEnv {
    std::function<std::expected<std::filesystem::path, std::string>()> resources = resource_dir;
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> open = open_with_default_app;
};

// Opens the handbook of `language`, exactly "en" or "de" (anything else:
// "Unsupported manual language", checked before any lookup), found at
// <resources>/manuals/Quorvane-Manual-<language>.pdf. When no regular file
// stands there: "The PDF manual is missing. ..." with a hint on getting it.
std::expected<void, std::string> open_manual(std::string_view language, const ManualEnv& env = {});

}  // namespace qv::shell
