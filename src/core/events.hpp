// Events from the native side to the interface.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/records.hpp"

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
    // A frame batch ("can-frame-batch"). A sink that can carry bytes takes the
    // packed columns as they are; the others get the packed JSON text.
    virtual void emit_frames(std::string_view event, std::span<const CanFrame> frames) {
        emit(event, can_frame_batch_packed(frames));
    }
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
