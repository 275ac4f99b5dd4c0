/*
 * Registers the update commands and ties each one to the fetch, the install or the stored note.
 * Settings, hooks and note live behind shared pointers that the handlers capture, so they outlast
 * the registering call. The fetch and install handlers stop at the first argument or work error
 * and return its text; otherwise they answer with a JSON result.
 */
#include "updater/commands.hpp"

#include <cstdio>
#include <memory>

namespace qv::updater {

using qv::core::Args;
using qv::core::CommandContext;
using qv::core::CommandResult;
using qv::core::RunsOn;

void add_commands(qv::core::CommandTable& table, UpdateSettings settings, InstallHooks hooks) {
    // The parameters are gone by the time a command runs, so the handlers share ownership of one
    // constant copy.
    auto shared_settings = std::make_shared<const UpdateSettings>(std::move(settings));
    auto shared_hooks = std::make_shared<const InstallHooks>(std::move(hooks));
    // The note of an install whose copy failed, taken once at start-up.
    auto note =
        std::make_shared<const std::optional<std::string>>(take_failed_update_note(shared_hooks->failed_marker));
    if (*note) std::fprintf(stderr, "[updater] the last update was not installed: %s\n", (*note)->c_str());

    table.add(
        {"fetch_update_manifest", RunsOn::task, [shared_settings](CommandContext&, const Args& args) -> CommandResult {
             auto url = args.required<std::string>("url");
             if (!url) return std::unexpected(url.error());
             auto text = fetch_update_manifest(*shared_settings, *url);
             if (!text) return std::unexpected(text.error());
             return qv::core::json_result(*text);
         }});
    table.add({"apply_update", RunsOn::task,
               [shared_settings, shared_hooks](CommandContext&, const Args& args) -> CommandResult {
                   auto url = args.required<std::string>("url");
                   if (!url) return std::unexpected(url.error());
                   // A missing digest is no argument error here: the empty optional goes on to
                   // apply_update, which refuses it in its own words.
                   auto sha = args.optional<std::string>("sha256");
                   if (!sha) return std::unexpected(sha.error());
                   // The package's size as the manifest declares it (bytes).
                   auto size = args.optional<std::uint64_t>("size");
                   if (!size) return std::unexpected(size.error());
                   auto done = apply_update(*shared_settings, *shared_hooks, UpdateRequest{*url, *sha, *size});
                   if (!done) return std::unexpected(done.error());
                   return qv::core::null_result();
               }});
    table.add({"last_update_failure", RunsOn::task, [note](CommandContext&, const Args&) -> CommandResult {
                   // The file is already gone, so this answers from memory and repeated calls in
                   // one run agree.
                   if (!*note) return qv::core::null_result();
                   return qv::core::json_result(**note);
               }});
}

}  // namespace qv::updater
