#include "j2534/session.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/frame_batch.hpp"
#include "protocol/can_rules.hpp"

namespace qv::j2534 {

using passrelay::CanMessage;
using passrelay::client::BridgeClient;
using passrelay::client::ChildProcess;
using SteadyClock = std::chrono::steady_clock;

namespace {

// An ending connection finishes within the Close and Shutdown time-outs and
// the bridge's exit wait; a new connect waits that long for it.
constexpr auto kPreviousTaskWait = std::chrono::seconds(10);

void stderr_line(std::string_view line) {
    std::string s(line);
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), stderr);
}

// How long a disconnect or the program's exit waits for an asked bridge to
// end (closing the channel and the device) before it is killed.
constexpr auto kBridgeEndGrace = std::chrono::seconds(2);
// Reads that fail while the bridge runs are asked again after a pause; when
// they have failed for this long the device is taken as gone.
constexpr auto kReadFaultPause = std::chrono::milliseconds(100);
constexpr auto kReadFaultLimit = std::chrono::milliseconds(500);
// After a frame was written the reads wait 1 ms instead of 25 ms for this
// long, so that the next frame of a sequence goes out without waiting for a
// read of a quiet bus.
constexpr auto kSendingWindow = std::chrono::milliseconds(250);

// The bridge child as the core's pass-thru state holds it: a disconnect ends
// it through the same pidfd the client owns. Asked to end (SIGTERM), the
// bridge disconnects and closes the device; only a bridge that does not end
// within kBridgeEndGrace is killed.
class BridgeHandle final : public core::BridgeProcess {
public:
    explicit BridgeHandle(std::shared_ptr<ChildProcess> c) : child_(std::move(c)) {}
    long pid() const override { return child_->pid(); }
    void end_and_wait() noexcept override { child_->terminate_and_wait(kBridgeEndGrace); }

private:
    std::shared_ptr<ChildProcess> child_;
};

// One line per run of identical read failures: the first at once, then how
// often it repeated when the run ends.
class FailureLog {
public:
    explicit FailureLog(const LineLog& log) : log_(log) {}
    ~FailureLog() { end_run(); }
    void failed(const std::string& text) {
        if (in_run_ && text == last_) {
            ++repeats_;
            return;
        }
        end_run();
        log_("[j2534] Read failed: " + text);
        last_ = text;
        in_run_ = true;
    }
    void end_run() {
        if (in_run_ && repeats_ > 0)
            log_(fmt::format("[j2534] Read failed: {} (repeated {} more times)", last_, repeats_));
        in_run_ = false;
        repeats_ = 0;
    }

private:
    const LineLog& log_;
    std::string last_;
    bool in_run_ = false;
    std::uint64_t repeats_ = 0;
};

struct Task {
    SessionSetup setup;
    SessionEnv env;
    core::J2534State* state = nullptr;
    std::shared_ptr<core::J2534Sessions> sessions;
    std::uint64_t generation = 0;

    bool current() const {
        std::lock_guard lock(sessions->mutex);
        return sessions->generation == generation;
    }
    void clear_running() const {
        std::lock_guard lock(sessions->mutex);
        if (sessions->generation == generation) state->running->store(false);
    }
};

std::uint64_t unix_time_us() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

void emit_status(core::EventSink& events, bool live, const std::string& host, std::uint16_t port, std::uint64_t frames,
                 std::uint64_t bytes) {
    core::ConnectionStatus s;
    s.active = live;
    s.connected = live;
    s.host = host;
    s.port = port;
    s.frames_received = frames;
    s.bytes_received = bytes;
    s.connection_type = core::ConnectionType::j2534;
    events.emit("connection-status", core::connection_status_json(s));
}

std::expected<void, std::string> open_can_channel(BridgeClient& client, const std::string& path,
                                                  const passrelay::CanOpenOptions& o) {
    if (path.starts_with("gs_usb:")) return client.open_native_can(path, o);
    return client.open_can(path, o);
}

