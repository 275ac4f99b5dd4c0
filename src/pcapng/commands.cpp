#include "commands.hpp"

#include <exception>
#include <fmt/format.h>
#include <thread>

#include "analysis.hpp"
#include "platform/files.hpp"

namespace qv::pcapng {

void add_commands(qv::core::CommandTable& table) {
    table.add({"parse_pcapng", qv::core::RunsOn::task,
               [](qv::core::CommandContext& ctx, const qv::core::Args& args) -> qv::core::CommandResult {
                   auto path = args.required<std::string>("path");
                   if (!path) return std::unexpected(path.error());
                   // The page may name only what its own file operations may read,
                   // and learns nothing about files outside that scope.
                   auto refused = [&] { return std::unexpected("fs.read_file not allowed on path " + *path); };
                   if (!ctx.check_page_path) return refused();
                   auto checked = ctx.check_page_path("read_file", *path);
                   if (!checked) return std::unexpected(checked.error());
                   // Opened from a folder reached without following links, so
                   // that what was checked is what is read.
                   auto at = platform::open_parent_nofollow(*checked);
                   if (!at) return std::unexpected("Failed to read file metadata: " + at.error());
                   // A large capture takes seconds: analyse it on a thread of its own
                   // so the command workers stay free, and wait for it.
                   std::expected<std::string, std::string> outcome =
                       std::unexpected(std::string("Task join error: no result"));
                   auto& events = ctx.events;
                   std::thread worker([&] {
                       try {
                           outcome = analyze_pcapng_at_to_json(
                               at->folder.get(), at->name,
                               [&](const PcapngProgress& p) { events.emit("pcapng-progress", to_json(p)); });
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
