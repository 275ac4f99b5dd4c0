// Bounded receive buffer of a connection worker and the J2534 worker's tuning.
//
// Environment number syntax (all four tuning variables): optional single '+', then one
// or more ASCII digits and nothing else; no blanks, no '-', leading zeros allowed; a
// value above the type's maximum, or a value that is not valid UTF-8, counts as absent.
//   PASSRELAY_RX_CAPACITY           u32, default 65536, 0 -> 1, no upper bound
//   PASSRELAY_POLL_INTERVAL_MS      u64, default 2,     0 -> 1, no upper bound
//   PASSRELAY_PUMP_BATCH_SIZE       u32, default 256,   0 -> 1, above 256 -> 256
//   PASSRELAY_PUMP_MAX_DRAIN_READS  u32, default 16,    0 -> 1, above 256 -> 256
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/response.hpp"

namespace passrelay {

// FIFO ring of records; grows up to what the capacity needs and never shrinks.
class RxRing {
public:
    void reserve(std::size_t n);
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void push_back(CanMessage&& m);
    CanMessage pop_front();
    const CanMessage& front() const { return slots_[head_]; }
    const CanMessage& at(std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
    void clear();

private:
    void grow();
    std::vector<CanMessage> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

struct RxFrameBuffer {
    RxRing records;
    std::uint32_t capacity = 1;
    std::uint64_t dropped = 0;
    std::uint32_t high_water = 0;

    std::size_t size() const { return records.size(); }
};

// capacity 0 is taken as 1; `reserve` records of storage are set aside at once.
RxFrameBuffer make_rx_buffer(std::uint32_t capacity, std::size_t reserve);
// J2534: capacity from the tuning, min(capacity, 4096) reserved.
RxFrameBuffer make_j2534_rx_buffer(std::uint32_t rx_capacity);
// gs_usb: fixed 65536, nothing reserved.
RxFrameBuffer make_gs_usb_rx_buffer();

// Appends in order; a full buffer drops its oldest record per new one, counts it, and
// writes "[bridge-worker] RX buffer overflow; dropped {} frame(s)" when the new count is
// a power of two. An empty list changes nothing.
void rx_buffer_push(RxFrameBuffer& b, std::vector<CanMessage>&& records);
void rx_buffer_push(RxFrameBuffer& b, CanMessage&& record);

// Removes up to `n` records from the front, oldest first. It also stops before the
// MessageList response line carrying them would pass `line_budget` bytes (the first
// record is always taken), so one answer never reaches the client's line limit; what
// is not taken stays buffered in order.
std::vector<CanMessage> rx_buffer_drain(RxFrameBuffer& b, std::size_t n,
                                        std::size_t line_budget = kMessageListLineBudget);

// Discards every record; `dropped` and `high_water` keep their values.
void rx_buffer_clear(RxFrameBuffer& b);

// "[bridge-worker] RX buffer dropped {} frame(s); high-water mark {} / {}" when dropped != 0.
void rx_buffer_log_summary(const RxFrameBuffer& b);

struct WorkerTuning {
    std::uint64_t poll_interval_ms = 2;
    std::uint32_t rx_capacity = 65536;
    std::uint32_t pump_batch_size = 256;
    std::uint32_t pump_max_drain_reads = 16;
};

std::optional<std::uint32_t> read_env_u32(const char* name);
std::optional<std::uint64_t> read_env_u64(const char* name);
// The number syntax on a text (exposed for tests).
std::optional<std::uint64_t> parse_env_number(std::string_view text, std::uint64_t max);
WorkerTuning read_worker_tuning();

}  // namespace passrelay
