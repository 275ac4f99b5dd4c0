/*
 * Lets one claim at a time hold the live source of an application state, and carries the reports
 * of its receiver. A connect claims the source under a new generation number,
 * start_receiver_thread() runs the receiver on a detached thread and waits for its first report,
 * and a LiveSession counts traffic and emits batches and status. They share a SourceControl, whose
 * mutex guards the owner and the count of running sessions. Methods ending in _locked expect the
 * caller to hold that mutex.
 */
#include "live_source.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <map>

namespace qv::capture {

std::shared_ptr<SourceControl> source_control(core::AppState& state) {
    // Keyed by the owner of the `active` flag: a weak key keeps its control
    // block alive, so a later AppState can never be mistaken for an old one.
    static std::mutex registry_mutex;
    static std::map<std::weak_ptr<std::atomic<bool>>, std::shared_ptr<SourceControl>,
                    std::owner_less<std::weak_ptr<std::atomic<bool>>>>
        registry;
    std::lock_guard lock(registry_mutex);
    // Entries of states that have gone are dropped on each call, so the registry does not keep
    // growing. A receiver holding its own shared pointer keeps its control alive beyond that.
    for (auto it = registry.begin(); it != registry.end();) {
        it = it->first.expired() ? registry.erase(it) : std::next(it);
    }
    auto& slot = registry[std::weak_ptr<std::atomic<bool>>(state.active)];
    if (!slot) slot = std::make_shared<SourceControl>();
    return slot;
}

// An owner of 0 means unclaimed. The owner is set before the receiver raises active, so a second
// connect is refused even while the first is still starting. Numbers are not reused: after
// generation 4 ends, the next claim is 5, and a late receiver of 4 cannot pass for the owner.
std::expected<std::uint64_t, std::string> claim_source(core::AppState& state, SourceControl& control) {
    std::lock_guard lock(control.mutex);
    if (control.owner != 0 || state.active->load()) return std::unexpected(std::string("ERR_ALREADY_CONNECTED"));
    const std::uint64_t generation = control.generation.load() + 1;
    control.generation.store(generation, std::memory_order_release);
    control.owner = generation;
    return generation;
}

// A late call for generation 4 leaves a claim held by 5 alone.
void release_claim(SourceControl& control, std::uint64_t generation) {
    std::lock_guard lock(control.mutex);
    if (control.owner == generation) control.owner = 0;
}

// Takes the claim away whoever holds it and returns without waiting for the receiver to stop;
// wait_sources_idle() does the waiting. The frame and byte totals are kept.
void disconnect_source(core::AppState& state) {
    auto control = source_control(state);
    std::lock_guard lock(control->mutex);
    control->owner = 0;
    state.active->store(false);
    state.connected->store(false);
}

// True once no LiveSession is left on this control, false if one remains at the time limit. The
// wait releases the mutex, which sessions need in order to end.
bool wait_sources_idle(SourceControl& control, std::chrono::milliseconds timeout) {
    std::unique_lock lock(control.mutex);
    return control.idle.wait_for(lock, timeout, [&] { return control.running == 0; });
}

// Text and newline go out from one buffer. A short write continues with the rest, an interrupted
// one is repeated, and any other failure ends the output silently.
void write_stderr_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

SourceHandles SourceHandles::from(core::AppState& state, std::shared_ptr<SourceControl> control,
                                  std::uint64_t generation) {
    return SourceHandles{state.active,         state.connected,    state.frames_received,
                         state.bytes_received, std::move(control), generation};
}

// Counts as running from here until destruction, which is what wait_sources_idle() watches.
LiveSession::LiveSession(SourceHandles handles, core::EventSink& events, core::ConnectionType type, std::string host,
                         std::uint16_t port)
    : handles_(std::move(handles)), events_(events), type_(type), host_(std::move(host)), port_(port) {
    std::lock_guard lock(handles_.control->mutex);
    ++handles_.control->running;
}

// Locks the control mutex, so the session must not be destroyed by a thread already holding it.
LiveSession::~LiveSession() {
    auto control = handles_.control;
    std::lock_guard lock(control->mutex);
    --control->running;
    control->idle.notify_all();
}

void LiveSession::set_flags_locked(bool active, bool connected) {
    handles_.active->store(active);
    handles_.connected->store(connected);
}

void LiveSession::add_bytes_locked(std::uint64_t n) {
    if (n == 0) return;
    std::lock_guard lock(handles_.bytes_received->mutex);
    handles_.bytes_received->value += n;
}

void LiveSession::add_frames_locked(std::uint64_t n) {
    if (n == 0) return;
    std::lock_guard lock(handles_.frames_received->mutex);
    handles_.frames_received->value += n;
}

void LiveSession::emit_batch_locked(core::FrameBatch& batch) { core::emit_batch(events_, batch); }

// Both timers are judged by the same instant, and a due batch goes out ahead of a due status.
void LiveSession::emit_due_locked(core::FrameBatch& batch, core::BatchTimers& timers, SteadyTime now) {
    if (timers.batch_due(batch, now)) {
        emit_batch_locked(batch);
        timers.batch_sent(now);
    }
    if (timers.status_due(now)) {
        emit_status_locked(true, true);
        timers.status_sent(now);
    }
}

// Both counters stay locked until the status is emitted, so the two totals belong together. Frames
// are locked before bytes, as in finish_locked(); the opposite order elsewhere could deadlock.
void LiveSession::emit_status_locked(bool active, bool connected) {
    std::lock_guard frames(handles_.frames_received->mutex);
    std::lock_guard bytes(handles_.bytes_received->mutex);
    core::ConnectionStatus s{
        active, connected, host_, port_, handles_.frames_received->value, handles_.bytes_received->value, type_};
    events_.emit("connection-status", core::connection_status_json(s));
}

// Sends zero totals without reading the shared counters.
void LiveSession::emit_first_status_locked() {
    core::ConnectionStatus s{true, true, host_, port_, 0, 0, type_};
    events_.emit("connection-status", core::connection_status_json(s));
}

// The closing status has an empty host and port 0 but keeps the totals. The claim is given up
// last, and only if this generation still owns it.
void LiveSession::finish_locked() {
    set_flags_locked(false, false);
    {
        std::lock_guard frames(handles_.frames_received->mutex);
        std::lock_guard bytes(handles_.bytes_received->mutex);
        core::ConnectionStatus s{
            false, false, std::string{}, 0, handles_.frames_received->value, handles_.bytes_received->value, type_};
        events_.emit("connection-status", core::connection_status_json(s));
    }
    release_claim_locked();
}

// Repeats the test of release_claim() because calling that would lock the mutex the caller already
// holds.
void LiveSession::release_claim_locked() {
    if (handles_.control->owner == handles_.generation) handles_.control->owner = 0;
}

void elevate_receiver_priority(const LogFn& log) {
    errno = 0;
    // On Linux a thread id here changes that thread alone. Raising priority usually needs a
    // privilege; a refusal is only logged and the receiver goes on.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -1) != 0) {
        log(std::string("Failed to elevate CAN receiver thread priority: ") + std::strerror(errno));
    }
}

