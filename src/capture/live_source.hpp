// What every live source of this module (the logger stream, SocketCAN) shares:
// the claim that keeps sources apart, and the session through which a running
// receiver touches AppState and emits its events.
//
// Only one live source may run at a time. `AppState.active` is set only once a
// source's first connection stands, so on its own it cannot keep two quick
// `connect` calls apart, nor stop a receiver that is still winding down from
// clearing the flags of a newer one. Hence the claim: a connect takes it
// atomically (or fails with "ERR_ALREADY_CONNECTED"), each receiver carries the
// generation it was started with, and a receiver touches shared state only
// while no newer generation exists, with the check and the touch done under one
// mutex. `disconnect` gives the claim up at once, so a new connect need not wait
// for the old receiver to finish; that receiver then ends without a word if a
// newer one has started in between.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "core/frame_batch.hpp"

namespace qv::capture {

using core::SteadyTime;

// A receive loop reads with this time-out and into room of this size; the
// batching rule is tested after every read (core/frame_batch.hpp).
inline constexpr std::chrono::milliseconds kReadTimeout{100};
inline constexpr std::size_t kReadBufferSize = 8192;

// Time source of the receive loops; tests replace it with a fake whose sleeps
// only move the time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual SteadyTime now() = 0;
    virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

Clock& system_clock();

struct SocketCanLive;

struct SourceControl {
    std::mutex mutex;
    // Bumped by every claim; a receiver whose generation is no longer the
    // current one has been replaced.
    std::atomic<std::uint64_t> generation{0};
    // Generation holding the claim, 0 when none (guarded by `mutex`).
    std::uint64_t owner = 0;
    // Receivers whose threads have not finished yet (guarded by `mutex`).
    int running = 0;
    std::condition_variable idle;
    // The SocketCAN connection's details for the health command (guarded by `mutex`).
    std::shared_ptr<SocketCanLive> socketcan;
};

// The control of this AppState (created on first use, shared by its sources).
std::shared_ptr<SourceControl> source_control(core::AppState& state);

// Takes the claim for a new source: its generation, or "ERR_ALREADY_CONNECTED"
// while a source holds it or `AppState.active` is set.
std::expected<std::uint64_t, std::string> claim_source(core::AppState& state, SourceControl& control);
// Gives a claim back when the source never started (thread creation failed).
void release_claim(SourceControl& control, std::uint64_t generation);
// `disconnect`: gives up the claim, clears `active`, then `connected`.
void disconnect_source(core::AppState& state);
// Waits until no receiver thread of this control is left (tests, shutdown).
bool wait_sources_idle(SourceControl& control, std::chrono::milliseconds timeout);

// A standard-error line writer; tests replace it with a recorder.
using LogFn = std::function<void(std::string_view line)>;

// A receiver's one start report: success once its first connection stands,
// or the reason it could not start.
using StartReport = std::function<void(std::expected<void, std::string>)>;

// Runs `body` on a new detached thread and waits for the start report it
// gives. A thread that cannot be created gives the claim back and fails with
// "ERR_CONNECT_THREAD_START: <reason>"; a thread that ends without a report
// fails the wait with "ERR_CONNECT_THREAD_RESPONSE". An exception leaving
// `body` is written through `log` and gives the claim back, since nothing may
// leave a thread.
std::expected<void, std::string> start_receiver_thread(std::shared_ptr<SourceControl> control, std::uint64_t generation,
                                                       LogFn log, std::function<void(const StartReport&)> body);
// Writes `line` and a line end to standard error in one write.
void write_stderr_line(std::string_view line);

// The shared state a receiver works on.
struct SourceHandles {
    core::SharedFlag active;
    core::SharedFlag connected;
    core::SharedCell<std::uint64_t> frames_received;
    core::SharedCell<std::uint64_t> bytes_received;
    std::shared_ptr<SourceControl> control;
    std::uint64_t generation = 0;

    static SourceHandles from(core::AppState& state, std::shared_ptr<SourceControl> control, std::uint64_t generation);
};

// A running receiver's view of the shared state. Every method named *_locked
// expects the caller to hold `Guard`.
class LiveSession {
public:
    LiveSession(SourceHandles handles, core::EventSink& events, core::ConnectionType type, std::string host,
                std::uint16_t port);
    ~LiveSession();  // counts the receiver as finished
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

    // Holds the control mutex; `current()` tells whether this receiver is
    // still the newest one (only then may it touch anything).
    class Guard {
    public:
        explicit Guard(LiveSession& s) : session_(s), lock_(s.handles_.control->mutex) {}
        bool current() const { return session_.current(); }
        // The claim is still this receiver's (no disconnect, no newer connect).
        bool owned() const { return session_.handles_.control->owner == session_.handles_.generation; }
        void unlock() { lock_.unlock(); }

    private:
        LiveSession& session_;
        std::unique_lock<std::mutex> lock_;
    };

    // No newer source has been claimed since this one.
    bool current() const { return handles_.control->generation.load(std::memory_order_acquire) == handles_.generation; }
    // The loop may go on: `AppState.active` is set and no newer source exists.
    bool running() const { return handles_.active->load() && current(); }

    const SourceHandles& handles() const { return handles_; }
    core::EventSink& events() { return events_; }

    void set_flags_locked(bool active, bool connected);
    void add_bytes_locked(std::uint64_t n);
    void add_frames_locked(std::uint64_t n);
    // Sends the batch (when not empty) and empties it.
    void emit_batch_locked(core::FrameBatch& batch);
    // `connection-status` with the counters read under their locks (frames,
    // then bytes, both held while emitting).
    void emit_status_locked(bool active, bool connected);
    // After every read or read time-out: sends the batch when the batching
    // rule says so and `connection-status` every status interval.
    void emit_due_locked(core::FrameBatch& batch, core::BatchTimers& timers, SteadyTime now);
    // The first report of a connection: zero counters, written directly.
    void emit_first_status_locked();
    // The final report: flags cleared, empty host, port 0, final counters; the
    // claim is given back.
    void finish_locked();
    void release_claim_locked();

private:
    SourceHandles handles_;
    core::EventSink& events_;
    core::ConnectionType type_;
    std::string host_;
    std::uint16_t port_;
};

// Raises the calling thread to one step above normal priority; on refusal it
// writes "Failed to elevate CAN receiver thread priority: <error>".
void elevate_receiver_priority(const LogFn& log);
// Names the calling thread (the kernel keeps at most 15 bytes of it).
void name_this_thread(std::string_view name);

}  // namespace qv::capture
