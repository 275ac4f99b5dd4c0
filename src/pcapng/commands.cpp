#include "commands.hpp"

#include <exception>
#include <fmt/format.h>
#include <thread>

#include "analysis.hpp"

namespace qv::pcapng {

void add_commands(qv::core::CommandTable& table) {
    table.add({"parse_pcapng", qv::core::RunsOn::task, [](qv::core::CommandContext& ctx, const qv::core::Args& args) -> qv::core::CommandResult {
                   auto path = args.required<std::string>("path");
                   if (!path) return std::unexpected(path.error());
                   // A large capture takes seconds: analyse it on a thread of its own
                   // so the command workers stay free, and wait for it.
                   std::expected<std::string, std::string> outcome = std::unexpected(std::string("Task join error: no result"));
                   auto& events = ctx.events;
                   std::thread worker([&] {
                       try {
                           auto r = analyze_pcapng_file(*path, [&](const PcapngProgress& p) { events.emit("pcapng-progress", to_json(p)); });
                           if (r) outcome = to_json(*r);
                           else outcome = std::unexpected(std::move(r.error()));
                       } catch (const std::exception& e) {
                           outcome = std::unexpected(fmt::format("Task join error: {}", e.what()));
                       } catch (...) {
                           outcome = std::unexpected(std::string("Task join error: task panicked"));
                       }
                   });
                   worker.join();
                   return outcome;
               }});
}

}  // namespace qv::pcapng
