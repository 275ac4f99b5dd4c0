// For tests of a module's commands: one call through the real dispatcher,
// with no events and the caller's thread standing in for the main thread.
#pragma once

#include <future>
#include <string>

#include "core/command_table.hpp"

namespace qv::core::testing {

struct NoEvents : EventSink {
    void emit(std::string_view, std::string) override {}
};

struct InlineMainThread : MainThread {
    void post(std::function<void()> fn) override { fn(); }
    void run_sync(std::function<void()> fn) override { fn(); }
    bool is_main_thread() const override { return true; }
};

// Dispatches `name` with `args` and waits for its answer; a name the table
// does not hold answers "Command <name> not found".
inline CommandResult call_command(const CommandTable& table, const std::string& name, Json args,
                                  std::vector<std::string> repeated_keys = {}) {
    AppState state;
    NoEvents events;
    InlineMainThread main;
    std::promise<CommandResult> answer;
    auto fut = answer.get_future();
    {
        TaskPool pool(1);
        Dispatcher d(table, CommandContext{state, events, main}, pool);
        if (!d.dispatch_command({name, std::move(args), false, [&](CommandResult r) { answer.set_value(std::move(r)); },
                                 std::move(repeated_keys)}))
            return std::unexpected(command_not_found(name));
    }
    return fut.get();
}

// The same with the argument object given as JSON text, parsed as the IPC
// parses it (repeated keys noted).
inline CommandResult call_command_text(const CommandTable& table, const std::string& name, std::string_view args) {
    std::vector<std::string> repeated;
    Json parsed = parse_json_noting_repeats(args, repeated);
    return call_command(table, name, std::move(parsed), std::move(repeated));
}

}  // namespace qv::core::testing
