#include "shell/shell.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "platform/folders.hpp"
#include "shell/dialogs.hpp"
#include "shell/reveal.hpp"
#include "shell/window_state.hpp"

namespace qv::shell {
namespace fs = std::filesystem;

namespace {

// Assets larger than this are decompressed off the main loop.
constexpr std::size_t kInlineDecompressLimit = 256 * 1024;
constexpr std::string_view kEventPathPrefix = "/__ipc/event/";

std::string json_string(std::string_view s) {
    return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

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

// The page's reply channel for one call: answered exactly once, on the main
// thread. A call dropped without an answer still gets one.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        if (reply_) {
            // Only reached on the main thread (see make_reply).
            webkit_script_message_reply_return_error_message(reply_, "the call ended without an answer");
            release();
        }
    }
    void answer(const core::CommandResult& r) {
        if (!reply_) return;
        if (r) {
            // JSON text never holds a raw NUL, so a C string carries it whole.
            JSCValue* v = jsc_value_new_string(context_, r->c_str());
            webkit_script_message_reply_return_value(reply_, v);
            g_object_unref(v);
        } else {
            webkit_script_message_reply_return_error_message(reply_, r.error().c_str());
        }
        release();
    }

private:
    void release() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
        reply_ = nullptr;
        context_ = nullptr;
    }
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

}  // namespace

struct Shell::Impl {
    ShellConfig cfg;
    std::unique_ptr<FsScope> scope;
    std::thread::id main_id = std::this_thread::get_id();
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

    // Listener registry of the page (main thread only).
    std::unordered_map<std::string, std::unordered_set<std::uint64_t>> listeners;

    // Events on their way to the main thread.
    std::mutex queue_mutex;
    std::deque<std::pair<std::string, std::string>> queue;
    bool drain_scheduled = false;

    // Payloads parked for the page to fetch from our scheme (main thread only).
    std::unordered_map<std::uint64_t, std::string> parked;
    std::uint64_t next_parked = 1;

    std::atomic<std::uint64_t> emitted{0}, delivered{0}, dropped{0};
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

    std::function<void(core::CommandResult)> make_reply(WebKitScriptMessageReply* reply, JSCContext* ctx) {
        auto pending = std::shared_ptr<PendingReply>(new PendingReply(reply, ctx), [](PendingReply* p) {
            // The last holder may be a worker thread: the WebKit objects are
            // released on the main thread.
            idle_call([p] { delete p; });
        });
        return [pending, this, alive = alive](core::CommandResult r) {
            if (is_main()) {
                pending->answer(r);
                return;
            }
            idle_call([pending, r = std::move(r)] { pending->answer(r); });
        };
    }

    void run_blocking(std::function<void()> job) {
        if (cfg.run_blocking) cfg.run_blocking(std::move(job));
        else std::thread(std::move(job)).detach();
    }

    // ---- calls from the page ----------------------------------------------

