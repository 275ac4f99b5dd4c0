// Frame batching shared by every live source (logger stream, SocketCAN,
// pass-thru, gs_usb): the batch, its timers and the one way a batch leaves,
// `EventSink::emit_frames`, so every source's frames reach the page in the
// same packed column form.
//
// A batch leaves as soon as it holds 4,096 frames; otherwise when it is not
// empty and at least 33 ms have passed since the previous batch was *sent*.
// The time rule is looked at only after a read returned or timed out, so while
// frames flow a batch leaves about every 33 ms, and after the stream falls
// silent the last frames leave with the next read time-out. An empty batch
// never moves the clock: the first frame after a quiet spell goes out at the
// first test. A `connection-status` report is due every 500 ms. (A pass-thru
// connection also sends a non-empty batch after every read that came back
// empty: its reads wait only 25 ms.)
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "core/events.hpp"
#include "core/records.hpp"

namespace qv::core {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kBatchMaxFrames = 4096;
// Room reserved up front so filling a batch never grows it.
inline constexpr std::size_t kBatchCapacity = 8192;
inline constexpr std::chrono::milliseconds kBatchInterval{33};
inline constexpr std::chrono::milliseconds kStatusInterval{500};

// The frames collected since the last batch was sent. Slots are reused from
// batch to batch (their data vectors keep their storage), so a steady stream
// allocates nothing per frame once the slots have warmed up.
class FrameBatch {
public:
    FrameBatch() { slots_.reserve(kBatchCapacity); }

    // A slot for the next frame; valid until the next call. The caller fills it
    // and then calls commit(); a slot not committed is handed out again.
    CanFrame& next_slot() {
        if (size_ == slots_.size()) slots_.emplace_back();
        return slots_[size_];
    }
    void commit() { ++size_; }

    bool empty() const { return size_ == 0; }
    bool full() const { return size_ >= kBatchMaxFrames; }
    std::size_t size() const { return size_; }
    std::span<const CanFrame> frames() const { return {slots_.data(), size_}; }
    void clear() { size_ = 0; }

private:
    std::vector<CanFrame> slots_;
    std::size_t size_ = 0;
};

// Sends the batch as one "can-frame-batch" (when it is not empty) and empties it.
inline void emit_batch(EventSink& events, FrameBatch& batch) {
    if (batch.empty()) return;
    events.emit_frames("can-frame-batch", batch.frames());
    batch.clear();
}

// The two timers of a streaming connection.
class BatchTimers {
public:
    explicit BatchTimers(SteadyTime now) : last_batch_(now), last_status_(now) {}

    void reset(SteadyTime now) { last_batch_ = last_status_ = now; }
    bool batch_due(const FrameBatch& batch, SteadyTime now) const {
        return !batch.empty() && now - last_batch_ >= kBatchInterval;
    }
    void batch_sent(SteadyTime now) { last_batch_ = now; }
    bool status_due(SteadyTime now) const { return now - last_status_ >= kStatusInterval; }
    void status_sent(SteadyTime now) { last_status_ = now; }

private:
    SteadyTime last_batch_;
    SteadyTime last_status_;
};

}  // namespace qv::core
