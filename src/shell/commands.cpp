/*
 * Registers two desktop commands in the command table. Each handler reads its one required
 * argument, passes it to the function that does the work, and returns null on success. A missing
 * argument or a failed action ends the handler early with its error text.
 */
#include "shell/commands.hpp"

#include "shell/manual.hpp"
#include "shell/reveal.hpp"

namespace qv::shell {

void add_commands(qv::core::CommandTable& table) {
    table.add({"reveal_in_file_manager", qv::core::RunsOn::task,
               [](qv::core::CommandContext&, const qv::core::Args& args) -> qv::core::CommandResult {
                   auto path = args.required<std::string>("path");
                   // Must come before the dereference below: without a path there is nothing to
                   // show, and the caller gets the argument's own error.
                   if (!path) return std::unexpected(path.error());
                   if (auto shown = reveal_in_file_manager(*path); !shown) return std::unexpected(shown.error());
                   return qv::core::null_result();
               }});
    table.add({"open_manual", qv::core::RunsOn::task,
               [](qv::core::CommandContext&, const qv::core::Args& args) -> qv::core::CommandResult {
                   auto language = args.required<std::string>("language");
                   if (!language) return std::unexpected(language.error());
                   if (auto opened = open_manual(*language); !opened) return std::unexpected(opened.error());
                   return qv::core::null_result();
               }});
}

}  // namespace qv::shell
