#include "shell/shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/folders.hpp"
#include "shell/detail/shell_impl.hpp"

namespace qv::shell {
namespace fs = std::filesystem;

// ---- window and web view signal handlers -----------------------------------

namespace {

using Impl = Shell::Impl;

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
    impl->parked_files.clear();
    impl->set_pacing(false);
    impl->page_reset();
    impl->webext_ready = false;
    if (impl->main_loop_running)
        gtk_main_quit();
    else
        impl->quit_requested = true;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: the old page's listeners and parked files are gone.
        impl->listeners.clear();
        impl->parked_files.clear();
        impl->page_reset();
    }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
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
    // A new web process loads the extension again and reports in.
    impl->webext_ready = false;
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

}  // namespace

void Shell::Impl::run_blocking(std::function<void()> job) {
    if (cfg.run_blocking)
        cfg.run_blocking(std::move(job));
    else
        std::thread(std::move(job)).detach();
}

// ---- Shell --------------------------------------------------------------------

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->self = this;
    set_active_fs_scope(impl_->scope.get());
}

Shell::~Shell() {
    set_active_fs_scope(nullptr);
    impl_->alive->store(false);
    impl_->set_pacing(false);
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
    impl->events = std::make_unique<EventQueue>(EventQueue::Limits{.queue_bytes = kEventQueueBytes,
                                                                   .in_page_bytes = kEventsInPageBytes,
                                                                   .interval = cfg.event_interval,
                                                                   .stream_interval = cfg.event_stream_interval,
                                                                   .stream_bytes = cfg.event_stream_bytes});

    ScopeFolders sf{cfg.folders.home, cfg.folders.app_config, cfg.folders.app_data, cfg.folders.temp,
                    cfg.folders.config};
    impl->scope = std::make_unique<FsScope>(default_fs_roots(sf), sealed_fs_folders(sf));

    if (auto d = platform::ensure_dir(cfg.webkit_data_dir); !d) return std::unexpected(d.error());
    if (auto d = platform::ensure_dir(cfg.webkit_cache_dir); !d) return std::unexpected(d.error());

    // Browser storage (localStorage, IndexedDB) persists below the data folder.
    impl->data_manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", cfg.webkit_data_dir.c_str(),
                     "base-cache-directory", cfg.webkit_cache_dir.c_str(), nullptr));
    impl->web_context = webkit_web_context_new_with_website_data_manager(impl->data_manager);
    WebKitWebContext* ctx = impl->web_context;
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(ctx, kScheme, Impl::on_scheme, impl.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    {
        // The web-process extension that carries events, from our own folder
        // only; it calls into documents of our origin and no other.
        const fs::path dir = cfg.web_extension_dir.empty() ? program_web_extension_dir() : cfg.web_extension_dir;
        if (!dir.empty()) webkit_web_context_set_web_extensions_directory(ctx, dir.c_str());
        webkit_web_context_set_web_extensions_initialization_user_data(ctx, g_variant_new_string(kOrigin));
    }

    if (cfg.automation) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), impl.get());
    }

    impl->content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, "ipc", nullptr))
        return std::unexpected(std::string("cannot register the IPC message handler"));
    g_signal_connect(impl->content, "script-message-with-reply-received::ipc", G_CALLBACK(Impl::on_script_message),
                     impl.get());
    if (cfg.test_hooks) {
        // The page exposes its test hooks only when started for automation.
        WebKitUserScript* s =
            webkit_user_script_new("window.__quorvaneAutomation = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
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

    {
#if defined(__SANITIZE_ADDRESS__)
        // While it builds a view WebKit makes a few small allocations (192
        // bytes in four) that it keeps unreachable until the process ends, so
        // a sanitized build would report them at every exit. Only this call is
        // left out of the leak check: none of our code runs inside it.
        __lsan::ScopedDisabler webkit_keeps_these;
#endif
        impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                                  impl->content, "settings", settings, "is-controlled-by-automation",
                                                  static_cast<gboolean>(cfg.automation), nullptr));
    }
    g_object_unref(settings);
    g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), impl.get());
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl.get());
    g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl.get());
    g_signal_connect(impl->view, "user-message-received", G_CALLBACK(Impl::on_user_message), impl.get());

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
    g_signal_connect(impl->window, "configure-event", G_CALLBACK(Impl::on_configure), impl.get());
    g_signal_connect(impl->window, "window-state-event", G_CALLBACK(Impl::on_window_state), impl.get());
    if (wc.file_drop) impl->connect_drop();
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
    impl_->set_pacing(true);
    gtk_main();
    impl_->set_pacing(false);
    impl_->main_loop_running = false;
}

void Shell::quit() {
    if (impl_->main_loop_running)
        gtk_main_quit();
    else
        impl_->quit_requested = true;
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
    return {impl_->emitted.load(),    impl_->delivered.load(),     impl_->dropped.load(),
            impl_->page_calls.load(), impl_->page_messages.load(), std::chrono::nanoseconds(impl_->main_ns.load())};
}

void set_web_engine_environment(const fs::path& dri) {
    // Without a GPU render node the engine's default (DMA-BUF) renderer draws
    // through a software GL driver: the web process then starts 170 MB
    // larger, drawing a live capture's tables costs it another 50-70 MB, and
    // animation frames come seconds apart. Its other renderer draws the same
    // page on the CPU without those costs. With a render node the engine
    // chooses as it would.
    bool render_node = false;
    std::error_code ec;
    for (fs::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("renderD")) {
            render_node = true;
            break;
        }
    }
    if (!render_node) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);

    // A capture's frames live in typed arrays, which the script engine counts
    // into its heap but never has to trace. By default the engine lets its
    // heap grow to about four times its size after a full collection before
    // it collects again, so during a live capture the garbage of drawing (over
    // a megabyte a second at 20,000 frames/s) piled up to twice the store and
    // more before it went: 150-350 MB at 5-10 million frames. Growing by half
    // keeps that pile to a fraction of the store; the collections then come
    // every 20-30 s at that rate and take milliseconds, as the frames are
    // not traced.
    ::setenv("JSC_heapGrowthMaxIncrease", "0.5", 0);
}

fs::path program_web_extension_dir() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    const fs::path beside = self.parent_path() / "webext";
    if (fs::is_directory(beside, ec)) return beside;
    return (self.parent_path().parent_path() / "lib" / "quorvane" / "webext").lexically_normal();
}

namespace {

// Live sources' frame batches, in whatever form: the only events that may
// wait for the stream cadence.
PageEvent page_event(std::string_view name, std::string payload) {
    PageEvent e{std::string(name), std::move(payload)};
    e.stream = name == "can-frame-batch";
    return e;
}

}  // namespace

void Shell::emit(std::string_view event, std::string payload_json) {
    impl_->enqueue(page_event(event, std::move(payload_json)));
}

void Shell::emit_frames(std::string_view event, std::span<const core::CanFrame> frames) {
    // Raw columns now; turned into text only if the take goes as script.
    std::string payload;
    core::write_can_frame_columns(payload, frames);
    emit_columns(event, frames.size(), std::move(payload));
}

void Shell::emit_columns(std::string_view event, std::size_t count, std::string columns) {
    PageEvent e = page_event(event, std::move(columns));
    e.frames = static_cast<std::int64_t>(count);
    impl_->enqueue(std::move(e));
}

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
