/*
 * Carries out menu requests on the installed menu and decodes the JSON records that describe
 * plug-ins and services. A label change builds a whole new menu; the check and enable commands
 * look an entry up by id and pass it to the facility. The three refills share one path: take the
 * top-level entries, copy the stored labels, locate the submenu, build a complete item list, then
 * hand it over in a single replace call. Failures travel back as error texts, and a refill that
 * returns before its hand-over has changed nothing.
 */
#include "menu_commands.hpp"

#include "core/command_table.hpp"
#include "core/json_text.hpp"
#include "menu_model.hpp"

namespace qv::menu {

namespace {

using core::Cell;
using core::MenuLabels;
using nlohmann::json;

// Caps both the entries shown and the files recorded for them, so the index part of a recent id
// runs from 0 to 9.
constexpr std::size_t kMaxRecentEntries = 10;

// Reads a three-field record from an object or a three-element array.
// `read(index, value)` decodes one field; `fields` names them in order.
template <class Read>
std::expected<void, std::string> read_record(const json& v, std::string_view record,
                                             const std::array<const char*, 3>& fields,
                                             const std::array<bool, 3>& required, Read read) {
    // Fields are looked up in declared order, so the first missing or undecodable one decides the
    // error text.
    if (v.is_object()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto it = v.find(fields[i]);
            if (it == v.end()) {
                // A missing optional field skips `read` altogether, which leaves the caller's
                // member at its default.
                if (required[i]) return std::unexpected(core::missing_field_text(fields[i]));
                continue;
            }
            if (auto r = read(i, *it); !r) return r;
        }
        return {};
    }
    if (v.is_array()) {
        const std::string whole = "struct " + std::string(record) + " with 3 elements";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // `required` plays no part in the array form: position alone identifies a field, so an
            // optional one must still be there, for instance as null. With two elements the loop
            // decodes both, then stops at i = 2 and reports length 2.
            if (i >= v.size()) return std::unexpected(core::invalid_length_text(i, whole));
            if (auto r = read(i, v[i]); !r) return r;
        }
        // Tested only after the three fields were decoded, so in a four-element array a bad
        // element among the first three is reported ahead of the excess length.
        if (v.size() > fields.size())
            return std::unexpected(core::invalid_length_text(v.size(), "fewer elements in array"));
        return {};
    }
    return std::unexpected(core::invalid_type_text(v, "struct " + std::string(record)));
}

std::expected<void, std::string> take_string(const json& v, std::string& out) {
    // `out` is assigned only after a successful decode; on failure it keeps its earlier value.
    auto s = core::decode_value<std::string>(v);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
}

// The first entry with `id` among `entries` (one level only).
EntryRef first_with_id(const std::vector<EntryRef>& entries, std::string_view id) {
    for (const auto& e : entries)
        if (e->id() == id) return e;
    return nullptr;
}

// Steps 1 to 4 of every dynamic refill for a top-level submenu: the submenu,
// none when the entry exists but is no submenu, or the error text.
std::expected<EntryRef, std::string> top_level_submenu(MenuFacility& menu, std::string_view id,
                                                       const std::vector<EntryRef>& top) {
    EntryRef e = first_with_id(top, id);
    if (!e) return std::unexpected(std::string(id) + " submenu not found");
    if (e->kind() != ItemKind::submenu) return EntryRef{};
    (void)menu;
    return e;
}

std::string indexed_id(std::string_view prefix, std::size_t index, std::optional<std::uint64_t> generation) {
    std::string id = std::string(prefix) + std::to_string(index);
    // Presence decides, not the value: generation 0 still adds a suffix. Prefix "recent_" with
    // index 3 and generation 7 gives "recent_3@7".
    if (generation) id += "@" + std::to_string(*generation);
    return id;
}

MenuItem separator() { return MenuItem::std_item("", StandardKind::separator); }

}  // namespace

