// Events to the page: queued from any thread, drained on the main loop in
// emit order, and handed to the page through the configured channel.
#include <algorithm>
#include <chrono>
#include <memory>

#include "shell/detail/shell_impl.hpp"

namespace qv::shell {

void Shell::Impl::schedule_drain() {
    auto flag = alive;
    idle_call([this, flag] {
        if (flag->load()) drain();
    });
}

void Shell::Impl::enqueue(std::string_view event, std::string payload) {
    emitted.fetch_add(1, std::memory_order_relaxed);
    const std::size_t size = event.size() + payload.size();
    bool schedule = false;
    {
        std::unique_lock lock(queue_mutex);
        if (!is_main())
            queue_room.wait(lock, [&] {
                return !pace_emitters || queued_bytes == 0 || queued_bytes + size <= kEventQueueBytes;
            });
        queue.emplace_back(std::string(event), std::move(payload));
        queued_bytes += size;
        if (!drain_scheduled) {
            drain_scheduled = true;
            schedule = true;
        }
    }
    if (schedule) schedule_drain();
}

void Shell::Impl::drain() {
    auto t0 = std::chrono::steady_clock::now();
    // Only what is queued now: a producer faster than the page must not keep
    // the main loop in here.
    std::size_t budget;
    {
        std::lock_guard lock(queue_mutex);
        budget = queue.size();
    }
    bool waiting = false;
    for (; budget > 0; --budget) {
        if (view && in_page_bytes >= kEventsInPageBytes) {
            waiting = true;  // page_done drains again
            break;
        }
        std::pair<std::string, std::string> item;
        {
            std::lock_guard lock(queue_mutex);
            if (queue.empty()) break;
            item = std::move(queue.front());
            queue.pop_front();
            queued_bytes -= item.first.size() + item.second.size();
        }
        queue_room.notify_all();
        deliver(item.first, std::move(item.second));
    }
    bool again = false;
    {
        std::lock_guard lock(queue_mutex);
        drain_waiting_for_page = waiting;
        if (queue.empty()) drain_scheduled = false;
        else again = !waiting;
    }
    if (again) schedule_drain();
    main_ns.fetch_add((std::chrono::steady_clock::now() - t0).count(), std::memory_order_relaxed);
}

namespace {

struct PageAnswer {
    std::shared_ptr<std::atomic<bool>> alive;
    Shell::Impl* impl;
    std::uint64_t generation;
    std::size_t bytes;
};

// The page has run a delivered event's script (or failed to): its bytes no
// longer count against the bound.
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
    if (generation != page_generation) return;
    in_page_bytes -= std::min(bytes, in_page_bytes);
    bool resume = false;
    {
        std::lock_guard lock(queue_mutex);
        if (drain_waiting_for_page && in_page_bytes < kEventsInPageBytes) {
            drain_waiting_for_page = false;
            resume = true;
        }
    }
    if (resume) drain();
}

void Shell::Impl::page_reset() {
    ++page_generation;
    in_page_bytes = 0;
    bool resume = false;
    {
        std::lock_guard lock(queue_mutex);
        resume = drain_waiting_for_page;
        drain_waiting_for_page = false;
    }
    if (resume) schedule_drain();
}

void Shell::Impl::set_pacing(bool on) {
    {
        std::lock_guard lock(queue_mutex);
        pace_emitters = on;
    }
    queue_room.notify_all();
}

void Shell::Impl::deliver(const std::string& event, std::string payload) {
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
            const std::size_t page_bytes = holder->size() + event.size();
            in_page_bytes += page_bytes;
            webkit_web_view_call_async_javascript_function(
                view, kBody, sizeof kBody - 1, g_variant_builder_end(&b), nullptr, nullptr, nullptr, on_page_done<webkit_web_view_call_async_javascript_function_finish>,
                new PageAnswer{alive, this, page_generation, page_bytes});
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
    in_page_bytes += script.size();
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_page_done<webkit_web_view_evaluate_javascript_finish>,
                                        new PageAnswer{alive, this, page_generation, script.size()});
    delivered.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qv::shell
