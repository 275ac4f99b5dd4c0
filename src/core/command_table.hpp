// Named commands from the interface: the table, argument decoding with the
// exact "invalid args" texts, and the dispatcher the shell calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "attachment.hpp"
#include "events.hpp"
#include "records.hpp"

namespace qv::core {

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
    // The installed application menu's facility (of the menu module's type),
    // for commands that change the menu; null where no menu exists (tests).
    Attachment* menu = nullptr;
    // Checks a path the page names against the page's file scope (the one
    // its file operations use, paths the user picked or dropped included) for
    // the operation `op`, and returns the path to open or the refusal text.
    // Unset: every path is refused.
    std::function<std::expected<std::filesystem::path, std::string>(std::string_view op, std::string_view path)>
        check_page_path;
};

// Reads a command's arguments from its JSON object. Every failure is the text
// "invalid args `<key>` for command `<command>`: <detail>".
//
// Key absent: "command <command> missing required key <key>" (optional: none).
// Key present with null: optional -> none; required -> decoded from null
// (fails unless T is Json). Raw-bytes payload: every argument fails with
// "command <command> expected a value for key <key> but the IPC call used a
// bytes payload". Unknown keys are ignored; a non-object payload has no keys.
//
// Value decoding follows the JSON reader's wording:
//   "invalid type: string \"2518\", expected u16"
//   "invalid value: integer `70000`, expected u16"
//   "invalid type: floating point `1.5`, expected u32"
//   "invalid type: null, expected a string"
//   "invalid type: integer `1`, expected a boolean"
//   "invalid type: map, expected a sequence"
// Supported T: bool, std::string, std::uint8_t, std::uint16_t, std::uint32_t,
// std::uint64_t, std::int32_t, std::int64_t, double, std::vector<std::uint8_t>,
// std::vector<std::string>, CanBusMode, CanAccessMode, Json (taken as is).
class Args {
public:
    // `object` is null when the call carried a raw-bytes payload. `repeated`
    // lists the keys the argument text repeated, as JSON pointers within the
    // argument object (parse_json_noting_repeats); the parsed object keeps the
    // last value of each.
    Args(std::string command, const Json* object, const std::vector<std::string>* repeated = nullptr);

    template <class T>
    std::expected<T, std::string> required(std::string_view key) const;
    // Absent key or JSON null: none.
    template <class T>
    std::expected<std::optional<T>, std::string> optional(std::string_view key) const;

    const std::string& command() const { return command_; }
    // The names of the keys that the object under `key` repeated, in the order
    // of their second appearance (for records that refuse repeated fields).
    std::vector<std::string> repeated_keys_in(std::string_view key) const;
    // Wraps a decoder's own detail text as the invalid-args text for `key`.
    std::string invalid(std::string_view key, std::string_view detail) const;

private:
    // The value under `key`: nullptr when absent; unexpected(text) for a
    // raw-bytes payload.
    std::expected<const Json*, std::string> lookup(std::string_view key) const;

    std::string command_;
    const Json* object_;
    const std::vector<std::string>* repeated_;
};

// Decodes one value with the JSON reader's refusal wording (used by Args and by
// owners of larger records). Only the types listed above are defined.
template <class T>
std::expected<T, std::string> decode_value(const Json& v);

template <>
std::expected<bool, std::string> decode_value<bool>(const Json& v);
template <>
std::expected<std::string, std::string> decode_value<std::string>(const Json& v);
template <>
std::expected<std::uint8_t, std::string> decode_value<std::uint8_t>(const Json& v);
template <>
std::expected<std::uint16_t, std::string> decode_value<std::uint16_t>(const Json& v);
template <>
std::expected<std::uint32_t, std::string> decode_value<std::uint32_t>(const Json& v);
template <>
std::expected<std::uint64_t, std::string> decode_value<std::uint64_t>(const Json& v);
template <>
std::expected<std::int32_t, std::string> decode_value<std::int32_t>(const Json& v);
template <>
std::expected<std::int64_t, std::string> decode_value<std::int64_t>(const Json& v);
template <>
std::expected<double, std::string> decode_value<double>(const Json& v);
template <>
std::expected<std::vector<std::uint8_t>, std::string> decode_value<std::vector<std::uint8_t>>(const Json& v);
template <>
std::expected<std::vector<std::string>, std::string> decode_value<std::vector<std::string>>(const Json& v);
template <>
std::expected<CanBusMode, std::string> decode_value<CanBusMode>(const Json& v);
template <>
std::expected<CanAccessMode, std::string> decode_value<CanAccessMode>(const Json& v);
template <>
std::expected<Json, std::string> decode_value<Json>(const Json& v);