    void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
        auto answer = make_reply(reply, jsc_value_get_context(value));
        if (!jsc_value_is_string(value)) {
            answer(std::unexpected(std::string("invalid IPC message: expected JSON text")));
            return;
        }
        char* text = jsc_value_to_string(value);
        Json msg = Json::parse(text, nullptr, false);
        g_free(text);
        if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
            answer(std::unexpected(std::string("invalid IPC message: expected {cmd, args}")));
            return;
        }
        std::string name = msg["cmd"].get<std::string>();
        Json args = msg.contains("args") ? std::move(msg["args"]) : Json::object();
        if (args.is_null()) args = Json::object();
        handle_call(std::move(name), std::move(args), std::move(answer));
    }

    void handle_call(std::string name, Json args, std::function<void(core::CommandResult)> answer) {
        std::string plugin, op;
        if (split_plugin_call(name, plugin, op)) {
            if (auto ok = check_operation(cfg.context.window.label, plugin, op); !ok) {
                answer(std::unexpected(ok.error()));
                return;
            }
            handle_plugin(plugin, op, std::move(args), std::move(answer));
            return;
        }
        if (command_handler) {
            core::CommandCall call{name, std::move(args), false, answer};
            if (command_handler(std::move(call))) return;
        }
        answer(std::unexpected("Command " + name + " not found"));
    }

    void handle_plugin(const std::string& plugin, const std::string& op, Json args,
                       std::function<void(core::CommandResult)> answer) {
        const std::string cmd = "plugin:" + plugin + "|" + op;
        auto unsupported = [&] { answer(std::unexpected(cmd + " is not supported")); };
        if (plugin == "fs") {
            run_blocking([this, op, args = std::move(args), answer = std::move(answer)] {
                answer(fs_operation(op, args, *scope));
            });
            return;
        }
        if (plugin == "path") {
            answer(path_operation(op, args, cfg.folders));
            return;
        }
        if (plugin == "event") {
            auto event = arg_string(cmd, args, "event");
            if (!event) return answer(std::unexpected(event.error()));
            if (op == "listen") {
                auto h = args.find("handler");
                if (h == args.end() || !h->is_number_unsigned())
                    return answer(std::unexpected("invalid args `handler` for command `" + cmd +
                                                  "`: expected a listener id"));
                listeners[*event].insert(h->get<std::uint64_t>());
                return answer(std::to_string(h->get<std::uint64_t>()));
            }
            if (op == "unlisten") {
                auto h = args.find("eventId");
                if (h == args.end() || !h->is_number_unsigned())
                    return answer(std::unexpected("invalid args `eventId` for command `" + cmd +
                                                  "`: expected a listener id"));
                if (auto it = listeners.find(*event); it != listeners.end()) {
                    it->second.erase(h->get<std::uint64_t>());
                    if (it->second.empty()) listeners.erase(it);
                }
                return answer(std::string("null"));
            }
            if (op == "emit" || op == "emit_to") {
                auto p = args.find("payload");
                std::string payload = p == args.end() ? "null" : p->dump(-1, ' ', false, Json::error_handler_t::replace);
                self->emit(*event, std::move(payload));
                return answer(std::string("null"));
            }
            return unsupported();
        }
        if (plugin == "app") {
            const auto& pkg = cfg.context.package;
            if (op == "version") return answer(json_string(pkg.version));
            if (op == "name") return answer(json_string(pkg.product_name));
            if (op == "identifier") return answer(json_string(pkg.identifier));
            return unsupported();
        }
        if (plugin == "window") {
            auto label = args.is_object() && args.contains("label") && args["label"].is_string()
                             ? args["label"].get<std::string>()
                             : cfg.context.window.label;
            if (label != cfg.context.window.label) return answer(std::unexpected("window not found: " + label));
            if (!window) return answer(std::unexpected(std::string("window not found: ") + label));
            if (op == "show") {
                gtk_widget_show(window);
                if (cfg.context.window.focus) gtk_window_present(GTK_WINDOW(window));
                return answer(std::string("null"));
            }
            if (op == "close" || op == "destroy") {
                // Answer first: the page goes away with the window.
                answer(std::string("null"));
                gtk_widget_destroy(window);
                return;
            }
            return unsupported();
        }
        if (plugin == "window-state") {
            if (op == "filename") return answer(json_string(kWindowStateFile));
            if (op == "restore_state") return answer(restore_state(args));
            if (op == "save_window_state") {
                auto r = save_state();
                if (!r) return answer(std::unexpected(r.error()));
                return answer(std::string("null"));
            }
            return unsupported();
        }
        if (plugin == "opener") {
            if (op == "open_url") {
                auto url = arg_string(cmd, args, "url");
                if (!url) return answer(std::unexpected(url.error()));
                if (auto ok = check_open_url(*url); !ok) return answer(std::unexpected(ok.error()));
                GError* err = nullptr;
                if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
                    std::string msg = "cannot open " + *url + ": " + (err ? err->message : "unknown error");
                    g_clear_error(&err);
                    return answer(std::unexpected(msg));
                }
                return answer(std::string("null"));
            }
            if (op == "reveal_item_in_dir") {
                auto path = arg_string(cmd, args, "path");
                if (!path) return answer(std::unexpected(path.error()));
                auto checked = scope->check(op, *path);
                if (!checked) return answer(std::unexpected(checked.error()));
                run_blocking([path = *checked, answer = std::move(answer)] {
                    auto shown = reveal_in_file_manager(path);
                    answer(shown ? core::CommandResult(std::string("null")) : std::unexpected(shown.error()));
                });
                return;
            }
            return unsupported();
        }
        if (plugin == "dialog") {
            DialogRequest req{op, std::move(args), window ? GTK_WINDOW(window) : nullptr};
            run_dialog(std::move(req), [this, answer = std::move(answer)](DialogResult r) {
                if (!r) return answer(std::unexpected(r.error()));
                for (const auto& [path, recursive] : r->granted) scope->grant_path(path, recursive);
                answer(std::move(r->json));
            });
            return;
        }
        unsupported();
    }

    // ---- events -------------------------------------------------------------

    void enqueue(std::string_view event, std::string payload) {
        emitted.fetch_add(1, std::memory_order_relaxed);
        bool schedule = false;
        {
            std::lock_guard lock(queue_mutex);
            queue.emplace_back(std::string(event), std::move(payload));
            if (!drain_scheduled) {
                drain_scheduled = true;
                schedule = true;
            }
        }
        if (schedule) {
            auto flag = alive;
            idle_call([this, flag] {
                if (flag->load()) drain();
            });
        }
    }

    void drain() {
        std::deque<std::pair<std::string, std::string>> batch;
        {
            std::lock_guard lock(queue_mutex);
            batch.swap(queue);
            drain_scheduled = false;
        }
        auto t0 = std::chrono::steady_clock::now();
        for (auto& [event, payload] : batch) deliver(event, std::move(payload));
        main_ns.fetch_add((std::chrono::steady_clock::now() - t0).count(), std::memory_order_relaxed);
    }

    void deliver(const std::string& event, std::string payload) {
        if (!view || !window || !has_listeners(event)) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        std::string script;
        switch (cfg.event_channel) {
            case EventChannel::fetch: {
                const std::uint64_t id = next_parked++;
                parked.emplace(id, std::move(payload));
                script.reserve(96 + event.size());
                script += "window.__quorvaneIpc.fetchEvent(";
                script += json_string(event);
                script += ",\"";
                script += kOrigin;
                script += kEventPathPrefix;
                script += std::to_string(id);
                script += "\")";
                break;
            }
            case EventChannel::call: {
                GVariantBuilder b;
                g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&b, "{sv}", "n", g_variant_new_string(event.c_str()));
                auto* holder = new std::string(std::move(payload));
                GBytes* bytes = g_bytes_new_with_free_func(holder->c_str(), holder->size() + 1,
                                                           [](gpointer d) { delete static_cast<std::string*>(d); },
                                                           holder);
                g_variant_builder_add(&b, "{sv}", "p",
                                      g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE));
                g_bytes_unref(bytes);
                static constexpr char kBody[] = "window.__quorvaneIpc.emitJson(n, p)";
                webkit_web_view_call_async_javascript_function(view, kBody, sizeof kBody - 1,
                                                               g_variant_builder_end(&b), nullptr, nullptr,
                                                               nullptr, nullptr, nullptr);
                delivered.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            case EventChannel::packed:
                // One call with one JSON argument: the engine reads it with its
                // JSON parser instead of compiling it as script (several times
                // faster for frame batches).
                script.reserve(payload.size() + event.size() + 48);
                script += "window.__quorvaneIpc.emitPacked([";
                script += json_string(event);
                script += ',';
                script += payload;
                script += "])";
                break;
            case EventChannel::script:
                script.reserve(payload.size() + event.size() + 48);
                script += "window.__quorvaneIpc.emit(";
                script += json_string(event);
                script += ',';
                script += payload;
                script += ')';
                break;
        }
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        delivered.fetch_add(1, std::memory_order_relaxed);
    }

    // ---- our scheme -------------------------------------------------------

    static void finish(WebKitURISchemeRequest* req, std::string body, std::string_view mime, bool ok,
                       const std::string& csp) {
        auto* holder = new std::string(std::move(body));
        GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                                   [](gpointer d) { delete static_cast<std::string*>(d); }, holder);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(resp, ok ? 200 : 404, nullptr);
        std::string type(mime);
        if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml")
            type += "; charset=utf-8";
        webkit_uri_scheme_response_set_content_type(resp, type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(req, resp);
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    void on_scheme_request(WebKitURISchemeRequest* req) {
        const char* uri = webkit_uri_scheme_request_get_uri(req);
        const std::string_view u = uri ? uri : "";
        const std::string origin = std::string(kOrigin) + "/";
        const std::string& csp = cfg.context.content_security_policy;
        if (!u.starts_with(origin)) {
            finish(req, "not found", "text/plain", false, csp);
            return;
        }
        std::string path = webkit_uri_scheme_request_get_path(req);
        if (path.starts_with(kEventPathPrefix)) {
            std::uint64_t id = std::strtoull(path.c_str() + kEventPathPrefix.size(), nullptr, 10);
            auto it = parked.find(id);
            if (it == parked.end()) {
                finish(req, "not found", "text/plain", false, csp);
                return;
            }
            std::string body = std::move(it->second);
            parked.erase(it);
            finish(req, std::move(body), "application/json", true, csp);
            return;
        }
        const Asset* asset = find_asset(cfg.context.assets, path);
        if (!asset) {
            finish(req, "not found", "text/plain", false, csp);
            return;
        }
        if (asset->size <= kInlineDecompressLimit) {
            auto body = decompress(*asset);
            if (!body) {
                std::fprintf(stderr, "[shell] %s\n", body.error().c_str());
                finish(req, "", "text/plain", false, csp);
                return;
            }
            finish(req, std::move(*body), asset->mime, true, csp);
            return;
        }
        g_object_ref(req);
        run_blocking([req, asset, csp, flag = alive] {
            auto body = decompress(*asset);
            idle_call([req, asset, csp, flag, body = std::move(body)]() mutable {
                if (!body) std::fprintf(stderr, "[shell] %s\n", body.error().c_str());
                if (flag->load()) {
                    if (body) finish(req, std::move(*body), asset->mime, true, csp);
                    else finish(req, "", "text/plain", false, csp);
                }
                g_object_unref(req);
            });
        });
    }

    // ---- window state ---------------------------------------------------------

    void track_geometry() {
        if (!window) return;
        GtkWindow* w = GTK_WINDOW(window);
        GdkWindow* gw = gtk_widget_get_window(window);
        const GdkWindowState ws = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
        state.maximized = (ws & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        state.fullscreen = (ws & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        state.decorated = gtk_window_get_decorated(w);
        state.visible = gtk_widget_get_visible(window);
        // Size and position of the normal (not maximised, not full-screen)
        // window, so that a restore after un-maximising is sensible.
        if (!state.maximized && !state.fullscreen && !(ws & GDK_WINDOW_STATE_ICONIFIED)) {
            gtk_window_get_size(w, &state.width, &state.height);
            if (gtk_widget_get_mapped(window)) {
                int x = 0, y = 0;
                gtk_window_get_position(w, &x, &y);
                state.x = x;
                state.y = y;
            }
        }
        state_known = true;
    }

    std::expected<void, std::string> save_state() {
        if (window) track_geometry();
        if (!state_known) {
            state.width = cfg.context.window.width;
            state.height = cfg.context.window.height;
            state_known = true;
        }
        return store_window_state(cfg.window_state_file, cfg.context.window.label, state, kStateAll);
    }

    bool position_on_screen(int x, int y, int w) {
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return false;
        const int n = gdk_display_get_n_monitors(d);
        for (int i = 0; i < n; ++i) {
            GdkRectangle r;
            gdk_monitor_get_workarea(gdk_display_get_monitor(d, i), &r);
            // At least a grabbable strip of the window must be visible.
            if (x + std::min(w, 100) > r.x && x < r.x + r.width - 40 && y >= r.y - 10 && y < r.y + r.height - 40)
                return true;
        }
        return false;
    }

    core::CommandResult restore_state(const Json& args) {
        auto label = arg_string("plugin:window-state|restore_state", args, "label");
        if (!label) return std::unexpected(label.error());
        unsigned flags = kStateAll;
        if (auto f = args.find("flags"); f != args.end() && f->is_number_unsigned())
            flags = static_cast<unsigned>(f->get<std::uint64_t>());
        if (*label != cfg.context.window.label || !window) return std::unexpected("window not found: " + *label);
        auto saved = load_window_state(cfg.window_state_file, *label);
        if (!saved) return std::unexpected(saved.error());
        if (!*saved) return std::string("null");  // first start: configured size
        const WindowState& s = **saved;
        GtkWindow* w = GTK_WINDOW(window);
        if ((flags & kStateDecorations)) gtk_window_set_decorated(w, s.decorated);
        if ((flags & kStateSize) && s.width > 0 && s.height > 0) gtk_window_resize(w, s.width, s.height);
        if ((flags & kStatePosition) && s.x && s.y && position_on_screen(*s.x, *s.y, s.width))
            gtk_window_move(w, *s.x, *s.y);
        if (flags & kStateMaximized) {
            if (s.maximized) gtk_window_maximize(w);
            else gtk_window_unmaximize(w);
        }
        if (flags & kStateFullscreen) {
            if (s.fullscreen) gtk_window_fullscreen(w);
            else gtk_window_unfullscreen(w);
        }
        // Visibility stays with the interface, which shows the window next.
        return std::string("null");
    }

    // ---- file drops -----------------------------------------------------------

    static std::vector<std::string> paths_from_selection(GtkSelectionData* data) {
        std::vector<std::string> out;
        gchar** uris = gtk_selection_data_get_uris(data);
        if (!uris) return out;
        for (gchar** u = uris; *u; ++u) {
            gchar* p = g_filename_from_uri(*u, nullptr, nullptr);
            if (p) {
                out.emplace_back(p);
                g_free(p);
            }
        }
        g_strfreev(uris);
        return out;
    }

    std::string drag_payload(bool with_paths) const {
        Json j = Json::object();
        if (with_paths) j["paths"] = drag_paths;
        j["position"] = {{"x", drag_x}, {"y", drag_y}};
        return j.dump(-1, ' ', false, Json::error_handler_t::replace);
    }

    static bool offers_uris(GdkDragContext* ctx) {
        static GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
        for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next)
            if (GDK_POINTER_TO_ATOM(l->data) == uri_list) return true;
        return false;
    }
};

// ---- GTK and WebKit signal handlers ------------------------------------------

namespace {

using Impl = Shell::Impl;

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    static_cast<Impl*>(data)->on_message(value, reply);
    return TRUE;
}

void on_scheme(WebKitURISchemeRequest* req, gpointer data) { static_cast<Impl*>(data)->on_scheme_request(req); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->track_geometry();
    // A page that no longer answers cannot decide: the window closes.
    if (impl->has_listeners("close-requested") && impl->view &&
        webkit_web_view_get_is_web_process_responsive(impl->view)) {
        // The interface decides (it may ask first) and closes the window itself.
        impl->self->emit("close-requested", "null");
        return TRUE;
    }
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->track_geometry();
    impl->window = nullptr;
    impl->view = nullptr;
    impl->menu_box = nullptr;
    impl->listeners.clear();
    impl->parked.clear();
    if (impl->main_loop_running) gtk_main_quit();
    else impl->quit_requested = true;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->track_geometry();
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->track_geometry();
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: the old page's listeners and parked payloads are gone.
        impl->listeners.clear();
        impl->parked.clear();
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        const std::string_view u = uri ? uri : "";
        // The page never leaves our own scheme; links go through the opener.
        const bool ours = u.starts_with(std::string(kOrigin) + "/") ||
                          u.starts_with(std::string("blob:") + kOrigin + "/") || u == "about:blank";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !ours) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::fprintf(stderr, "[shell] the web process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or ended by request");
    // Reload rather than leave a blank window, but do not loop on a page that
    // keeps crashing.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && impl->reloads_after_crash < 3) {
        ++impl->reloads_after_crash;
        webkit_web_view_reload(view);
    }
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->cfg.context.package.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(impl->cfg.context.package.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

// Files dragged over the window go to the interface, not into the web view
// (which would navigate to them).
gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!Impl::offers_uris(ctx)) return FALSE;
    impl->drag_x = x;
    impl->drag_y = y;
    if (!impl->drag_inside) {
        impl->drag_inside = true;
        impl->drag_paths.clear();
        impl->drag_data_pending = true;
        gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    } else if (!impl->drag_data_pending) {
        impl->self->emit("drag-over", impl->drag_payload(false));
    }
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext* ctx, guint, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!Impl::offers_uris(ctx) || !impl->drag_inside) return;
    // GTK sends leave right before drop too; the drop handler sends its own event.
    impl->drag_inside = false;
    if (!impl->drop_pending) impl->self->emit("drag-leave", "null");
}

gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!Impl::offers_uris(ctx)) return FALSE;
    impl->drag_x = x;
    impl->drag_y = y;
    impl->drop_pending = true;
    gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void on_drag_data(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                  gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!Impl::offers_uris(ctx)) return;
    g_signal_stop_emission_by_name(impl->view, "drag-data-received");
    impl->drag_paths = Impl::paths_from_selection(sel);
    if (impl->drop_pending) {
        impl->drop_pending = false;
        impl->drag_inside = false;
        for (const auto& p : impl->drag_paths) impl->scope->grant_path(p, false);
        impl->self->emit("drag-drop", impl->drag_payload(true));
        gtk_drag_finish(ctx, TRUE, FALSE, time);
        return;
    }
    if (impl->drag_data_pending) {
        impl->drag_data_pending = false;
        impl->self->emit("drag-enter", impl->drag_payload(true));
    }
}

}  // namespace

// ---- Shell --------------------------------------------------------------------

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->self = this;
    set_active_fs_scope(impl_->scope.get());
}

Shell::~Shell() {
    set_active_fs_scope(nullptr);
    impl_->alive->store(false);
    if (impl_->window) {
        GtkWidget* w = impl_->window;
        g_signal_handlers_disconnect_by_data(w, impl_.get());
        impl_->window = nullptr;
        impl_->view = nullptr;
        gtk_widget_destroy(w);
    }
    if (impl_->content) g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
    if (impl_->web_context) g_signal_handlers_disconnect_by_data(impl_->web_context, impl_.get());
    // The web context keeps our scheme callback; it lives as long as the
    // process (WebKit does not unregister schemes), so the callback's data
    // must not dangle: the context is leaked on purpose together with a
    // harmless placeholder. In practice a Shell lives until the process ends.
}

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellConfig config) {
    auto impl = std::make_unique<Impl>();
    impl->cfg = std::move(config);
    const ShellConfig& cfg = impl->cfg;

    ScopeFolders sf{cfg.folders.home, cfg.folders.app_config, cfg.folders.app_data, cfg.folders.temp};
    impl->scope = std::make_unique<FsScope>(default_fs_roots(sf));

    if (auto d = platform::ensure_dir(cfg.webkit_data_dir); !d) return std::unexpected(d.error());
    if (auto d = platform::ensure_dir(cfg.webkit_cache_dir); !d) return std::unexpected(d.error());

    // Browser storage (localStorage, IndexedDB) persists below the data folder.
    impl->data_manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", cfg.webkit_data_dir.c_str(),
                     "base-cache-directory", cfg.webkit_cache_dir.c_str(), nullptr));
    impl->web_context = webkit_web_context_new_with_website_data_manager(impl->data_manager);
    WebKitWebContext* ctx = impl->web_context;
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(ctx, kScheme, on_scheme, impl.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    if (cfg.automation) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), impl.get());
    }

    impl->content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, "ipc", nullptr))
        return std::unexpected(std::string("cannot register the IPC message handler"));
    g_signal_connect(impl->content, "script-message-with-reply-received::ipc", G_CALLBACK(on_script_message),
                     impl.get());
    if (cfg.test_hooks) {
        // The page exposes its test hooks only when started for automation.
        WebKitUserScript* s = webkit_user_script_new("window.__quorvaneAutomation = true;",
                                                     WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(impl->content, s);
        webkit_user_script_unref(s);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, cfg.devtools);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                              impl->content, "settings", settings, "is-controlled-by-automation",
                                              static_cast<gboolean>(cfg.automation), nullptr));
    g_object_unref(settings);
    g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), impl.get());
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl.get());
    g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl.get());

    const WindowConfig& wc = cfg.context.window;
    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(impl->window);
    gtk_window_set_title(win, wc.title.c_str());
    gtk_window_set_default_size(win, wc.width, wc.height);
    gtk_window_set_resizable(win, wc.resizable);
    gtk_window_set_decorated(win, wc.decorated);
    gtk_window_set_deletable(win, TRUE);
    gtk_window_set_focus_on_map(win, wc.focus);
    gtk_window_set_accept_focus(win, TRUE);
    gtk_window_set_keep_above(win, wc.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, wc.skip_taskbar);
    gtk_window_set_role(win, wc.label.c_str());

    GtkWidget* vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    impl->menu_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(vbox), impl->menu_box, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(vbox), GTK_WIDGET(impl->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(impl->window), vbox);
    gtk_widget_show_all(vbox);
    gtk_widget_grab_focus(GTK_WIDGET(impl->view));

    g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete), impl.get());
    g_signal_connect(impl->window, "destroy", G_CALLBACK(on_destroy), impl.get());
    g_signal_connect(impl->window, "configure-event", G_CALLBACK(on_configure), impl.get());
    g_signal_connect(impl->window, "window-state-event", G_CALLBACK(on_window_state), impl.get());
    if (wc.file_drop) {
        GtkWidget* v = GTK_WIDGET(impl->view);
        g_signal_connect(v, "drag-motion", G_CALLBACK(on_drag_motion), impl.get());
        g_signal_connect(v, "drag-leave", G_CALLBACK(on_drag_leave), impl.get());
        g_signal_connect(v, "drag-drop", G_CALLBACK(on_drag_drop), impl.get());
        g_signal_connect(v, "drag-data-received", G_CALLBACK(on_drag_data), impl.get());
    }
    if (wc.maximized) gtk_window_maximize(win);
    if (wc.fullscreen) gtk_window_fullscreen(win);
    if (wc.visible) gtk_widget_show(impl->window);

    return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