void run_j2534_session(Task& t) {
    const SessionSetup& s = t.setup;
    core::EventSink& events = *t.env.events;
    const LineLog& log = t.env.log;
    core::J2534State& state = *t.state;
    auto progress = [&](std::string_view step, std::string_view status, std::optional<std::string> msg = {}) {
        emit_j2534_progress(events, step, status, std::move(msg));
    };

    BridgeClient client;
    std::shared_ptr<BridgeHandle> handle;
    auto release_process = [&] {
        std::lock_guard lock(*state.process_mutex);
        if (handle && state.process == handle) state.process.reset();
    };
    auto stop_bridge = [&] {
        release_process();
        client.stop_bridge();
    };

    // ---- start-up ----
    auto path = t.env.locate_bridge(s.bitness);
    std::expected<void, std::string> started = path ? client.start_bridge_at(*path, s.bitness)
                                                    : std::expected<void, std::string>(std::unexpected(path.error()));
    if (!started) {
        const std::string& e = started.error();
        progress("load_dll", "error",
                 e.find("Bridge executable not found") != std::string::npos ? "ERR_PASSRELAY_NOT_FOUND: " + e : e);
        client.stop_bridge();
        t.clear_running();
        return;
    }
    if (auto child = client.child()) {
        handle = std::make_shared<BridgeHandle>(child);
        std::lock_guard lock(*state.process_mutex);
        state.process = handle;
    }
    progress("load_dll", "success", fmt::format("{}-bit bridge started", s.bitness));
    auto cancelled = [&] {
        if (state.running->load()) return false;
        stop_bridge();
        progress("cancelled", "error", "Connection cancelled");
        return true;
    };
    if (cancelled()) return;

    progress("open_device", "in_progress", s.device_name);
    std::uint32_t opened = s.protocol_id;
    std::optional<KlineSessionKind> kind;
    std::expected<void, std::string> open;
    if (s.kline && s.listen_only) {
        open = client.open_channel(s.library_path, 4, s.baud_rate, 0x200);
    } else if (s.kline) {
        auto r = kline_init_sequence(client, s.library_path, s.baud_rate, 0x200, log);
        if (r) {
            opened = r->first;
            kind = r->second;
        } else {
            open = std::unexpected(r.error());
        }
    } else {
        open = open_can_channel(client, s.library_path, s.can_options);
    }
    if (!open) {
        progress("open_device", "error", open.error());
        stop_bridge();
        t.clear_running();
        return;
    }
    progress("open_device", "success");
    progress("connect_channel", "success", fmt::format("{} bps", s.baud_rate));
    progress("set_filter", "success");
    log(fmt::format("[J2534_DEBUG] initial open succeeded protocol_id={} dll_path={}", opened, s.library_path));
    if (!s.native && (!s.kline || s.listen_only)) {
        if (auto lb = client.set_loopback(false); !lb)
            log("Warning: failed to disable loopback for listen-only mode: " + lb.error());
    }
    if (cancelled()) return;
    if (t.current()) state.can_fd_active->store(!s.kline && opened == 0x8011);
    // Sending is open before the connection is announced, so that a frame sent
    // as soon as the page shows the connection finds it.
    auto queue = std::make_shared<FrameQueue>();
    // However the task ends, frames still queued get their outcome.
    struct CloseQueue {
        FrameQueue& q;
        ~CloseQueue() { q.close(); }
    } close_queue{*queue};
    if (!s.kline && !s.listen_only) {
        std::lock_guard lock(*state.sender_mutex);
        state.sender = queue;
    }
    progress("complete", "success");
    const auto port = static_cast<std::uint16_t>(s.baud_rate & 0xFFFF);
    emit_status(events, true, s.device_name, port, 0, 0);

    // ---- receive loop ----
    const std::uint64_t time_base = unix_time_us();
    core::FrameBatch batch;
    std::uint64_t frames = 0, bytes = 0;
    const auto started_at = SteadyClock::now();
    core::BatchTimers timers(started_at);
    int mismatch_logs = 0;
    KlineKeepalive keepalive(s.kline && s.keepalive && !s.listen_only, kind, started_at);
    TimestampUnwrapper unwrap(!s.native);
    auto expected_protocol = [&](std::uint32_t p) {
        return s.kline ? (p == 3 || p == 4) : (p == 5 || p == 6 || p == 0x8011);
    };
    auto flush = [&](core::SteadyTime now) {
        core::emit_batch(events, batch);
        timers.batch_sent(now);
    };
    // From here on a bridge that stops answering is taken as hung.
    client.set_answer_bound(t.env.answer_bound);
    // A hung exchange stopped the client: the connection ends saying so, after
    // what was received before it.
    auto ended_by_hang = [&] {
        const auto& hang = client.hang_report();
        if (!hang) return false;
        if (!batch.empty()) flush(SteadyClock::now());
        log("[j2534] " + *hang);
        progress("read_messages", "error", *hang);
        return true;
    };

    auto report_lost_bridge = [&](const std::string& text) {
        log("passrelay process died: " + text);
        progress("read_messages", "error", text);
    };

    FailureLog failures(log);
    // Since when reads have failed without a good one between (a plain pair:
    // g++ 12 takes an optional time read here for an uninitialised one).
    bool failing = false;
    SteadyClock::time_point failing_since{};
    // When a frame was last written: reads wait less while frames are sent.
    bool sent_any = false;
    SteadyClock::time_point last_sent{};
    for (;;) {
        if (!state.running->load()) break;
        // A write that found the bridge gone: its text fails the frames after
        // it and ends the connection, naming the call the bridge died in.
        std::optional<std::string> gone;
        for (auto& p : queue->drain()) {
            if (const auto& hang = client.hang_report()) {
                p.outcome.set_value(std::unexpected(*hang));
                continue;
            }
            if (gone) {
                p.outcome.set_value(std::unexpected(*gone));
                continue;
            }
            OutgoingCanFrame& f = p.frame;
            bool brs = f.bitrate_switch.value_or(f.is_fd && s.data_baud_rate && *s.data_baud_rate > s.baud_rate);
            auto sent = client.send_can_frames(
                {passrelay::CanTxFrame{f.id, std::move(f.data), f.extended, f.is_fd, brs}}, 1000);
            SendOutcome outcome;
            if (!sent)
                outcome = std::unexpected(sent.error());
            else if (*sent == 0)  // accepted without an error, but not written
                outcome =
                    std::unexpected(std::string("ERR_J2534_WRITE_FAILED: the library reported 0 of 1 frames written"));
            if (!outcome) log("[J2534_DEBUG] Failed to send CAN frame: " + outcome.error());
            if (!sent && !client.holds_live_bridge()) gone = sent.error();
            p.outcome.set_value(std::move(outcome));
            sent_any = true;
            last_sent = SteadyClock::now();
        }
        if (ended_by_hang()) break;
        if (gone) {
            if (!state.running->load()) break;  // disconnect: the bridge was ended on purpose
            if (!batch.empty()) flush(SteadyClock::now());
            report_lost_bridge(*gone);
            break;
        }
        keepalive.run(client, SteadyClock::now(), log);
        if (ended_by_hang()) break;
        const bool sending = sent_any && SteadyClock::now() - last_sent < kSendingWindow;
        auto read = client.read_bridge_messages(sending ? 1 : 25, 256, 64);
        bool ended = false;
        if (!read) {
            if (!state.running->load()) break;  // disconnect: the bridge was ended on purpose
            if (ended_by_hang()) break;
            // What was received before the failure goes out before anything else.
            auto now = SteadyClock::now();
            if (!batch.empty()) flush(now);
            if (!client.holds_live_bridge()) {
                // The bridge is gone: say so instead of showing a frozen connection.
                report_lost_bridge(read.error());
                break;
            }
            // The bridge answers the device's own failure (a library's status and
            // text, a USB error). One that passes is ridden out; one that lasts
            // means the device is gone, and the connection ends showing it.
            failures.failed(read.error());
            if (!failing) {
                failing = true;
                failing_since = now;
            }
            if (now - failing_since >= kReadFaultLimit) {
                failures.end_run();
                progress("read_messages", "error", read.error());
                break;
            }
            std::this_thread::sleep_for(kReadFaultPause);
        } else {
            failing = false;
            failures.end_run();
            auto now = SteadyClock::now();
            if (!read->empty() && s.kline) keepalive.activity(now);
            for (const auto& m : *read) {
                if (!expected_protocol(m.protocol_id) && mismatch_logs < 5) {
                    log(fmt::format("[J2534_DEBUG] ProtocolID mismatch on {}: opened as {}, bridge reported {}",
                                    s.library_path, s.kline ? "KLINE" : "CAN", m.protocol_id));
                    ++mismatch_logs;
                }
                auto& slot = batch.next_slot();
                if (auto r = fill_can_frame(m, time_base + unwrap(m.timestamp_us), s.kline, slot); !r) {
                    if (!batch.empty()) flush(SteadyClock::now());  // the frames before it first
                    progress("read_messages", "error", r.error());
                    ended = true;
                    break;
                }
                batch.commit();
                ++frames;
                bytes += slot.data.size() + 4;
                if (batch.full()) flush(SteadyClock::now());
            }
            if (ended) break;
            now = SteadyClock::now();
            // Unlike the other sources, a read that came back empty sends what
            // is collected at once: the bridge's reads wait only 25 ms.
            if (!batch.empty() && (read->empty() || timers.batch_due(batch, now))) flush(now);
        }
        auto now = SteadyClock::now();
        if (timers.status_due(now)) {
            emit_status(events, true, s.device_name, port, frames, bytes);
            timers.status_sent(now);
        }
    }

    // ---- end ----
    if (t.current()) state.can_fd_active->store(false);
    {
        std::lock_guard lock(*state.sender_mutex);
        if (state.sender == queue) state.sender.reset();
    }
    queue->close();
    core::emit_batch(events, batch);
    release_process();
    (void)client.close_channel();
    client.stop_bridge();
    t.clear_running();
    emit_status(events, false, "", 0, frames, bytes);
}