std::expected<PluginInfo, std::string> read_plugin_info(const json& v) {
    PluginInfo p;
    // The names, the required flags and the indexes tested in the callback follow one order;
    // changing one means changing the others. A half-filled record is dropped when a field fails.
    auto r = read_record(v, "PluginInfo", {"id", "name", "title"}, {true, true, false},
                         [&](std::size_t i, const json& f) -> std::expected<void, std::string> {
                             if (i == 0) return take_string(f, p.id);
                             if (i == 1) return take_string(f, p.name);
                             if (f.is_null()) return {};  // null counts as absent
                             std::string t;
                             if (auto s = take_string(f, t); !s) return s;
                             p.title = std::move(t);
                             return {};
                         });
    if (!r) return std::unexpected(r.error());
    return p;
}

std::expected<ServiceInfo, std::string> read_service_info(const json& v) {
    ServiceInfo s;
    auto r = read_record(v, "ServiceInfo", {"instanceName", "host", "port"}, {true, true, true},
                         [&](std::size_t i, const json& f) -> std::expected<void, std::string> {
                             if (i == 0) return take_string(f, s.instanceName);
                             if (i == 1) return take_string(f, s.host);
                             auto port = core::decode_value<std::uint16_t>(f);
                             if (!port) return std::unexpected(port.error());
                             s.port = *port;
                             return {};
                         });
    if (!r) return std::unexpected(r.error());
    return s;
}

std::string recent_file_label(std::string_view path) {
    std::string_view last;
    std::size_t pos = 0;
    // The bound is inclusive so that the empty part after a final "/" is still visited; pos ==
    // size() is a valid start for substr, and the step after it ends the loop. "/a/b.txt/./"
    // splits into "", "a", "b.txt", "." and "", which leaves "b.txt".
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        std::string_view part = path.substr(pos, next - pos);
        if (!part.empty() && part != ".") last = part;
        pos = next + 1;
    }
    // The loop stores ".." like a name, so only a path that ends in it falls back to the whole
    // text: "a/.." stays "a/..", while "a/../b" gives "b".
    if (last.empty() || last == "..") return std::string(path);
    return std::string(last);
}

std::expected<void, std::string> set_menu_labels(MenuFacility& menu, Cell<MenuLabels>& stored,
                                                 const MenuLabels& labels) {
    stored.set(labels);  // stored before the build: a failed build keeps them
    // If the build or the install fails, later refills still write the new labels into the menu
    // that stayed installed.
    auto bar = build_menu(labels);
    if (!bar) return std::unexpected(bar.error());
    return menu.install(*bar);
}

std::expected<void, std::string> set_check_menu_item(MenuFacility& menu, std::string_view id, bool checked) {
    FoundItem f = find_menu_item(menu, id);
    // Other kinds must not reach set_checked, which MemoryMenuFacility answers with an error.
    // Unlike set_menu_item_checked, this command hands a facility failure back to the caller.
    if (f.outcome != FindOutcome::check) return {};
    return menu.set_checked(f.entry, checked);
}

std::expected<void, std::string> set_menu_item_enabled(MenuFacility& menu, std::string_view id, bool enabled) {
    FoundItem f = find_menu_item(menu, id);
    switch (f.outcome) {
    case FindOutcome::normal:
    case FindOutcome::submenu:
    case FindOutcome::check:
        return menu.set_enabled(f.entry, enabled);
    // Standard entries have to stop here: MemoryMenuFacility::set_enabled refuses them, while this
    // command counts them as success.
    default:
        return {};
    }
}

