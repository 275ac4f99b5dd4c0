/*
 * Turns one send request into a frame for the connection type held in the application state. The
 * handler reads its arguments in a fixed order and stops at the first that fails, hands the frame
 * to the SocketCAN or the J2534 sender, and reduces either outcome to an error text or a null
 * result. It is registered to run as a task, where the J2534 branch can wait for its answer.
 */
#include "app/send_command.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "capture/socketcan.hpp"
#include "j2534/session.hpp"

namespace qv::app {
namespace {

core::CommandResult send_cmd(core::CommandContext& ctx, const core::Args& args) {
    auto id = args.required<std::uint32_t>("id");
    if (!id) return std::unexpected(id.error());
    auto data = args.required<std::vector<std::uint8_t>>("data");
    if (!data) return std::unexpected(data.error());
    auto extended = args.required<bool>("extended");
    if (!extended) return std::unexpected(extended.error());
    auto is_fd = args.required<bool>("isFd");
    if (!is_fd) return std::unexpected(is_fd.error());
    // An absent bitrateSwitch is no error: brs then holds an empty optional, which SocketCAN takes
    // as false and J2534 receives as it is, still distinct from an explicit false.
    auto brs = args.optional<bool>("bitrateSwitch");
    if (!brs) return std::unexpected(brs.error());
    std::expected<void, std::string> sent;
    switch (ctx.state.connection_type->get()) {
    case core::ConnectionType::socketcan:
        sent =
            capture::send_socketcan_frame(ctx.state, {*id, std::move(*data), *extended, *is_fd, brs->value_or(false)});
        break;
    case core::ConnectionType::j2534:
        if (!ctx.state.j2534.running->load()) return std::unexpected(std::string("No active connection"));
        // Answered once the connection task has written the frame (or could not).
        sent = j2534::send_j2534_frame(ctx.state.j2534,
                                       j2534::OutgoingCanFrame{std::move(*data), *id, *extended, *is_fd, *brs});
        break;
    case core::ConnectionType::tcp:
        return std::unexpected(std::string("Send is only supported for J2534 connections on Windows"));
    }
    if (!sent) return std::unexpected(sent.error());
    return core::null_result();
}

}  // namespace

void add_send_command(core::CommandTable& table) { table.add({"send_can_frame", core::RunsOn::task, send_cmd}); }

}  // namespace qv::app
