/*
 * Holds received CAN messages in a growing ring until they are drained into a response, and reads
 * the worker's settings from the environment. Pushes go through push_one, which drops the oldest
 * message once the buffer is at capacity, and rx_buffer_drain takes messages from the front in
 * arrival order. Nothing here locks, so calls on one buffer must not overlap.
 */
#include "runtime/rx_buffer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "protocol/json.hpp"
#include "protocol/response_writer.hpp"

namespace passrelay {

void RxRing::reserve(std::size_t n) {
    if (n <= slots_.size()) return;
    std::vector<CanMessage> next;
    next.resize(n);
    // Unwraps the ring so the oldest message lands in slot 0: with 16 slots, head_ 14 and count_
    // 4, slots 14, 15, 0, 1 move to 0 to 3. An empty ring skips the loop, so the modulo never sees
    // zero slots.
    for (std::size_t i = 0; i < count_; ++i) next[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(next);
    head_ = 0;
}

void RxRing::grow() { reserve(slots_.empty() ? 16 : slots_.size() * 2); }

void RxRing::push_back(CanMessage&& m) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()] = std::move(m);
    ++count_;
}

// The ring must not be empty. push_one meets this because the capacity is at least 1, and
// rx_buffer_drain because it never takes more than it counted.
CanMessage RxRing::pop_front() {
    CanMessage m = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return m;
}

void RxRing::clear() {
    // Overwriting the used slots drops their old contents, while the slot array keeps its size for
    // reuse.
    for (std::size_t i = 0; i < count_; ++i) slots_[(head_ + i) % slots_.size()] = CanMessage{};
    head_ = 0;
    count_ = 0;
}

RxFrameBuffer make_rx_buffer(std::uint32_t capacity, std::size_t reserve) {
    RxFrameBuffer b;
    b.capacity = capacity == 0 ? 1 : capacity;
    if (reserve) b.records.reserve(std::min<std::size_t>(reserve, b.capacity));
    return b;
}

RxFrameBuffer make_j2534_rx_buffer(std::uint32_t rx_capacity) {
    // Only the first 4096 slots are taken up front; a larger capacity is reached by doubling as
    // messages arrive.
    return make_rx_buffer(rx_capacity, std::min<std::uint32_t>(rx_capacity == 0 ? 1 : rx_capacity, 4096));
}

RxFrameBuffer make_gs_usb_rx_buffer() { return make_rx_buffer(65536, 0); }

namespace {
void push_one(RxFrameBuffer& b, CanMessage&& m) {
    if (b.records.size() >= b.capacity) {
        b.records.pop_front();
        ++b.dropped;
        // True only when the count is a power of two, so a long overflow stays quiet: 1000 drops
        // log 10 lines, at 1, 2, 4 and so on up to 512.
        if ((b.dropped & (b.dropped - 1)) == 0) {
            std::string line = fmt::format("[bridge-worker] RX buffer overflow; dropped {} frame(s)\n", b.dropped);
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }
    b.records.push_back(std::move(m));
}
void note_high_water(RxFrameBuffer& b) {
    b.high_water = std::max<std::uint32_t>(b.high_water, static_cast<std::uint32_t>(b.records.size()));
}
}  // namespace

void rx_buffer_push(RxFrameBuffer& b, std::vector<CanMessage>&& records) {
    if (records.empty()) return;
    for (auto& m : records) push_one(b, std::move(m));
    records.clear();
    // Noting the size once is enough, since it never falls during the batch: a drop is followed at
    // once by a push.
    note_high_water(b);
}

void rx_buffer_push(RxFrameBuffer& b, CanMessage&& record) {
    push_one(b, std::move(record));
    note_high_water(b);
}

std::vector<CanMessage> rx_buffer_drain(RxFrameBuffer& b, std::size_t n, std::size_t line_budget) {
    std::size_t k = std::min(n, b.records.size());
    std::vector<CanMessage> out;
    if (k == 0) return out;
    // Count how many fit the line budget before reserving exactly that many.
    std::size_t used = kMessageListEnvelopeBytes;
    std::size_t take = 0;
    for (; take < k; ++take) {
        std::size_t add = can_message_json_size(b.records.at(take)) + (take ? 1 : 0);
        // The first message is taken even when it alone exceeds the budget; otherwise it would
        // block the front of the queue for good.
        if (take > 0 && used + add > line_budget) break;
        used += add;
    }
    out.reserve(take);
    for (std::size_t i = 0; i < take; ++i) out.push_back(b.records.pop_front());
    return out;
}

void rx_buffer_clear(RxFrameBuffer& b) { b.records.clear(); }

void rx_buffer_log_summary(const RxFrameBuffer& b) {
    if (b.dropped == 0) return;
    std::string line = fmt::format("[bridge-worker] RX buffer dropped {} frame(s); high-water mark {} / {}\n",
                                   b.dropped, b.high_water, b.capacity);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::optional<std::uint64_t> parse_env_number(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v cannot overflow. With max 255 and v 25, digit 5 passes
        // (250 / 10 = 25) and digit 6 fails (249 / 10 = 24). `max` must be at least 9, or max - d
        // could wrap.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

namespace {
std::optional<std::uint64_t> read_env(const char* name, std::uint64_t max) {
    const char* raw = std::getenv(name);
    if (!raw) return std::nullopt;
    std::string_view text(raw);
    if (!json::valid_utf8(text)) return std::nullopt;
    return parse_env_number(text, max);
}
}  // namespace

std::optional<std::uint32_t> read_env_u32(const char* name) {
    auto v = read_env(name, 0xFFFFFFFFu);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint64_t> read_env_u64(const char* name) { return read_env(name, ~0ULL); }

// A value that is unset, malformed or too big for its type gives the default; others are brought
// into range. For the drain reads, 1000 becomes 256, but 5000000000 does not fit 32 bits and gives
// 16.
WorkerTuning read_worker_tuning() {
    WorkerTuning t;
    t.rx_capacity = std::max<std::uint32_t>(read_env_u32("PASSRELAY_RX_CAPACITY").value_or(65536), 1);
    t.poll_interval_ms = std::max<std::uint64_t>(read_env_u64("PASSRELAY_POLL_INTERVAL_MS").value_or(2), 1);
    t.pump_batch_size = std::clamp<std::uint32_t>(read_env_u32("PASSRELAY_PUMP_BATCH_SIZE").value_or(256), 1, 256);
    t.pump_max_drain_reads =
        std::clamp<std::uint32_t>(read_env_u32("PASSRELAY_PUMP_MAX_DRAIN_READS").value_or(16), 1, 256);
    return t;
}

}  // namespace passrelay
