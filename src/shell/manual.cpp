/*
 * Turns a language code into an opened PDF: open_manual picks the file name, asks env.resources()
 * for the folder, checks that the file is there and passes its path to env.open(). By default
 * these two calls are resource_dir and open_with_default_app, and a caller can replace either
 * through ManualEnv. The first step that fails ends the run, and its text goes back to the caller.
 */
#include "shell/manual.hpp"

#include <system_error>

#include <gio/gio.h>

namespace qv::shell {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> resource_dir() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot find the program's resource folder: " + ec.message());
    const fs::path beside = self.parent_path() / "resources";
    if (fs::is_directory(beside, ec)) return beside;
    // A program at /usr/bin/qv with no /usr/bin/resources gets /usr/share/quorvane; whether that
    // folder exists is not checked here.
    return (self.parent_path().parent_path() / "share" / "quorvane").lexically_normal();
}

std::expected<void, std::string> open_with_default_app(const fs::path& file) {
    GFile* f = g_file_new_for_path(file.c_str());
    char* uri = g_file_get_uri(f);
    g_object_unref(f);
    GError* err = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
    g_free(uri);
    if (ok) return {};
    // The text is copied first, because g_clear_error frees the message it comes from.
    std::string msg = err ? err->message : "no application is set up to open " + file.string();
    g_clear_error(&err);
    return std::unexpected(msg);
}

std::expected<void, std::string> open_manual(std::string_view language, const ManualEnv& env) {
    std::string name;
    if (language == "de")
        name = "Quorvane-Manual-de.pdf";
    else if (language == "en")
        name = "Quorvane-Manual-en.pdf";
    else
        return std::unexpected(std::string("Unsupported manual language"));

    auto resources = env.resources();
    if (!resources) return std::unexpected(resources.error());
    const fs::path path = *resources / "manuals" / name;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::unexpected(
            "The PDF manual is missing. Reinstall Quorvane, or in a development build run the build "
            "step that produces the handbooks (the `handbooks` target).");
    }
    return env.open(path);
}

}  // namespace qv::shell