template <class T>
std::expected<T, std::string> Args::required(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(invalid(key, found.error()));
    if (*found == nullptr)
        return std::unexpected(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
    auto v = decode_value<T>(**found);
    if (!v) return std::unexpected(invalid(key, v.error()));
    return v;
}

template <class T>
std::expected<std::optional<T>, std::string> Args::optional(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(invalid(key, found.error()));
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
    auto v = decode_value<T>(**found);
    if (!v) return std::unexpected(invalid(key, v.error()));
    return std::optional<T>(std::move(*v));
}

enum class RunsOn { window_thread, task };
using CommandFn = std::function<CommandResult(CommandContext&, const Args&)>;

struct CommandEntry {
    std::string name;
    RunsOn runs_on = RunsOn::task;
    CommandFn fn;
};

// The command table. Each module adds its commands once at start-up, before the
// first call (a name with no implementation is simply not in it). Not
// synchronised: complete it before the dispatcher's first call.
class CommandTable {
public:
    // Adds `entry`; an entry with a name already in the table replaces it.
    void add(CommandEntry entry);
    const CommandEntry* find(std::string_view name) const;  // exact, case-sensitive
    std::vector<std::string> names() const;

private:
    std::vector<CommandEntry> entries_;
};

// One call from the interface. `reply` may be called from any thread; the
// shell forwards the answer to the page.
struct CommandCall {
    std::string name;
    Json args;               // the argument object
    bool raw_bytes = false;  // the IPC call carried bytes instead of JSON
    std::function<void(CommandResult)> reply;
    // Keys the argument text repeated, as JSON pointers within `args`.
    std::vector<std::string> repeated_keys = {};
};

// Parses JSON text (discarded on a syntax error, as Json::parse without
// exceptions) and notes every key an object repeats, as the JSON pointer of
// the member ("/args/config/baudRate"; "~" and "/" in keys escaped as "~0" and
// "~1"), in the order of the repeats. Objects inside arrays are not looked at.
Json parse_json_noting_repeats(std::string_view text, std::vector<std::string>& repeated);

// Runs task commands on worker threads (std::jthread + one queue). Starts
// `threads` workers and adds one more (up to `max_threads`) whenever a job is
// queued while every worker is busy, so blocking commands cannot starve quick
// ones. The destructor runs the jobs still queued, then joins.
class TaskPool {
public:
    explicit TaskPool(unsigned threads, unsigned max_threads = 64);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    void submit(std::function<void()> job);
    unsigned thread_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Routes the interface's calls. `table`, the context's objects and `pool` must
// outlive the dispatcher and every task it queued (destroy the pool first).
class Dispatcher {
public:
    Dispatcher(const CommandTable& table, CommandContext ctx, TaskPool& pool);
    // Called on the event-loop thread. Returns whether the name is in the table
    // (exact, case-sensitive). A window-thread command runs and answers before
    // this returns (its argument object is not looked at); a task command is
    // queued and answers later from a worker thread, after decoding its
    // arguments. The shell answers an unhandled name with
    // command_not_found(name) ("Command <name> not found").
    bool dispatch_command(CommandCall call);

private:
    const CommandTable& table_;
    CommandContext ctx_;
    TaskPool& pool_;
};

std::string command_not_found(std::string_view name);  // "Command foo not found"

}  // namespace qv::core
