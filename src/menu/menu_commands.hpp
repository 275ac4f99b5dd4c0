// What the interface's menu commands do to the installed menu: new labels
// (a whole rebuild), one check mark, one enabled state, and the three
// submenus whose entries change while the program runs (File > Recent,
// Plugins, Connection).
//
// Nothing here keeps a copy of marks, states or lists: they live in the
// installed menu. The only stored menu state is the last labels received,
// which the dynamic entries take their fixed texts from.
//
// Dynamic ids: "plugin_<plug-in id>", and for the index-addressed lists
// "recent_<index>" and "service_<index>". When the caller gives the list a
// generation, the index-addressed ids become "recent_<index>@<generation>"
// and "service_<index>@<generation>", so the interface can tell a click on an
// entry of a list it has since replaced from one on the current list.
//
// Every function may be called from any thread (the facility carries each
// step out on the event-loop thread) and holds no lock while it waits.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "menu_facility.hpp"

namespace qv::menu {

// One entry of the Plugins menu. Label: `title` when present (also when
// empty), else `name`.
struct PluginInfo {
    std::string id;
    std::string name;
    std::optional<std::string> title;
    bool operator==(const PluginInfo&) const = default;
};

// One logger entry of the Connection menu.
struct ServiceInfo {
    std::string instanceName;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const ServiceInfo&) const = default;
};

// Record readers with the JSON reader's refusal texts: an object (unknown keys
// ignored, "missing field `name`", "invalid type: integer `1`, expected a
// string", "invalid value: integer `70000`, expected u16") or an array of
// exactly three values in field order ("invalid length 2, expected struct
// ServiceInfo with 3 elements", "invalid length 4, expected fewer elements in
// array"); anything else "invalid type: ..., expected struct PluginInfo".
std::expected<PluginInfo, std::string> read_plugin_info(const nlohmann::json& v);
std::expected<ServiceInfo, std::string> read_service_info(const nlohmann::json& v);

// The label of a recent file: its final name component (trailing "/" and "."
// components ignored); the whole path when it has none (a root, "..", empty).
std::string recent_file_label(std::string_view path);

// Stores `labels` first, then builds and installs a new menu from them. On a
// failure the error text is returned unchanged, the labels stay stored and
// the menu installed before stays.
std::expected<void, std::string> set_menu_labels(MenuFacility& menu, core::Cell<core::MenuLabels>& stored,
                                                 const core::MenuLabels& labels);

// Marks a check item (the first with `id`, depth-first); any other kind or an
// unknown id changes nothing and succeeds. Groups are not kept exclusive.
std::expected<void, std::string> set_check_menu_item(MenuFacility& menu, std::string_view id, bool checked);

// Enables or disables a normal item, check item or submenu (the first with
// `id`); standard items, icon items and unknown ids: nothing, success.
std::expected<void, std::string> set_menu_item_enabled(MenuFacility& menu, std::string_view id, bool enabled);

// Refills File > Recent: the first 10 files, a separator and "clear_recent";
// an empty list: only the disabled "recent_placeholder". Errors, in order:
// "No menu found", "File submenu not found", "File is not a submenu",
// "Recent submenu not found"; a Recent entry that is no submenu: success,
// nothing changed. Each entry's file is recorded with the facility
// (set_entry_files) so that a user's click on it grants exactly that file.
std::expected<void, std::string> update_recent_files_menu(MenuFacility& menu, core::Cell<core::MenuLabels>& stored,
                                                          const std::vector<std::string>& files,
                                                          std::optional<std::uint64_t> generation = std::nullopt);

// Refills Plugins with one entry per plug-in; an empty list: only the enabled
// "no_plugins". Errors: "No menu found", "Plugins submenu not found".
std::expected<void, std::string> update_plugins_menu(MenuFacility& menu, core::Cell<core::MenuLabels>& stored,
                                                     const std::vector<PluginInfo>& plugins);

// Refills Connection: "connect" (enabled when can_connect && !connected),
// "disconnect" (enabled when connected), then, when loggers are given, a
// separator and one entry per logger, "<name up to its first '.'> (host:port)",
// enabled while not connected. Errors: "No menu found", "Connection submenu
// not found".
std::expected<void, std::string> update_connections_menu(MenuFacility& menu, core::Cell<core::MenuLabels>& stored,
                                                         const std::vector<ServiceInfo>& services, bool connected,
                                                         bool can_connect,
                                                         std::optional<std::uint64_t> generation = std::nullopt);

}  // namespace qv::menu
