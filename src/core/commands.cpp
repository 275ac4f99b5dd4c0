/*
 * Registers three commands whose bodies ignore their arguments and answer with JSON text. The
 * first two run on the window thread and hold up the event loop until they return, so they must
 * stay quick; get_status runs on a pool worker.
 */
#include "commands.hpp"

#include "crash_report.hpp"

namespace qv::core {

void add_commands(CommandTable& table) {
    table.add({"get_platform_info", RunsOn::window_thread, [](CommandContext&, const Args&) -> CommandResult {
                   return platform_info_json(build_platform_info());
               }});
    table.add({"sentry_test_event", RunsOn::window_thread, [](CommandContext&, const Args&) -> CommandResult {
                   // Queued for the sender thread; never awaited, never fails.
                   crash::capture_message("Quorvane test event (native)", crash::Level::info);
                   return null_result();
               }});
    table.add({"get_status", RunsOn::task, [](CommandContext& ctx, const Args&) -> CommandResult {
                   return connection_status_json(snapshot_status(ctx.state));
               }});
}

}  // namespace qv::core
