/*
 * Checks the path, asks the file manager over the session bus, and falls back to opening the
 * parent folder. The bus call waits for its reply, so its outcome decides the next step. A bus
 * failure is discarded because it only selects the fall-back; the caller sees an error from the
 * checks or from that last step.
 */
#include "shell/reveal.hpp"

#include <cerrno>
#include <cstring>

#include <gio/gio.h>
#include <sys/stat.h>

#include "platform/files.hpp"

namespace qv::shell {

namespace {

constexpr int kCallTimeoutMs = 5000;

std::string file_uri(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string out = uri;
    g_free(uri);
    return out;
}

bool show_items(const std::string& uri) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        g_clear_error(&err);
        return false;
    }
    // The `^as` format reads a string array up to its null entry; the empty string after it is the
    // startup id.
    const char* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&err);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path) {
    const std::string refused = "cannot reveal " + platform::visible_nul(path.native()) + ": ";
    if (!path.is_absolute()) return std::unexpected(refused + "not an absolute path");
    // Has to come before stat, which would stop at the NUL and test a different, shorter path.
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(refused + "the path holds a NUL character");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(refused + std::strerror(errno));
    if (show_items(file_uri(path))) return {};
    // No file manager service: the folder that holds the item.
    const std::string folder = file_uri(path.parent_path());
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(folder.c_str(), nullptr, &err)) {
        std::string msg = refused + (err ? err->message : "no handler for folders");
        g_clear_error(&err);
        return std::unexpected(msg);
    }
    return {};
}

}  // namespace qv::shell
