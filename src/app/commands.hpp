// Named commands from the interface: the table, argument decoding with the
// exact "invalid args" texts, and the dispatcher the shell calls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "events.hpp"
#include "records.hpp"

namespace qv::app {

using Json = nlohmann::json;

// A command's answer: the result as JSON text ("null" for none) or the error text.
using CommandResult = std::expected<std::string, std::string>;

inline CommandResult json_result(const Json& v) { return v.dump(); }
inline CommandResult null_result() { return std::string("null"); }

// Everything a command body may use besides its arguments.
struct CommandContext {
    AppState& state;
    EventSink& events;
    MainThread& main_thread;
};

// Reads a command's arguments from its JSON object. Every failure is the text
// "invalid args `<key>` for command `<command>`: <detail>".
//
// Value decoding follows the JSON reader's wording:
//   "invalid type: string \"2518\", expected u16"
//   "invalid value: integer `70000`, expected u16"
// Supported T: bool, std::string, std::uint8_t, std::uint16_t, std::uint32_t,
// std::uint64_t, std::int64_t, std::vector<std::uint8_t>,
// std::vector<std::string>, CanBusMode, CanAccessMode, Json (taken as is).
class Args {
public:
    // `object` is null when the call carried a raw-bytes payload.
    Args(std::string command, const Json* object);

    template <class T>
    std::expected<T, std::string> required(std::string_view key) const;
    // Absent key or JSON null: none.
    template <class T>
    std::expected<std::optional<T>, std::string> optional(std::string_view key) const;

    const std::string& command() const { return command_; }
    // Wraps a decoder's own detail text as the invalid-args text for `key`.
    std::string invalid(std::string_view key, std::string_view detail) const;

private:
    std::string command_;
    const Json* object_;
};

// Decodes one value with the JSON reader's refusal wording (used by Args and by
// owners of larger records).
template <class T>
std::expected<T, std::string> decode_value(const Json& v);

enum class RunsOn { window_thread, task };
using CommandFn = std::function<CommandResult(CommandContext&, const Args&)>;

struct CommandSpec {
    std::string name;
    RunsOn runs_on = RunsOn::task;
    CommandFn fn;
};

// The command table. Each module adds its commands once at start-up, before the
// first call (a name with no implementation is simply not in it).
class CommandTable {
public:
    void add(CommandSpec spec);
    const CommandSpec* find(std::string_view name) const;  // exact, case-sensitive
    std::vector<std::string> names() const;

private:
    std::vector<CommandSpec> specs_;
};

// One call from the interface. `reply` may be called from any thread; the
// shell forwards the answer to the page.
struct CommandCall {
    std::string name;
    Json args;               // the argument object
    bool raw_bytes = false;  // the IPC call carried bytes instead of JSON
    std::function<void(CommandResult)> reply;
};

// Runs task commands on a fixed pool of worker threads.
class TaskPool {
public:
    explicit TaskPool(unsigned threads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    void submit(std::function<void()> job);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Dispatcher {
public:
    Dispatcher(const CommandTable& table, CommandContext ctx, TaskPool& pool);
    // Returns whether the name is in the table. A window-thread command runs and
    // answers before this returns; a task command is queued and answers later.
    // The shell answers an unhandled name with "Command <name> not found".
    bool dispatch_command(CommandCall call);

private:
    const CommandTable& table_;
    CommandContext ctx_;
    TaskPool& pool_;
};

std::string command_not_found(std::string_view name);  // "Command foo not found"

// The two small platform commands of the core, plus `get_status`'s snapshot.
void add_core_commands(CommandTable& table);

}  // namespace qv::app
