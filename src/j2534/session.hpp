// A pass-thru or gs_usb connection: the connect checks, the connection task
// on its own thread (bridge start, open, K-Line wake-up, receive loop, end),
// frame sending and the message conversion.
//
// The connection ends on a disconnect or the program's exit (the bridge is
// asked to end, so that it closes the device, and killed only when it has not
// ended within two seconds), when the bridge goes away, when a received
// message cannot be converted, when the device's reads keep failing (a failed
// read is asked again every 100 ms, and after 500 ms of failures the
// connection ends), and when the bridge stops answering: a request of the
// running connection that has no answer `answer_bound` (5 s) after its own
// time-out means the adapter hangs, and the bridge is killed. Each ends with
// progress "read_messages"/"error" carrying the text of the failure.
// Whatever was received before a failure is sent first.
//
// A frame the user sends is queued for the connection task, and the sender
// waits for its outcome: the bridge's answer to the write (a refused frame
// fails with the library's text), or the end of the connection. While frames
// are being sent, the reads between them wait 1 ms instead of 25 ms, so that
// a sequence of frames is not held up by the receive loop.
//
// One connection task is alive at a time. `begin_j2534_session` waits up to a
// second for a running connection to be stopped and then until its task has
// finished its end sequence (bounded: Close and Shutdown wait at most two
// seconds each before the bridge is killed).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "core/records.hpp"
#include "client/bridge_client.hpp"
#include "j2534/devices.hpp"
#include "j2534/kline.hpp"
#include "j2534/records.hpp"

namespace qv::j2534 {

// How long a running connection waits for an answer of the bridge beyond the
// request's own time-out before it takes the adapter as hung.
inline constexpr std::chrono::milliseconds kBridgeAnswerBound{5000};

// What the connection needs from its surroundings; tests replace parts.
struct SessionEnv {
    core::EventSink* events = nullptr;
    // Bitness -> bridge executable (default: find_bridge_executable).
    std::function<std::expected<std::string, std::string>(std::uint8_t)> locate_bridge;
    // The device list (default: enumerate_j2534_devices()).
    std::function<std::vector<J2534DeviceInfo>()> scan_devices;
    // Standard-error lines (default: one write per line).
    LineLog log;
    std::chrono::milliseconds answer_bound = kBridgeAnswerBound;
};
SessionEnv default_session_env(core::EventSink& events);

// The connection's parameters, fixed by the connect checks.
struct SessionSetup {
    std::string device_name;
    std::string library_path;  // or a gs_usb selector
    std::uint8_t bitness = 64;
    std::uint32_t protocol_id = 0;
    std::uint32_t connect_flags = 0;
    std::uint32_t baud_rate = 0;
    bool kline = false;
    bool listen_only = false;
    bool keepalive = false;
    bool native = false;  // gs_usb adapter
    passrelay::CanOpenOptions can_options;
    std::optional<std::uint32_t> data_baud_rate;
};

// The checks of `j2534_connect`, then the connection thread. Errors are the
// command's answer.
std::expected<void, std::string> begin_j2534_session(const J2534Config& config, core::J2534State& state,
                                                     SessionEnv env);

// Waits until no connection task is alive (tests, shutdown).
bool wait_j2534_idle(core::J2534State& state, std::chrono::milliseconds timeout);

// What became of a queued frame: sent, or why not.
using SendOutcome = std::expected<void, std::string>;

// The outcome of a frame that was queued but never written because the
// connection ended first.
inline constexpr std::string_view kSendCancelledText =
    "ERR_J2534_SEND_CANCELLED: The connection ended before the frame was sent.";

// The outgoing-frame queue: many senders, the connection task receives. Every
// queued frame gets an outcome: the task sets it after the write, and closing
// the queue fails the frames still in it.
class FrameQueue final : public core::FrameSender {
public:
    struct Pending {
        OutgoingCanFrame frame;
        std::promise<SendOutcome> outcome;
    };
    std::expected<std::future<SendOutcome>, std::string> push(OutgoingCanFrame f);
    std::vector<Pending> drain();
    void close() noexcept override;

private:
    std::mutex mutex_;
    std::deque<Pending> frames_;
    bool closed_ = false;
};

// Checks the frame against the running channel and queues it; the future
// tells whether it was sent.
std::expected<std::future<SendOutcome>, std::string> queue_can_frame(core::J2534State& state, OutgoingCanFrame frame);
// queue_can_frame, then waits for the outcome (`send_can_frame`). The wait is
// bounded by the connection: a frame is written on the task's next pass, a
// write the bridge does not answer ends the connection after the answer
// bound, and the end of the connection fails every frame still queued.
SendOutcome send_j2534_frame(core::J2534State& state, OutgoingCanFrame frame);

// One received message as a frame stamped `timestamp_us`; `fill_can_frame`
// writes into an existing frame (reusing its data buffer).
std::expected<void, std::string> fill_can_frame(const passrelay::CanMessage& m, std::uint64_t timestamp_us, bool kline,
                                                core::CanFrame& out);
std::expected<core::CanFrame, std::string> message_to_can_frame(const passrelay::CanMessage& m,
                                                                std::uint64_t timestamp_us, bool kline);

// Unwraps the 32-bit microsecond counter of J2534 adapters into a
// monotonically growing 64-bit one (a step back by more than half the range
// is a wrap). Values from gs_usb adapters are already 64-bit.
class TimestampUnwrapper {
public:
    explicit TimestampUnwrapper(bool wraps32) : wraps32_(wraps32) {}
    std::uint64_t operator()(std::uint64_t raw);

private:
    bool wraps32_;
    bool seen_ = false;
    std::uint64_t last_ = 0;
    std::uint64_t offset_ = 0;
};

}  // namespace qv::j2534