void Shell::set_command_handler(std::function<bool(core::CommandCall)> handler) {
    impl_->command_handler = std::move(handler);
}

void Shell::load() {
    if (!impl_->view) return;
    const std::string url = std::string(kOrigin) + "/" + impl_->cfg.context.window.start_page;
    webkit_web_view_load_uri(impl_->view, url.c_str());
}

void Shell::run() {
    if (impl_->quit_requested || !impl_->window) return;
    impl_->main_loop_running = true;
    gtk_main();
    impl_->main_loop_running = false;
}

void Shell::quit() {
    if (impl_->main_loop_running) gtk_main_quit();
    else impl_->quit_requested = true;
}

GtkWindow* Shell::window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }
GtkBox* Shell::menu_container() const { return impl_->menu_box ? GTK_BOX(impl_->menu_box) : nullptr; }
WebKitWebView* Shell::web_view() const { return impl_->view; }

void Shell::present_main() {
    if (!impl_->window) return;
    GtkWindow* w = GTK_WINDOW(impl_->window);
    gtk_window_deiconify(w);
    gtk_widget_show(impl_->window);
    gtk_window_present(w);
}

void Shell::grant_path(const fs::path& path, bool recursive) { impl_->scope->grant_path(path, recursive); }
FsScope& Shell::fs_scope() { return *impl_->scope; }

std::expected<void, std::string> Shell::save_window_state() { return impl_->save_state(); }

void Shell::run_script(std::string script) {
    if (!impl_->view) return;
    webkit_web_view_evaluate_javascript(impl_->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

EventStats Shell::event_stats() const {
    return {impl_->emitted.load(), impl_->delivered.load(), impl_->dropped.load(),
            std::chrono::nanoseconds(impl_->main_ns.load())};
}

void Shell::emit(std::string_view event, std::string payload_json) { impl_->enqueue(event, std::move(payload_json)); }

void Shell::post(std::function<void()> fn) { idle_call(std::move(fn)); }

void Shell::run_sync(std::function<void()> fn) {
    if (is_main_thread()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    idle_call([&] {
        fn();
        done.set_value();
    });
    fut.wait();
}

bool Shell::is_main_thread() const { return impl_->is_main(); }

}  // namespace qv::shell
