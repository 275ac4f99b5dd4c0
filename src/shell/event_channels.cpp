// Events to the page: queued from any thread, taken on the main loop in emit
// order (event_queue.hpp decides when and how much), and handed to the page
// through the web-process extension, or as one script call until it is there.
#include <chrono>
#include <memory>

#include "shell/detail/event_message.hpp"
#include "shell/detail/shell_impl.hpp"
#include "shell/webext/messages.hpp"

namespace qv::shell {

void Shell::Impl::schedule_drain(EventQueue::Drain next) {
    auto flag = alive;
    auto run = [this, flag, ticket = next.ticket] {
        if (flag->load()) drain(ticket);
    };
    const auto delay = next.delay;
    if (delay <= std::chrono::nanoseconds::zero()) {
        idle_call(std::move(run));
        return;
    }
    // Rounded up: a timer never fires early, so the take it runs is on time.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    auto* heap = new std::function<void()>(std::move(run));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(ms),
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

void Shell::Impl::enqueue(PageEvent event) {
    emitted.fetch_add(1, std::memory_order_relaxed);
    if (auto next = events->push(std::move(event), !is_main())) schedule_drain(*next);
}

void Shell::Impl::drain(std::uint64_t ticket) {
    const auto t0 = std::chrono::steady_clock::now();
    // Without a page nothing is delivered; events nobody listens to are left
    // out before they cost the page anything.
    const bool page = view && window;
    EventQueue::Take take = events->take(ticket, [&](const std::string& name) { return page && has_listeners(name); });
    dropped.fetch_add(take.dropped, std::memory_order_relaxed);
    if (!take.events.empty()) deliver(take);
    if (take.again) schedule_drain(*take.again);
    main_ns.fetch_add((std::chrono::steady_clock::now() - t0).count(), std::memory_order_relaxed);
}

namespace {

struct PageAnswer {
    std::shared_ptr<std::atomic<bool>> alive;
    Shell::Impl* impl;
    std::uint64_t generation;
    std::size_t bytes;
};

// The page has run a delivered script (or failed to): its events no longer
// count against the bound.
template <class T, T* (*Finish)(WebKitWebView*, GAsyncResult*, GError**)>
void on_page_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PageAnswer> answer(static_cast<PageAnswer*>(data));
    GError* error = nullptr;
    if (T* v = Finish(WEBKIT_WEB_VIEW(source), result, &error)) g_object_unref(v);
    if (error && error->domain == WEBKIT_USER_MESSAGE_ERROR && answer->alive->load()) {
        // Nobody in the web process took the message: later takes go as script.
        answer->impl->webext_ready = false;
    }
    g_clear_error(&error);
    if (answer->alive->load()) answer->impl->page_done(answer->generation, answer->bytes);
}

constexpr auto on_script_done = on_page_done<JSCValue, webkit_web_view_evaluate_javascript_finish>;
constexpr auto on_message_done = on_page_done<WebKitUserMessage, webkit_web_view_send_message_to_page_finish>;

}  // namespace

void Shell::Impl::page_done(std::uint64_t generation, std::size_t bytes) {
    if (auto next = events->page_done(generation, bytes)) schedule_drain(*next);
}

void Shell::Impl::page_reset() {
    if (auto next = events->page_reset()) schedule_drain(*next);
}

void Shell::Impl::set_pacing(bool on) { events->hold_producers(on); }

void Shell::Impl::evaluate(const std::string& script, std::size_t bytes) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_script_done,
                                        new PageAnswer{alive, this, events->generation(), bytes});
    page_calls.fetch_add(1, std::memory_order_relaxed);
}

void Shell::Impl::send_take(EventQueue::Take& take) {
    WebKitUserMessage* message = webkit_user_message_new(webext::kTakeMessage, take_message_parameters(take.events));
    webkit_web_view_send_message_to_page(view, message, nullptr, on_message_done,
                                         new PageAnswer{alive, this, events->generation(), take.bytes});
    page_calls.fetch_add(1, std::memory_order_relaxed);
    page_messages.fetch_add(1, std::memory_order_relaxed);
}

gboolean Shell::Impl::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    const char* name = webkit_user_message_get_name(message);
    if (!name || std::string_view(name) != webext::kReadyMessage) return FALSE;
    static_cast<Impl*>(data)->webext_ready = true;
    return TRUE;
}

void Shell::Impl::deliver(EventQueue::Take& take) {
    delivered.fetch_add(take.events.size(), std::memory_order_relaxed);
    if (webext_ready) {
        // Frame batches as bytes the page wraps in ArrayBuffers: nothing for
        // either side to encode, lex or decode.
        send_take(take);
        return;
    }
    // Everything taken in one call whose only argument is JSON, a list of
    // [name, payload] pairs: the engine reads it with its JSON parser instead
    // of compiling it as script (several times faster for frame batches), and
    // the call's fixed cost is paid once per take.
    evaluate(packed_list_script(take.events), take.bytes);
}

}  // namespace qv::shell