void j2534_receiver_thread_main(std::shared_ptr<Task> t) {
    pthread_setname_np(pthread_self(), "j2534-frame-rec");
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -1) != 0)
        t->env.log(std::string("Failed to elevate J2534 receiver thread priority: ") + std::strerror(errno));
    try {
        run_j2534_session(*t);
    } catch (const std::exception& e) {
        t->env.log(std::string("[j2534] Connection task failed: ") + e.what());
        t->clear_running();
    } catch (...) {
        t->env.log("[j2534] Connection task failed");
        t->clear_running();
    }
    std::lock_guard lock(t->sessions->mutex);
    if (t->sessions->generation == t->generation) t->sessions->task_alive = false;
    t->sessions->idle.notify_all();
}

}  // namespace

SessionEnv default_session_env(core::EventSink& events) {
    SessionEnv env;
    env.events = &events;
    env.locate_bridge = [](std::uint8_t bits) { return passrelay::client::find_bridge_executable(bits); };
    env.scan_devices = [] { return enumerate_j2534_devices(); };
    env.log = stderr_line;
    return env;
}

std::expected<void, std::string> begin_j2534_session(const J2534Config& c, core::J2534State& state, SessionEnv env) {
    if (!env.log) env.log = stderr_line;
    auto& sessions = *state.sessions;
    for (int i = 0; i < 20 && state.running->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (state.running->load()) return std::unexpected(std::string("ERR_J2534_ALREADY_CONNECTED"));
    {
        // A stopped connection may still be ending; it never outlives this wait.
        std::unique_lock lock(sessions.mutex);
        if (!sessions.idle.wait_for(lock, kPreviousTaskWait, [&] { return !sessions.task_alive; }))
            return std::unexpected(std::string("ERR_J2534_ALREADY_CONNECTED"));
    }

    SessionSetup s;
    const bool kline = c.protocol == J2534Protocol::kline;
    const bool listen_only = c.access_mode == J2534AccessMode::listen_only;
    if (kline) {
        s.protocol_id = listen_only ? 4 : 3;
        s.connect_flags = 0x200;
    } else if (c.can_mode == core::CanBusMode::fd) {
        if (!c.data_baud_rate || *c.data_baud_rate == 0)
            return std::unexpected(std::string("ERR_J2534_CONNECT: CAN-FD mode requires data bitrate > 0"));
        s.protocol_id = 0x8011;
        s.connect_flags = 0x900;
    } else {
        if (c.data_baud_rate)
            return std::unexpected(
                std::string("ERR_J2534_CONNECT: Data bitrate is only valid when CAN-FD mode is selected"));
        s.protocol_id = 5;
        s.connect_flags = 0x900;
    }
    if (c.termination.value_or(false))
        return std::unexpected(
            std::string("ERR_J2534_CONNECT: Termination control is not implemented for the Windows J2534 backend"));

    auto devices = env.scan_devices();
    const J2534DeviceInfo* device = nullptr;
    for (const auto& d : devices) {
        if (c.dll_path ? d.dll_path == *c.dll_path : d.name == c.device_name) {
            device = &d;
            break;
        }
    }
    if (!device) return std::unexpected("ERR_J2534_DEVICE_NOT_FOUND: " + c.device_name);

    s.device_name = c.device_name;
    s.library_path = device->dll_path;
    s.bitness = device->bridge_bitness;
    s.baud_rate = c.baud_rate;
    s.kline = kline;
    s.listen_only = listen_only;
    s.keepalive = c.kline_keepalive;
    s.native = device->dll_path.starts_with("gs_usb:");
    s.data_baud_rate = c.data_baud_rate;
    s.can_options = passrelay::CanOpenOptions{
        c.baud_rate, c.can_mode == core::CanBusMode::fd ? c.data_baud_rate : std::nullopt, c.open_name, listen_only};
    if (s.native) {
        if (kline) return std::unexpected(std::string("ERR_J2534_CONNECT: Native gs_usb supports raw CAN only"));
        if (auto v = passrelay::validate_can_options(s.can_options); !v) return std::unexpected(v.error());
    } else if (!kline) {
        if (auto v = passrelay::validate_j2534_can_options(s.can_options); !v) return std::unexpected(v.error());
    }

    auto task = std::make_shared<Task>();
    {
        std::lock_guard lock(sessions.mutex);
        // Another connect may have won the claim while this one scanned.
        if (sessions.task_alive || state.running->load())
            return std::unexpected(std::string("ERR_J2534_ALREADY_CONNECTED"));
        task->generation = ++sessions.generation;
        sessions.task_alive = true;
        state.running->store(true);
    }
    task->setup = std::move(s);
    task->env = std::move(env);
    task->state = &state;
    task->sessions = state.sessions;
    const SessionSetup& ts = task->setup;
    emit_j2534_progress(*task->env.events, "load_dll", "in_progress",
                        fmt::format("Starting {}-bit bridge for {}", ts.bitness, ts.library_path));
    task->env.log(fmt::format(
        "[J2534_DEBUG] quorvane j2534 connect dll_path={} dll_bitness={} requested_protocol={} protocol_id={} "
        "connect_flags=0x{:x} baud_rate={} access_mode={}",
        ts.library_path, ts.bitness, debug_name(c.protocol), ts.protocol_id, ts.connect_flags, ts.baud_rate,
        debug_name(c.access_mode)));
    try {
        std::thread(j2534_receiver_thread_main, task).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(sessions.mutex);
            sessions.task_alive = false;
            state.running->store(false);
            sessions.idle.notify_all();
        }
        emit_j2534_progress(*task->env.events, "thread_start", "error", std::string(e.what()));
        return std::unexpected("ERR_J2534_THREAD_START: " + std::string(e.what()));
    }
    return {};
}

