// The logger stream receiver: one per successful `connect`, on its own thread
// "can-frame-receiver", until `disconnect` (or the program's exit) clears
// `AppState.active`.
//
// Per connection it reads at most 8,192 bytes at a time with a 100 ms
// time-out, decodes every complete record, sends `can-frame-batch` by the rule
// of core/frame_batch.hpp and `connection-status` every 500 ms. A dropped connection is
// retried without limit (reconnect.hpp), each step reported through
// `tcp-reconnect-status`; the counters carry on across reconnections.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "live_source.hpp"
#include "tcp_link.hpp"

namespace qv::capture {

struct LoggerReceiverSetup {
    std::string host;
    std::uint16_t port = 0;
    SourceHandles handles;
    core::EventSink* events = nullptr;
    LogFn log = write_stderr_line;
};

// Text given to `connect` when `disconnect` (or a newer connect) came before the
// first connection stood.
inline constexpr const char* kConnectCancelled = "ERR_CONNECT_FAILED: cancelled by disconnect";

// The receiver's whole life on the calling thread: first connection (its
// result goes to `report`, exactly once), streaming, reconnection, stop.
void run_logger_receiver(const LoggerReceiverSetup& setup, LoggerDialer& dialer, Clock& clock,
                         const StartReport& report);

// The stream decoder of one connection: the pending bytes of an incomplete
// record carried from read to read, decoded straight into the batch.
class RecordAssembler {
public:
    RecordAssembler() : buffer_(kLoggerMaxRecordSizeForBuffer + kReadBufferSize, 0) {}

    // Where the next read goes: at most 8,192 bytes, after the pending bytes.
    std::span<std::uint8_t> read_space() { return {buffer_.data() + pending_, kReadBufferSize}; }

    // Decodes the `n` bytes just read (plus what was pending). `on_full` runs
    // each time the batch reaches 4,096 frames, with the number of frames
    // decoded since the previous call; it must empty the batch. Returns the
    // frames decoded since the last `on_full`.
    template <class OnFull>
    std::uint64_t consume(std::size_t n, core::FrameBatch& batch, OnFull&& on_full);

    std::size_t pending() const { return pending_; }
    void reset() { pending_ = 0; }

private:
    static constexpr std::size_t kLoggerMaxRecordSizeForBuffer = 268;  // a record less one byte
    std::vector<std::uint8_t> buffer_;
    std::size_t pending_ = 0;
};

}  // namespace qv::capture

#include "logger_record.hpp"

#include <cstring>

namespace qv::capture {

template <class OnFull>
std::uint64_t RecordAssembler::consume(std::size_t n, core::FrameBatch& batch, OnFull&& on_full) {
    const std::size_t total = pending_ + n;
    const std::uint8_t* base = buffer_.data();
    std::size_t offset = 0;
    std::uint64_t decoded = 0;
    for (;;) {
        const std::span<const std::uint8_t> rest(base + offset, total - offset);
        const std::size_t size = decode_logger_record_into(rest, batch.next_slot());
        if (size == 0) break;
        batch.commit();
        offset += size;
        ++decoded;
        if (batch.full()) {
            on_full(decoded);
            decoded = 0;
        }
    }
    pending_ = total - offset;
    if (pending_ != 0 && offset != 0) std::memmove(buffer_.data(), base + offset, pending_);
    return decoded;
}

}  // namespace qv::capture
