// The desktop shell: one GTK window ("main") holding a box for the native menu
// bar above a WebKitGTK web view that shows the embedded interface.
//
// Calls from the page arrive through the script message handler "ipc" with a
// reply: {cmd, args} as JSON text. "plugin:<plugin>|<op>" calls are answered
// here under the window's permissions (plugin_ops.hpp lists them and their
// argument shapes); every other name goes to the program's command handler,
// and a name it does not handle fails with "Command <name> not found".
// Replies always reach the page on the GTK main thread, whichever thread
// answered.
//
// Events: `emit` may be called from any thread; the event is carried to the
// main thread and delivered to the page's listeners in emit order. Events of
// a name nobody listens to, and events after the window is gone, are dropped.
// The way to the page is bounded: while the page is behind, `emit` from a
// thread other than the main one waits until there is room again (a live
// source then stops reading its input), so nothing piles up and nothing is
// lost. The main thread never waits, nor does anyone while the main loop is
// not running. While events keep coming they are gathered and handed over
// at most once per `event_interval` (`event_stream_interval` while only a
// small stream of frame batches waits), all in one call; an event after a
// quiet interval goes at once. A take goes as one message to the shell's
// web-process extension (src/shell/webext), frame batches as raw column bytes
// that reach the page as ArrayBuffers: no script text, no base64. Until the
// extension reports in for the page (or when it is missing), the take goes as
// one script call `emitPackedList([[name, payload], ...])`, frame batches as
// their columns in base64 inside the JSON, which the engine reads with its
// JSON parser rather than compiling it as script; the order stays.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/command_table.hpp"
#include "core/events.hpp"
#include "shell/context.hpp"
#include "shell/permissions.hpp"
#include "shell/plugin_ops.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkBox GtkBox;
typedef struct _WebKitWebView WebKitWebView;

namespace qv::shell {

struct ShellConfig {
    ApplicationContext context;
    PathFolders folders;
    std::filesystem::path window_state_file;  // <app config>/.window-state.json
    std::filesystem::path webkit_data_dir;    // persistent browser storage (localStorage, ...)
    std::filesystem::path webkit_cache_dir;
    bool automation = false;  // allow WebDriver control of the view
    bool test_hooks = false;  // the page exposes window.__quorvaneTest
    bool devtools = false;    // web inspector
    // Folder of the web-process extension that carries events; empty: the
    // one that belongs to the program (program_web_extension_dir()). A
    // folder without it gives the page every take as script (tests, the
    // benchmark's comparison).
    std::filesystem::path web_extension_dir;
    // Shortest time between two hand-overs of events to the page while they
    // keep coming. Each hand-over costs the page's main thread a fixed
    // ~0.4 ms whatever it carries. One per display frame keeps a reply, a
    // status change or a large stream prompt. Zero: every drain.
    std::chrono::milliseconds event_interval{16};
    // The same while only frame batches wait and they hold fewer than
    // `event_stream_bytes`. A live source sends a batch every 10 ms per
    // connection; at 16 ms four busy buses cost the page ~55 hand-overs a
    // second (2-3 % of its main thread), at 100 ms ten (under 0.5 %), and
    // the tables redraw live rows at most ten times a second anyway. Past
    // the bytes (a stream where the bytes cost more than the hand-overs, or
    // a backlog) hand-overs go every `event_interval` again, so throughput
    // does not depend on it.
    std::chrono::milliseconds event_stream_interval{100};
    std::size_t event_stream_bytes = 256u << 10;
    // Runs blocking work (file operations, large asset decompression) off the
    // main loop. Empty: a detached thread per job.
    std::function<void(std::function<void()>)> run_blocking;
};

// The folder of the program's web-process extension: `webext` beside the
// running program (the build tree links it there), else
// <prefix>/lib/quorvane/webext of an install. Only this folder is ever
// given to WebKit.
std::filesystem::path program_web_extension_dir();

// Puts the web engine's tuning into the program's environment, which the web
// process inherits; a value the user has set there stays. Call first thing,
// before any thread starts and before the first web view. `dri` is where the
// system lists its graphics devices.
void set_web_engine_environment(const std::filesystem::path& dri = "/dev/dri");

// Figures of the event path, for the benchmark.
struct EventStats {
    std::uint64_t emitted = 0;
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;
    std::uint64_t page_calls = 0;                  // calls (scripts or messages) that carried events to the page
    std::uint64_t page_messages = 0;               // of those: messages to the web-process extension
    std::chrono::nanoseconds main_thread_time{0};  // spent handing events to the web view
};

class Shell final : public core::EventSink, public core::MainThread {
public:
    // Creates the (hidden) window, the web view and everything they need.
    // Call on the GTK thread after gtk_init.
    static std::expected<std::unique_ptr<Shell>, std::string> create(ShellConfig config);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // The program's command handler (dispatch_command): returns whether it
    // handled the name. Set before `load`.
    void set_command_handler(std::function<bool(core::CommandCall)> handler);

    // Starts loading the start page.
    void load();
    // Runs the GTK main loop until the window is gone (or `quit`).
    void run();
    void quit();

    // Null once the window has been destroyed.
    GtkWindow* window() const;
    // The box above the web view into which the menu bar goes.
    GtkBox* menu_container() const;
    WebKitWebView* web_view() const;

    // A second start of the program: leave the minimised state, show, focus.
    void present_main();

    // Adds a path to the file-system scope (chosen in a dialog, dropped on the
    // window, passed in from the recent-files list).
    void grant_path(const std::filesystem::path& path, bool recursive = false);
    FsScope& fs_scope();

    // Writes .window-state.json from the window's last known state (all six
    // aspects). Safe after the window is gone.
    std::expected<void, std::string> save_window_state();

    // Runs a script in the page (main thread); for tests and the benchmark.
    void run_script(std::string script);

    EventStats event_stats() const;

    // core::EventSink
    void emit(std::string_view event, std::string payload_json) override;
    void emit_frames(std::string_view event, std::span<const core::CanFrame> frames) override;
    // The same with the columns already written (core::write_can_frame_columns
    // of `count` frames).
    void emit_columns(std::string_view event, std::size_t count, std::string columns);
    // core::MainThread
    void post(std::function<void()> fn) override;
    void run_sync(std::function<void()> fn) override;
    bool is_main_thread() const override;

    struct Impl;

private:
    explicit Shell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::shell
