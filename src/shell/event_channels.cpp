// Events to the page: queued from any thread, drained on the main loop in
// emit order, and handed to the page through the configured channel.
#include <chrono>

#include "shell/detail/shell_impl.hpp"

namespace qv::shell {

void Shell::Impl::enqueue(std::string_view event, std::string payload) {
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

void Shell::Impl::drain() {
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

}  // namespace qv::shell
