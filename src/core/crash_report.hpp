// Crash reports: a small client of our own for the Sentry service.
//
// Events are posted as envelopes (the service's "envelope" format: a header
// line {"event_id","dsn","sent_at"}, an item header {"type":"event","length"},
// the event JSON) to <scheme>://host:port<path>api/<project>/envelope/ with
// the X-Sentry-Auth header, by libcurl on one sender thread fed by a queue.
//
// The endpoint is the build setting QUORVANE_CRASH_ENDPOINT, a DSN of the form
// "https://<publickey>@host[:port]/<projectid>" ("http://" is accepted for
// loopback tests). Empty: reporting is off and nothing is sent or recorded.
// Every event carries release "quorvane@<version>", environment "production",
// platform "native", a level, a timestamp and its message or exception.
//
// Fatal errors (std::terminate and the signals SIGSEGV, SIGABRT, SIGBUS,
// SIGILL, SIGFPE) are written, async-signal-safe, to a pre-opened file in the
// data folder; the next start (init) delivers every recorded crash and deletes
// its file once the service has accepted it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::core::crash {

enum class Level { debug, info, warning, error, fatal };
const char* to_string(Level level);

// A parsed DSN.
struct Dsn {
    std::string scheme;  // "https" or "http"
    std::string public_key;
    std::string secret_key;  // legacy, usually empty
    std::string host;        // as written, IPv6 with its brackets
    std::uint16_t port = 0;  // the given port, else 443/80 by scheme
    std::string path;        // "/" or "/prefix/"
    std::string project_id;
    std::string text;  // the DSN as given

    // <scheme>://<host>:<port><path>api/<project_id>/envelope/
    std::string envelope_url() const;
    // The X-Sentry-Auth header's value.
    std::string auth_header() const;
};

// Refusals read "invalid crash-report endpoint `<dsn>`: <reason>".
std::expected<Dsn, std::string> parse_dsn(std::string_view text);

// "quorvane@" + the project version (1.3.1291).
std::string default_release();
// The build setting QUORVANE_CRASH_ENDPOINT ("" when unset).
std::string build_endpoint();
// $XDG_DATA_HOME (default ~/.local/share) / <identifier> / "crash-reports".
std::filesystem::path default_data_dir();

struct Options {
    std::string dsn;  // empty: reporting off
    std::string release = default_release();
    std::string environment = "production";
    std::filesystem::path data_dir;  // empty: default_data_dir()
    bool install_fatal_handlers = true;
    bool deliver_pending = true;  // send crash files left by earlier runs
};

// Starts crash reporting (step 1 of run). A DSN that does not parse returns
// the parse_dsn text and nothing starts: run() ends the program with it.
// Calling init again replaces the earlier set-up (tests).
std::expected<void, std::string> init(Options options);
// init with the build setting's DSN and defaults.
std::expected<void, std::string> init_from_build_settings();
bool enabled();

// Queues a message event and returns at once (not awaited). Returns the
// event id, or "" when reporting is off.
std::string capture_message(std::string_view message, Level level);

// Waits until every queued event has been attempted; false on time-out.
bool flush(std::chrono::milliseconds timeout);
// Flushes (bounded by `timeout`), stops the sender thread, removes the
// pre-opened crash file and the fatal handlers. Call at the end of run().
void shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(2));

// The program's panic: writes `message` to standard error, records it as a
// fatal event (sent at once when possible, else kept for the next start) and
// ends the process with status 101. Used for "Failed to setup app: ...".
[[noreturn]] void panic(std::string_view message);

// Building blocks, exposed for tests.
std::string new_event_id();  // 32 lower-case hex digits (UUID v4)
std::string rfc3339_now();   // "2026-12-16T21:42:31.123456Z"
std::string message_event_json(std::string_view event_id, std::string_view message, Level level,
                               std::string_view release, std::string_view environment);
std::string envelope(const Dsn& dsn, std::string_view event_id, std::string_view event_json);

}  // namespace qv::core::crash
