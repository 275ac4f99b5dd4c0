// The shell's inside: one state object shared by the files that each do one
// job (shell.cpp: window, web view and the facade; ipc.cpp: calls from the
// page and their replies; plugin_calls.cpp: the "plugin:" operations;
// event_channels.cpp: events to the page, event_queue.cpp: which of them go
// when; scheme.cpp: our URI scheme;
// window_geometry.cpp: the window's tracked and restored state; drop.cpp:
// files dragged onto the window). Main thread only unless a member says
// otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/detail/event_queue.hpp"
#include "shell/shell.hpp"
#include "shell/window_state.hpp"

namespace qv::shell {

// File contents parked for one fetch by the page (fs|read_file as "url").
inline constexpr std::string_view kFilePathPrefix = "/__ipc/file/";

// Bounds of the event path: bytes of payload queued for the main thread, and
// bytes of event scripts handed to the page but not yet run there. A single
// event larger than a bound still passes when nothing else is waiting.
inline constexpr std::size_t kEventQueueBytes = 8u << 20;
inline constexpr std::size_t kEventsInPageBytes = 8u << 20;

inline std::string json_string(std::string_view s) {
    return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Runs `fn` on the main loop.
template <class F>
void idle_call(F fn, int priority = G_PRIORITY_DEFAULT) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        priority,
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

struct Shell::Impl {
    ShellConfig cfg;
    std::unique_ptr<FsScope> scope;
    std::thread::id main_id = std::this_thread::get_id();
    // Cleared when the Shell goes; work queued on the loop checks it.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    GtkWidget* window = nullptr;
    GtkWidget* menu_box = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebKitWebsiteDataManager* data_manager = nullptr;
    bool quit_requested = false;
    bool main_loop_running = false;
    int reloads_after_crash = 0;

    std::function<bool(core::CommandCall)> command_handler;

    // Listener registry of the page.
    std::unordered_map<std::string, std::unordered_set<std::uint64_t>> listeners;

    // Events on their way to the page (event_queue.hpp); made with the
    // configuration.
    std::unique_ptr<EventQueue> events;

    // File contents parked for the page (fs|read_file as "url"), served once.
    std::unordered_map<std::uint64_t, std::string> parked_files;
    std::uint64_t next_parked_file = 1;
    // Files handed to the page's extension to read piece by piece.
    std::uint64_t next_file_stream = 1;

    std::atomic<std::uint64_t> emitted{0}, delivered{0}, dropped{0}, page_calls{0}, page_messages{0};
    // The web-process extension has reported in for the page (binary
    // channel); until then, and after the web process ends, takes go as
    // script text.
    bool webext_ready = false;
    std::atomic<std::int64_t> main_ns{0};

    // Last known geometry, kept up to date while the window lives.
    WindowState state;
    bool state_known = false;

    // File drops.
    std::vector<std::string> drag_paths;
    bool drag_inside = false;
    bool drag_data_pending = false;
    bool drop_pending = false;
    int drag_x = 0, drag_y = 0;

    Shell* self = nullptr;

    bool is_main() const { return std::this_thread::get_id() == main_id; }
    bool has_listeners(const std::string& event) const {
        auto it = listeners.find(event);
        return it != listeners.end() && !it->second.empty();
    }
    // Runs blocking work off the main loop (the configured runner, else a
    // detached thread). Any thread.
    void run_blocking(std::function<void()> job);

    // ---- calls from the page (ipc.cpp, plugin_calls.cpp) ----
    // An answer function that reaches the page on the main thread, whichever
    // thread calls it, exactly once.
    std::function<void(core::CommandResult)> make_reply(WebKitScriptMessageReply* reply, JSCContext* ctx);
    void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void handle_call(std::string name, Json args, std::function<void(core::CommandResult)> answer,
                     std::vector<std::string> repeated_keys = {});
    void handle_plugin(const std::string& plugin, const std::string& op, Json args,
                       std::function<void(core::CommandResult)> answer);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data);
    // Hands an open file to the page's extension (fs|read_file as "stream")
    // and answers {stream, size} once it took it.
    void hand_file_to_page(platform::OpenedFile file, std::function<void(core::CommandResult)> answer);

    // ---- events (event_channels.cpp) ----
    // Any thread: queues the event and schedules a drain on the main loop
    // when the queue asks for one.
    void enqueue(PageEvent event);
    // Main thread: hands the page what the queue gives the drain `ticket` now.
    void drain(std::uint64_t ticket);
    // Any thread: runs the drain on the main loop after its delay (at once:
    // when idle).
    void schedule_drain(EventQueue::Drain next);
    // Main thread: the events of one take into the page through the channel.
    void deliver(EventQueue::Take& take);
    void evaluate(const std::string& script, std::size_t bytes);
    // Main thread: the take as one message to the extension (binary channel).
    void send_take(EventQueue::Take& take);
    static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data);
    // A delivered script has run (or failed) in the page.
    void page_done(std::uint64_t generation, std::size_t bytes);
    // Main thread: whether producers may wait for room in the queue (loop
    // running, window alive); wakes them when not.
    void set_pacing(bool on);
    // A new document: nothing of the old one is pending in the page any more.
    void page_reset();

    // ---- our scheme (scheme.cpp) ----
    void on_scheme_request(WebKitURISchemeRequest* req);
    static void on_scheme(WebKitURISchemeRequest* req, gpointer data);

    // ---- window geometry (window_geometry.cpp) ----
    void track_geometry();
    std::expected<void, std::string> save_state();
    bool position_on_screen(int x, int y, int w);
    core::CommandResult restore_state(const Json& args);
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean on_window_state(GtkWidget*, GdkEvent*, gpointer data);

    // ---- file drops (drop.cpp) ----
    // Connects the drag-and-drop handlers to the web view.
    void connect_drop();
};

}  // namespace qv::shell