std::expected<void, std::string> update_recent_files_menu(MenuFacility& menu, Cell<MenuLabels>& stored,
                                                          const std::vector<std::string>& files,
                                                          std::optional<std::uint64_t> generation) {
    auto top = menu.menu_entries();
    if (!top) return std::unexpected(std::string("No menu found"));
    // A local copy, so one refill uses a single set of texts even if the stored labels are
    // replaced meanwhile.
    const MenuLabels labels = stored.get();
    // File and then Recent are looked up level by level rather than with find_menu_item, so an
    // entry with the same id elsewhere in the tree is not picked.
    EntryRef file = first_with_id(*top, "File");
    if (!file) return std::unexpected(std::string("File submenu not found"));
    if (file->kind() != ItemKind::submenu) return std::unexpected(std::string("File is not a submenu"));
    auto file_entries = menu.submenu_entries(file);
    if (!file_entries) return std::unexpected(std::string("File is not a submenu"));
    EntryRef recent = first_with_id(*file_entries, "Recent");
    if (!recent) return std::unexpected(std::string("Recent submenu not found"));
    // Leaving here also keeps the recorded files as they were, in step with the untouched entries.
    if (recent->kind() != ItemKind::submenu) return {};

    std::vector<MenuItem> items;
    std::map<std::string, std::filesystem::path> entry_files;
    // The id map stays empty in this case, so the hand-over below also forgets the files of the
    // earlier list.
    if (files.empty()) {
        items.push_back(MenuItem::item("recent_placeholder", labels.noRecentFiles, false));
    } else {
        // With 12 files, the last two are neither shown nor recorded.
        for (std::size_t i = 0; i < files.size() && i < kMaxRecentEntries; ++i) {
            std::string id = indexed_id("recent_", i, generation);
            // The map has to copy the id before the next line moves it away.
            entry_files.emplace(id, files[i]);
            items.push_back(MenuItem::item(std::move(id), recent_file_label(files[i])));
        }
        items.push_back(separator());
        items.push_back(MenuItem::item("clear_recent", labels.clearRecent));
    }
    // Known before the entries appear, so a click on one always finds its file.
    menu.set_entry_files(std::move(entry_files));
    return menu.replace_submenu_entries(recent, items);
}

std::expected<void, std::string> update_plugins_menu(MenuFacility& menu, Cell<MenuLabels>& stored,
                                                     const std::vector<PluginInfo>& plugins) {
    auto top = menu.menu_entries();
    if (!top) return std::unexpected(std::string("No menu found"));
    const MenuLabels labels = stored.get();
    auto sub = top_level_submenu(menu, "Plugins", *top);
    if (!sub) return std::unexpected(sub.error());
    // A null handle inside a successful result means there is nothing to refill, so both this test
    // and the error test above are needed before the handle is used.
    if (!*sub) return {};

    std::vector<MenuItem> items;
    // The id is built from the plug-in's own id rather than its position, so a refill in another
    // order does not change which plug-in it means.
    for (const auto& p : plugins) items.push_back(MenuItem::item("plugin_" + p.id, p.title.value_or(p.name)));
    if (plugins.empty()) items.push_back(MenuItem::item("no_plugins", labels.noPluginsInstalled));
    return menu.replace_submenu_entries(*sub, items);
}

std::expected<void, std::string> update_connections_menu(MenuFacility& menu, Cell<MenuLabels>& stored,
                                                         const std::vector<ServiceInfo>& services, bool connected,
                                                         bool can_connect, std::optional<std::uint64_t> generation) {
    auto top = menu.menu_entries();
    if (!top) return std::unexpected(std::string("No menu found"));
    const MenuLabels labels = stored.get();
    auto sub = top_level_submenu(menu, "Connection", *top);
    if (!sub) return std::unexpected(sub.error());
    if (!*sub) return {};

    std::vector<MenuItem> items;
    // While connected, connect is off and disconnect on, whatever can_connect says. With both
    // flags false, both entries are disabled.
    items.push_back(MenuItem::item("connect", labels.connect, can_connect && !connected));
    items.push_back(MenuItem::item("disconnect", labels.disconnect, connected));
    if (!services.empty()) items.push_back(separator());
    for (std::size_t i = 0; i < services.size(); ++i) {
        const auto& s = services[i];
        // Without a '.', find returns npos and substr keeps the whole name. "unit1.local" with
        // host "lab" and port 5000 is shown as "unit1 (lab:5000)".
        std::string name = s.instanceName.substr(0, s.instanceName.find('.'));
        items.push_back(MenuItem::item(indexed_id("service_", i, generation),
                                       name + " (" + s.host + ":" + std::to_string(s.port) + ")", !connected));
    }
    return menu.replace_submenu_entries(*sub, items);
}

}  // namespace qv::menu
