// Events on their way to the page: filled from any thread, emptied on the
// main thread in takes that the shell hands to the page as one call.
//
// Three bounds keep the way to the page short:
//  - bytes queued here: a producer thread that finds the queue full waits for
//    room (a live source then stops reading its input and the data waits at
//    its origin); the main thread never waits;
//  - bytes handed to the page whose script has not run yet: takes stop while
//    the page holds this much, and go on when it has caught up;
//  - time: while events keep coming, at most one take per interval. Every
//    take costs the page's main thread a fixed fraction of a millisecond
//    whatever it carries, so a stream of small batches is gathered into few
//    takes. An event after a quiet interval goes at once.
//
// The interval adapts to what waits. Frame batches of live sources (events
// marked `stream`) come every 10 ms per connection while a bus is busy, and
// the tables redraw live rows at most ten times a second: while only such
// events wait and their bytes stay small, a take every `stream_interval`
// (100 ms in the program) adds no visible lag and saves the page most of the
// takes' fixed cost. Once the queued bytes reach `stream_bytes` (a stream
// fast enough for the bytes to matter more than the takes) or any other
// event waits (a status change, a progress report, a drop: the user expects
// it at once), takes go every `interval` again, and the push that makes the
// difference brings the scheduled take forward.
//
// The queue only decides; the shell schedules the drains it asks for (each
// with a ticket: a drain that was brought forward leaves the later one it
// replaces without effect) and builds the calls. Tests give it a clock of
// their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::shell {

struct PageEvent {
    std::string name;
    // JSON text; with `frames` >= 0 the packed columns of that many frames as
    // raw bytes (core::write_can_frame_columns), for channels that carry bytes.
    std::string payload;
    std::int64_t frames = -1;
    // A frame batch of a live stream: may wait for the stream's slower
    // cadence while the queue holds little.
    bool stream = false;
    bool columns() const { return frames >= 0; }
    std::size_t bytes() const { return name.size() + payload.size(); }
};

class EventQueue {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Delay = std::chrono::nanoseconds;

    struct Limits {
        std::size_t queue_bytes = 8u << 20;
        std::size_t in_page_bytes = 8u << 20;
        // Shortest time between two takes; zero takes whenever asked.
        std::chrono::nanoseconds interval{0};
        // Shortest time between two takes while only `stream` events wait
        // and their bytes are under `stream_bytes` (never shorter than
        // `interval`); zero bytes: the same interval for every event.
        std::chrono::nanoseconds stream_interval{0};
        std::size_t stream_bytes = 0;
    };

    // A drain the caller must schedule: `take(ticket, ...)` after `delay`.
    // A later drain replaces an earlier one: a take with an old ticket does
    // nothing.
    struct Drain {
        Delay delay{};
        std::uint64_t ticket = 0;
        bool operator==(const Drain&) const = default;
    };

    // What a drain may hand to the page now.
    struct Take {
        std::vector<PageEvent> events;  // in emit order, each with a listener
        std::size_t bytes = 0;          // counted against the page's bound until `page_done`
        std::size_t dropped = 0;        // events without a listener, left out
        // When to drain again (from now); empty: the next `push`, `page_done`
        // or `page_reset` says.
        std::optional<Drain> again;
    };

    using Clock = std::function<TimePoint()>;

    explicit EventQueue(Limits limits, Clock clock = std::chrono::steady_clock::now)
        : limits_(limits), clock_(std::move(clock)) {}

    // Any thread. Queues an event. With `may_wait` (a thread other than the
    // main one) the call waits while the queue is full and producers are held.
    // Returns the drain the caller must schedule, or nothing when the one
    // scheduled already comes in time (or takes wait for the page).
    std::optional<Drain> push(PageEvent event, bool may_wait);

    // Main thread, from the drain with `ticket`: takes everything queued that
    // the page's bound allows (at least one event while the page holds less
    // than the bound, however large), leaving out events `wanted` refuses.
    // A drain that was replaced takes nothing.
    Take take(std::uint64_t ticket, const std::function<bool(const std::string&)>& wanted);

    // Main thread: a take's script has run in the page (or failed). Returns
    // the drain to schedule when takes were waiting for the page.
    std::optional<Drain> page_done(std::uint64_t generation, std::size_t bytes);
    // Main thread: a new document; nothing of the old one is pending in the
    // page. Returns the drain to schedule, if takes were waiting.
    std::optional<Drain> page_reset();
    std::uint64_t generation() const { return generation_; }
    std::size_t in_page_bytes() const { return in_page_; }

    // Whether producers may wait for room (only while something empties the
    // queue); wakes them when turned off.
    void hold_producers(bool on);

    std::size_t queued() const;

private:
    // The shortest time between takes for what waits now (under mutex_).
    Delay interval() const;
    // How long until the next take may happen (under mutex_): zero at the
    // leading edge.
    Delay wait_from(TimePoint now) const;
    // Plans the next drain (under mutex_), replacing any planned one.
    Drain plan(TimePoint now);

    const Limits limits_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::deque<PageEvent> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t queued_urgent_ = 0;  // queued events that are not `stream`
    bool hold_producers_ = false;
    // When the planned drain runs, and its ticket; empty: none is planned
    // (nothing queued, or takes wait for the page).
    std::optional<TimePoint> planned_;
    std::uint64_t ticket_ = 0;
    bool waiting_for_page_ = false;
    std::optional<TimePoint> last_take_;

    // Main thread only.
    std::size_t in_page_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace qv::shell
