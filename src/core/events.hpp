// Events from the native side to the interface.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qv::core {

// Delivers a named event with a JSON payload to every listener of every window.
// Thread-safe: capture threads call it directly. An event that cannot be
// delivered (no window, window closing) is dropped; the caller goes on.
class EventSink {
public:
    virtual ~EventSink() = default;
    // `payload_json` is complete JSON text ("can-frame-batch": the packed
    // columns object from live sources, or an array of frame objects).
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// Runs work on the window's event-loop thread (GTK main loop).
class MainThread {
public:
    virtual ~MainThread() = default;
    // Queues `fn` and returns at once.
    virtual void post(std::function<void()> fn) = 0;
    // Runs `fn` on the loop thread and waits for it; runs it inline when the
    // caller already is the loop thread.
    virtual void run_sync(std::function<void()> fn) = 0;
    virtual bool is_main_thread() const = 0;
};

}  // namespace qv::core
