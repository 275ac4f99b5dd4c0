// Shared test helpers: an event recorder (frame batches read back as the
// array of frame objects, whichever form was sent) and a clock the test moves
// by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "core/test_frames.hpp"
#include "capture/live_source.hpp"

namespace qv::capture::testing {

struct RecordedEvent {
    std::string name;
    nlohmann::json payload;
};

// Frame batches are taken as the shell takes them: through `emit_frames`, as
// packed column bytes (read back as frame records here); a batch sent as text
// through `emit` fails the test.
class RecordingSink final : public core::EventSink {
public:
    void emit(std::string_view event, std::string payload_json) override {
        if (event == "can-frame-batch") ADD_FAILURE() << "a frame batch sent as text: " << payload_json;
        record(event, nlohmann::json::parse(payload_json));
    }
    void emit_frames(std::string_view event, std::span<const core::CanFrame> frames) override {
        record(event, core::testing::columns_array(frames));
    }
    std::vector<RecordedEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<RecordedEvent> named(const std::string& name) {
        std::vector<RecordedEvent> out;
        for (auto& e : events()) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }
    // Waits (generously) until `pred(events)` holds.
    bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
    }
    std::size_t frames_received() {
        std::size_t n = 0;
        for (auto& e : named("can-frame-batch")) n += e.payload.size();
        return n;
    }
    bool wait_frames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        return wait_until(
            [&](const auto& events) {
                std::size_t got = 0;
                for (auto& e : events) {
                    if (e.name == "can-frame-batch") got += e.payload.size();
                }
                return got >= n;
            },
            timeout);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    void record(std::string_view event, nlohmann::json payload) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload)});
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
};

inline bool has_event(const std::vector<RecordedEvent>& events, const std::string& name,
                      const std::function<bool(const nlohmann::json&)>& pred = {}) {
    for (auto& e : events) {
        if (e.name == name && (!pred || pred(e.payload))) return true;
    }
    return false;
}

// A clock that stands still until moved; sleeping only moves it.
class ManualClock final : public Clock {
public:
    SteadyTime now() override { return SteadyTime(std::chrono::nanoseconds(ns_.load())); }
    void sleep_for(std::chrono::milliseconds d) override {
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(d);
        }
        ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        if (on_sleep) on_sleep(d);
    }
    void advance(std::chrono::milliseconds d) {
        ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    }
    std::vector<std::chrono::milliseconds> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    std::function<void(std::chrono::milliseconds)> on_sleep;

private:
    std::atomic<long long> ns_{1'000'000'000};
    std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

// Collects standard-error lines of a receiver.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> fn() {
        return [this](std::string_view l) {
            std::lock_guard lock(mutex);
            lines.emplace_back(l);
        };
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

}  // namespace qv::capture::testing
