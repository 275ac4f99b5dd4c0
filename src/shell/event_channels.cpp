// Events to the page: queued from any thread, taken on the main loop in emit
// order (event_queue.hpp decides when and how much), and handed to the page
// through the configured channel.
#include <chrono>
#include <memory>

#include "shell/detail/shell_impl.hpp"

namespace qv::shell {

void Shell::Impl::schedule_drain(std::chrono::nanoseconds delay) {
    auto flag = alive;
    auto run = [this, flag] {
        if (flag->load()) drain();
    };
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

void Shell::Impl::enqueue(std::string_view event, std::string payload) {
    emitted.fetch_add(1, std::memory_order_relaxed);
    if (auto delay = events->push(PageEvent{std::string(event), std::move(payload)}, !is_main()))
        schedule_drain(*delay);
}

void Shell::Impl::drain() {
    const auto t0 = std::chrono::steady_clock::now();
    // Without a page nothing is delivered; events nobody listens to are left
    // out before they cost the page anything.
    const bool page = view && window;
    EventQueue::Take take = events->take([&](const std::string& name) { return page && has_listeners(name); });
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
template <JSCValue* (*Finish)(WebKitWebView*, GAsyncResult*, GError**)>
void on_page_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PageAnswer> answer(static_cast<PageAnswer*>(data));
    GError* error = nullptr;
    if (JSCValue* v = Finish(WEBKIT_WEB_VIEW(source), result, &error)) g_object_unref(v);
    g_clear_error(&error);
    if (answer->alive->load()) answer->impl->page_done(answer->generation, answer->bytes);
}

}  // namespace

void Shell::Impl::page_done(std::uint64_t generation, std::size_t bytes) {
    if (auto delay = events->page_done(generation, bytes)) schedule_drain(*delay);
}

void Shell::Impl::page_reset() {
    if (auto delay = events->page_reset()) schedule_drain(*delay);
}

void Shell::Impl::set_pacing(bool on) { events->hold_producers(on); }

void Shell::Impl::evaluate(const std::string& script, std::size_t bytes) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_page_done<webkit_web_view_evaluate_javascript_finish>,
                                        new PageAnswer{alive, this, events->generation(), bytes});
    page_calls.fetch_add(1, std::memory_order_relaxed);
}

void Shell::Impl::deliver(EventQueue::Take& take) {
    delivered.fetch_add(take.events.size(), std::memory_order_relaxed);
    if (cfg.event_channel == EventChannel::packed) {
        // Everything taken in one call whose only argument is JSON, a list of
        // [name, payload] pairs: the engine reads it with its JSON parser
        // instead of compiling it as script (several times faster for frame
        // batches), and the call's fixed cost is paid once per take.
        std::size_t size = 48;
        for (const auto& e : take.events) size += e.payload.size() + e.name.size() + 8;
        std::string script;
        script.reserve(size);
        script += "window.__quorvaneIpc.emitPackedList([";
        bool first = true;
        for (const auto& e : take.events) {
            if (!first) script += ',';
            first = false;
            script += '[';
            script += json_string(e.name);
            script += ',';
            script += e.payload;
            script += ']';
        }
        script += "])";
        evaluate(script, take.bytes);
        return;
    }
    // The other channels are comparisons for the benchmark: one call per event.
    for (auto& e : take.events) {
        const std::size_t bytes = e.bytes();
        std::string script;
        switch (cfg.event_channel) {
            case EventChannel::fetch: {
                const std::uint64_t id = next_parked++;
                parked.emplace(id, std::move(e.payload));
                script.reserve(96 + e.name.size());
                script += "window.__quorvaneIpc.fetchEvent(";
                script += json_string(e.name);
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
                g_variant_builder_add(&b, "{sv}", "n", g_variant_new_string(e.name.c_str()));
                auto* holder = new std::string(std::move(e.payload));
                GBytes* held = g_bytes_new_with_free_func(holder->c_str(), holder->size() + 1,
                                                          [](gpointer d) { delete static_cast<std::string*>(d); },
                                                          holder);
                g_variant_builder_add(&b, "{sv}", "p", g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, held, TRUE));
                g_bytes_unref(held);
                static constexpr char kBody[] = "window.__quorvaneIpc.emitJson(n, p)";
                webkit_web_view_call_async_javascript_function(
                    view, kBody, sizeof kBody - 1, g_variant_builder_end(&b), nullptr, nullptr, nullptr,
                    on_page_done<webkit_web_view_call_async_javascript_function_finish>,
                    new PageAnswer{alive, this, events->generation(), bytes});
                page_calls.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            case EventChannel::packed:
            case EventChannel::script:
                script.reserve(e.payload.size() + e.name.size() + 48);
                script += "window.__quorvaneIpc.emit(";
                script += json_string(e.name);
                script += ',';
                script += e.payload;
                script += ')';
                break;
        }
        evaluate(script, bytes);
    }
}

}  // namespace qv::shell
