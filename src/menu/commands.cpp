/*
 * Turns the JSON arguments of the menu commands into calls on the context's menu facility, and
 * their outcome back into a command result. The handlers read and check their arguments first and
 * look the menu up afterwards, so a bad argument is refused in the same way whether or not there
 * is a menu. Without a menu, the two commands that address one item by id succeed with null, while
 * the others refuse. Commands that write texts also pass on the label state kept in the context.
 */
#include "commands.hpp"

#include "core/json_text.hpp"
#include "menu_commands.hpp"

namespace qv::menu {

namespace {

using core::Args;
using core::CommandContext;
using core::CommandResult;
using core::Json;

// Success carries no value, so it becomes the null result; an error text passes through unchanged.
CommandResult done(std::expected<void, std::string> r) {
    if (!r) return std::unexpected(r.error());
    return core::null_result();
}

const std::string kNoMenu = "No menu found";

// The context's menu facility; null without a menu.
MenuFacility* menu_of(const CommandContext& ctx) { return dynamic_cast<MenuFacility*>(ctx.menu); }

// Reads an array argument record by record; a refusal names the argument.
template <class T, class Read>
std::expected<std::vector<T>, std::string> read_list(const Args& args, std::string_view key, Read read) {
    // An empty array is accepted and gives an empty list. A missing key or a value that is not an
    // array is refused before any record is read.
    auto raw = args.required<Json>(key);
    if (!raw) return std::unexpected(raw.error());
    if (!raw->is_array()) return std::unexpected(args.invalid(key, core::invalid_type_text(*raw, "a sequence")));
    std::vector<T> out;
    out.reserve(raw->size());
    for (const auto& v : *raw) {
        auto r = read(v);
        // The first bad record ends the reading and no partial list gets out: with three records
        // and a fault in the second, the third is never read.
        if (!r) return std::unexpected(args.invalid(key, r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

CommandResult set_labels_cmd(CommandContext& ctx, const Args& args) {
    auto raw = args.required<Json>("labels");
    if (!raw) return std::unexpected(raw.error());
    auto labels = core::read_menu_labels(*raw);
    if (!labels) return std::unexpected(args.invalid("labels", labels.error()));
    MenuFacility* menu = menu_of(ctx);
    if (!menu) return std::unexpected(kNoMenu);
    // The label state is dereferenced as it is, so the context must hold one before this command
    // runs.
    return done(set_menu_labels(*menu, *ctx.state.menu_labels, *labels));
}

CommandResult set_check_cmd(CommandContext& ctx, const Args& args) {
    auto id = args.required<std::string>("itemId");
    if (!id) return std::unexpected(id.error());
    auto checked = args.required<bool>("checked");
    if (!checked) return std::unexpected(checked.error());
    MenuFacility* menu = menu_of(ctx);
    if (!menu) return core::null_result();  // no menu: no item with that id
    return done(set_check_menu_item(*menu, *id, *checked));
}

CommandResult set_enabled_cmd(CommandContext& ctx, const Args& args) {
    auto id = args.required<std::string>("itemId");
    if (!id) return std::unexpected(id.error());
    auto enabled = args.required<bool>("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    MenuFacility* menu = menu_of(ctx);
    // A missing menu counts as success here, as in set_check_cmd, but only after both arguments
    // have passed their checks.
    if (!menu) return core::null_result();
    return done(set_menu_item_enabled(*menu, *id, *enabled));
}

CommandResult recent_cmd(CommandContext& ctx, const Args& args) {
    auto files = args.required<std::vector<std::string>>("files");
    if (!files) return std::unexpected(files.error());
    auto generation = args.optional<std::uint64_t>("generation");
    // Only a failed read stops the command here; otherwise the value goes on to the update as it
    // was read.
    if (!generation) return std::unexpected(generation.error());
    MenuFacility* menu = menu_of(ctx);
    if (!menu) return std::unexpected(kNoMenu);
    return done(update_recent_files_menu(*menu, *ctx.state.menu_labels, *files, *generation));
}

CommandResult plugins_cmd(CommandContext& ctx, const Args& args) {
    auto plugins = read_list<PluginInfo>(args, "plugins", read_plugin_info);
    if (!plugins) return std::unexpected(plugins.error());
    MenuFacility* menu = menu_of(ctx);
    if (!menu) return std::unexpected(kNoMenu);
    return done(update_plugins_menu(*menu, *ctx.state.menu_labels, *plugins));
}

CommandResult connections_cmd(CommandContext& ctx, const Args& args) {
    // The order of the reads decides which error is reported when several arguments are bad:
    // services, then connected, then canConnect, then generation.
    auto services = read_list<ServiceInfo>(args, "services", read_service_info);
    if (!services) return std::unexpected(services.error());
    auto connected = args.required<bool>("connected");
    if (!connected) return std::unexpected(connected.error());
    auto can_connect = args.required<bool>("canConnect");
    if (!can_connect) return std::unexpected(can_connect.error());
    auto generation = args.optional<std::uint64_t>("generation");
    if (!generation) return std::unexpected(generation.error());
    MenuFacility* menu = menu_of(ctx);
    if (!menu) return std::unexpected(kNoMenu);
    return done(
        update_connections_menu(*menu, *ctx.state.menu_labels, *services, *connected, *can_connect, *generation));
}

}  // namespace

// The handlers are registered to run as tasks, so they must not touch widgets themselves; the GTK
// facility moves such work to the event-loop thread.
void add_commands(core::CommandTable& table) {
    table.add({"set_menu_labels", core::RunsOn::task, set_labels_cmd});
    table.add({"set_check_menu_item", core::RunsOn::task, set_check_cmd});
    table.add({"set_menu_item_enabled", core::RunsOn::task, set_enabled_cmd});
    table.add({"update_recent_files_menu", core::RunsOn::task, recent_cmd});
    table.add({"update_plugins_menu", core::RunsOn::task, plugins_cmd});
    table.add({"update_connections_menu", core::RunsOn::task, connections_cmd});
}

}  // namespace qv::menu
