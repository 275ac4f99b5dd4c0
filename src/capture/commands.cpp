#include "commands.hpp"

#include "core/records.hpp"

#include "live_source.hpp"
#include "logger_connect.hpp"
#include "mdns.hpp"
#include "socketcan.hpp"

namespace qv::capture {

namespace {

using core::Args;
using core::CommandContext;
using core::CommandResult;

CommandResult connect_cmd(CommandContext& ctx, const Args& args) {
    auto host = args.required<std::string>("host");
    if (!host) return std::unexpected(host.error());
    auto port = args.required<std::uint16_t>("port");
    if (!port) return std::unexpected(port.error());
    auto r = connect_logger_source(ctx.state, ctx.events, *host, *port);
    if (!r) return std::unexpected(r.error());
    return core::null_result();
}

CommandResult disconnect_cmd(CommandContext& ctx, const Args&) {
    // "End whatever is live" holds from every caller: a pass-thru or gs_usb
    // connection ends here too.
    core::stop_j2534_session(ctx.state.j2534);
    disconnect_source(ctx.state);
    // The receiver sends its last batch as it stops, and the event queue may
    // still hold earlier ones when this answer reaches the page. Once it has
    // stopped, this status goes into the same queue behind all of them: a page
    // that ends a source to load a file drops live frames until it sees it.
    // A receiver stuck in a connection attempt sends no frames; it is not
    // waited for beyond the limit.
    wait_sources_idle(*source_control(ctx.state), std::chrono::seconds(2));
    ctx.events.emit("connection-status", core::connection_status_json(core::snapshot_status(ctx.state)));
    return core::null_result();
}

CommandResult start_mdns_cmd(CommandContext& ctx, const Args&) {
    auto r = start_mdns_discovery(ctx.state, ctx.events);
    if (!r) return std::unexpected(r.error());
    return core::null_result();
}

CommandResult stop_mdns_cmd(CommandContext& ctx, const Args&) {
    stop_mdns_discovery(ctx.state);
    return core::null_result();
}

CommandResult discovered_cmd(CommandContext& ctx, const Args&) { return discovered_services_json(ctx.state); }

CommandResult health_cmd(CommandContext& ctx, const Args&) {
    return bus_health_json(current_bus_health(ctx.state)).dump();
}

CommandResult list_socketcan_cmd(CommandContext&, const Args&) {
    auto names = list_socketcan_interfaces();
    if (!names) return std::unexpected(names.error());
    return core::json_result(*names);
}

CommandResult socketcan_info_cmd(CommandContext&, const Args& args) {
    auto name = args.required<std::string>("interfaceName");
    if (!name) return std::unexpected(name.error());
    auto link = find_socketcan_interface(*name);
    if (!link) return std::unexpected(link.error());
    return socketcan_interface_info_json(*link).dump();
}

CommandResult connect_socketcan_cmd(CommandContext& ctx, const Args& args) {
    SocketCanRequest req;
    auto name = args.required<std::string>("interfaceName");
    if (!name) return std::unexpected(name.error());
    auto bitrate = args.required<std::uint32_t>("bitrate");
    if (!bitrate) return std::unexpected(bitrate.error());
    auto can_mode = args.optional<core::CanBusMode>("canMode");
    if (!can_mode) return std::unexpected(can_mode.error());
    auto access_mode = args.optional<core::CanAccessMode>("accessMode");
    if (!access_mode) return std::unexpected(access_mode.error());
    auto data_bitrate = args.optional<std::uint32_t>("dataBitrate");
    if (!data_bitrate) return std::unexpected(data_bitrate.error());
    req.interface_name = *name;
    req.bitrate = *bitrate;
    req.can_mode = *can_mode;
    req.access_mode = *access_mode;
    req.data_bitrate = *data_bitrate;
    auto r = connect_socketcan_source(ctx.state, ctx.events, req);
    if (!r) return std::unexpected(r.error());
    return core::null_result();
}

}  // namespace

void add_commands(core::CommandTable& table) {
    using core::RunsOn;
    table.add({"connect", RunsOn::task, connect_cmd});
    table.add({"disconnect", RunsOn::task, disconnect_cmd});
    table.add({"start_mdns_discovery", RunsOn::task, start_mdns_cmd});
    table.add({"stop_mdns_discovery", RunsOn::task, stop_mdns_cmd});
    table.add({"get_discovered_services", RunsOn::task, discovered_cmd});
    table.add({"get_can_bus_health", RunsOn::task, health_cmd});
    table.add({"list_socketcan_interfaces", RunsOn::task, list_socketcan_cmd});
    table.add({"get_socketcan_interface_info", RunsOn::task, socketcan_info_cmd});
    table.add({"connect_socketcan", RunsOn::task, connect_socketcan_cmd});
}

}  // namespace qv::capture