void name_this_thread(std::string_view name) {
    char buf[16] = {};
    // Linux allows 15 characters plus a terminator, so a longer name is cut and the zeroed buffer
    // supplies the end.
    std::memcpy(buf, name.data(), std::min<std::size_t>(name.size(), 15));
    ::pthread_setname_np(::pthread_self(), buf);
}

// Blocks until the body gives its first report and returns that. The body then goes on running
// detached, so whatever it uses must belong to it or outlive it.
std::expected<void, std::string> start_receiver_thread(std::shared_ptr<SourceControl> control, std::uint64_t generation,
                                                       LogFn log, std::function<void(const StartReport&)> body) {
    auto started = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto answer = started->get_future();
    try {
        std::thread([control, generation, log = std::move(log), body = std::move(body), started]() mutable {
            // The promise is dropped after its one report; a caller that has
            // gone simply never reads it.
            const StartReport report = [&started](std::expected<void, std::string> r) {
                // A promise can be set only once, so further reports are ignored.
                if (started) {
                    started->set_value(std::move(r));
                    started.reset();
                }
            };
            // An exception leaving a thread function would end the whole program.
            try {
                body(report);
            } catch (const std::exception& e) {
                // Give the claim back so a later connect is possible, and let a
                // waiting connect see the end (the dropped promise breaks it).
                log(std::string("CAN receiver thread failed: ") + e.what());
                release_claim(*control, generation);
            }
        }).detach();
    } catch (const std::system_error& e) {
        // No receiver exists to give the claim back, so it is released here; otherwise later
        // connects would be refused.
        release_claim(*control, generation);
        return std::unexpected("ERR_CONNECT_THREAD_START: " + e.code().message());
    }
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return std::unexpected(std::string("ERR_CONNECT_THREAD_RESPONSE"));
    }
}

}  // namespace qv::capture