bool wait_j2534_idle(core::J2534State& state, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state.sessions->mutex);
    return state.sessions->idle.wait_for(lock, timeout, [&] { return !state.sessions->task_alive; });
}

std::expected<std::future<SendOutcome>, std::string> FrameQueue::push(OutgoingCanFrame f) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string("Send channel closed: sending on a closed channel"));
    frames_.push_back(Pending{std::move(f), {}});
    return frames_.back().outcome.get_future();
}

std::vector<FrameQueue::Pending> FrameQueue::drain() {
    std::lock_guard lock(mutex_);
    std::vector<Pending> out(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end()));
    frames_.clear();
    return out;
}

void FrameQueue::close() noexcept {
    std::deque<Pending> left;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        left.swap(frames_);
    }
    for (auto& p : left) p.outcome.set_value(std::unexpected(std::string(kSendCancelledText)));
}

std::expected<std::future<SendOutcome>, std::string> queue_can_frame(core::J2534State& state, OutgoingCanFrame frame) {
    passrelay::CanTxFrame tx{frame.id, frame.data, frame.extended, frame.is_fd, frame.bitrate_switch.value_or(false)};
    if (auto b = passrelay::build_can_tx_message(tx, state.can_fd_active->load()); !b)
        return std::unexpected(b.error());
    std::unique_lock<std::mutex> lock;
    try {
        lock = std::unique_lock(*state.sender_mutex);
    } catch (const std::system_error& e) {
        return std::unexpected("Lock error: " + std::string(e.what()));
    }
    auto queue = std::dynamic_pointer_cast<FrameQueue>(state.sender);
    if (!queue) return std::unexpected(std::string("No active J2534 connection for sending"));
    return queue->push(std::move(frame));
}

