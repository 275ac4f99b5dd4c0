/*
 * Connects the pass-thru functions to the command table. Each handler turns its arguments into a
 * call on the device list, the bridge search or the session, and passes a failure back as an error
 * text. Connect and disconnect work on the same session slot in the shared state, while the two
 * queries leave that state alone.
 */
#include "j2534/commands.hpp"

#include "client/bridge_client.hpp"
#include "j2534/devices.hpp"
#include "j2534/records.hpp"
#include "j2534/session.hpp"

namespace qv::j2534 {
namespace {

using core::Args;
using core::CommandContext;
using core::CommandResult;

CommandResult enumerate_cmd(CommandContext&, const Args&) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& d : enumerate_j2534_devices()) list.push_back(device_json(d));
    return list.dump();
}

CommandResult check_bridge_cmd(CommandContext&, const Args&) {
    // One bridge of either bitness is enough for success.
    if (check_bridge_installed([](std::uint8_t bits) { return passrelay::client::find_bridge_executable(bits); }))
        return core::null_result();
    return std::unexpected(std::string("ERR_PASSRELAY_NOT_FOUND"));
}

CommandResult connect_cmd(CommandContext& ctx, const Args& args) {
    auto raw = args.required<core::Json>("config");
    if (!raw) return std::unexpected(raw.error());
    // Decoding comes before any state changes, so a bad config leaves the connection type and the
    // session as they were.
    auto config = decode_j2534_config(*raw, args.repeated_keys_in("config"));
    if (!config) return std::unexpected(args.invalid("config", config.error()));
    // Set before the session starts; this handler does not put the old type back if the start
    // fails.
    ctx.state.connection_type->set(core::ConnectionType::j2534);
    auto r = begin_j2534_session(*config, ctx.state.j2534, default_session_env(ctx.events));
    if (!r) return std::unexpected(r.error());
    return core::null_result();
}

CommandResult disconnect_cmd(CommandContext& ctx, const Args&) {
    core::stop_j2534_session(ctx.state.j2534);
    return core::null_result();
}

}  // namespace

void add_commands(core::CommandTable& table) {
    using core::RunsOn;
    table.add({"j2534_enumerate_devices", RunsOn::window_thread, enumerate_cmd});
    table.add({"j2534_check_bridge", RunsOn::window_thread, check_bridge_cmd});
    table.add({"j2534_connect", RunsOn::task, connect_cmd});
    table.add({"j2534_disconnect", RunsOn::task, disconnect_cmd});
}

}  // namespace qv::j2534