SendOutcome send_j2534_frame(core::J2534State& state, OutgoingCanFrame frame) {
    auto queued = queue_can_frame(state, std::move(frame));
    if (!queued) return std::unexpected(queued.error());
    try {
        return queued->get();
    } catch (const std::future_error&) {
        // The task ended without setting it (it only does so when it fails itself).
        return std::unexpected(std::string(kSendCancelledText));
    }
}

std::expected<void, std::string> fill_can_frame(const CanMessage& m, std::uint64_t timestamp_us, bool kline,
                                                core::CanFrame& f) {
    f.timestamp_us = timestamp_us;
    if (kline) {
        if (m.data.size() > 255) return std::unexpected(std::string("K-Line frame exceeds length field"));
        f.id = 0;
        f.extended = f.is_fd = f.bitrate_switch = f.error_state_indicator = false;
        f.is_kline = true;
        f.data.assign(m.data.begin(), m.data.end());
        return {};
    }
    f.is_kline = false;
    f.is_fd = (m.rx_status & 0x100000) && m.protocol_id == 0x8011;
    f.bitrate_switch = f.is_fd && (m.rx_status & 0x80000);
    f.error_state_indicator = f.is_fd && (m.rx_status & 0x200000);
    // Received frames pass the same rules as sent ones (on an FD channel).
    if (auto c = passrelay::check_can_frame(m.arb_id, m.extended, f.is_fd, f.bitrate_switch, m.data.size(), true); !c)
        return std::unexpected(c.error());
    f.id = m.arb_id;
    f.extended = m.extended;
    f.data.assign(m.data.begin(), m.data.end());
    return {};
}

std::expected<core::CanFrame, std::string> message_to_can_frame(const CanMessage& m, std::uint64_t timestamp_us,
                                                                bool kline) {
    core::CanFrame f;
    if (auto r = fill_can_frame(m, timestamp_us, kline, f); !r) return std::unexpected(r.error());
    return f;
}

std::uint64_t TimestampUnwrapper::operator()(std::uint64_t raw) {
    if (!wraps32_ || raw > 0xFFFFFFFFu) return raw;
    if (seen_ && raw < last_ && last_ - raw > 0x80000000u) offset_ += 0x100000000u;
    seen_ = true;
    last_ = raw;
    return raw + offset_;
}

}  // namespace qv::j2534
