/*
 * Drives one logger source from its first dial to its final status, on the calling thread.
 * `run_logger_receiver` dials once and reports the result, then alternates between `stream`, which
 * reads and batches frames until the link drops or the flag clears, and `reconnect`, which waits
 * and dials again. Events go out under a `LiveSession::Guard`, after a check that no newer source
 * has taken over. Dials, reads and sleeps happen with the guard released, so the control mutex is
 * not held while they block.
 */
#include "logger_receiver.hpp"

#include <optional>

#include "reconnect.hpp"

namespace qv::capture {

namespace {

// `stop` leads to the final report, `drop` to reconnecting, and `replaced` to a silent return,
// because the shared state then belongs to a newer source.
enum class StreamEnd { stop, drop, replaced };

void emit_reconnect(LiveSession& session, ReconnectStatus status) {
    session.events().emit("tcp-reconnect-status", reconnect_status_json(status));
}

// Reading: from a fresh setup until the flag is cleared or the link drops.
StreamEnd stream(LiveSession& session, LoggerLink& link, Clock& clock, core::FrameBatch& batch,
                 RecordAssembler& assembler) {
    batch.clear();
    // The assembler is reused across connections; half a record joined to the start of a new
    // stream would misplace every later record.
    assembler.reset();
    core::BatchTimers timers(clock.now());
    for (;;) {
        if (!session.running()) {
            LiveSession::Guard guard(session);
            if (!guard.current()) return StreamEnd::replaced;
            // The final batch goes out before the final status.
            session.emit_batch_locked(batch);
            return StreamEnd::stop;
        }
        const ReadOutcome r = link.read(assembler.read_space(), kReadTimeout);
        // Taken after the read: if a newer source was claimed meanwhile, the bytes just read are
        // thrown away uncounted.
        LiveSession::Guard guard(session);
        if (!guard.current()) return StreamEnd::replaced;
        if (r.status == ReadStatus::closed || r.status == ReadStatus::error) {
            session.emit_batch_locked(batch);
            assembler.reset();  // an incomplete record is lost with the connection
            // Writing back the loaded value keeps `active` false when `disconnect` has already
            // cleared it.
            session.set_flags_locked(session.handles().active->load(), false);
            session.emit_status_locked(true, false);
            return StreamEnd::drop;
        }
        if (r.status == ReadStatus::data) {
            session.add_bytes_locked(r.size);
            // The callback counts and sends each full batch in mid-read. With 4,000 frames
            // waiting, a read that completes 200 records calls back once with 96 and returns 104
            // as `rest`.
            const std::uint64_t rest = assembler.consume(r.size, batch, [&](std::uint64_t decoded) {
                session.add_frames_locked(decoded);
                session.emit_batch_locked(batch);
                timers.batch_sent(clock.now());
            });
            session.add_frames_locked(rest);
        }
        // Runs after a read time-out too, so a partly filled batch and the periodic status do not
        // wait for more traffic.
        session.emit_due_locked(batch, timers, clock.now());
    }
}

enum class WaitEnd { elapsed, stop };

// Waits `d` in sleeps of at most 100 ms, looking at the flag before each
// sleep and when the time is up.
WaitEnd wait_steps(LiveSession& session, Clock& clock, std::chrono::milliseconds d) {
    const SteadyTime until = clock.now() + d;
    for (;;) {
        if (!session.running()) return WaitEnd::stop;
        const SteadyTime now = clock.now();
        if (now >= until) return WaitEnd::elapsed;
        // Rounding up keeps a remainder below one millisecond from becoming a zero sleep that
        // spins: 0.4 ms left sleeps 1 ms, while 250 ms is split into 100, 100 and 50.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        clock.sleep_for(std::min(left, kReadTimeout));
    }
}

struct Reconnected {
    std::unique_ptr<LoggerLink> link;  // null: stop (or replaced)
    // Tells the two null cases apart: a plain stop still owes the final report, a replaced
    // receiver must leave without one.
    bool replaced = false;
};

// Drop, Waiting and Reconnecting: attempts until one succeeds or the receiver
// is stopped.
Reconnected reconnect(LiveSession& session, const LoggerReceiverSetup& setup, LoggerDialer& dialer, Clock& clock) {
    // Counts from 1 for each outage, so a restored connection that drops again starts over with
    // the first delay.
    std::uint32_t attempt = 1;
    for (;;) {
        if (!session.running()) return {nullptr, !session.current()};
        const std::uint32_t d = reconnect_delay_seconds(attempt);
        {
            LiveSession::Guard guard(session);
            if (!guard.current()) return {nullptr, true};
            setup.log("TCP connection dropped, reconnect attempt " + std::to_string(attempt) + " in " +
                      std::to_string(d) + "s");
            emit_reconnect(session,
                           {ReconnectState::scheduled, attempt, std::nullopt, std::uint64_t{d} * 1000, std::nullopt});
        }
        if (wait_steps(session, clock, std::chrono::seconds(d)) == WaitEnd::stop) {
            return {nullptr, !session.current()};
        }
        auto link = dialer.dial();
        LiveSession::Guard guard(session);
        if (!guard.current()) return {nullptr, true};
        if (!link) {
            emit_reconnect(session, {ReconnectState::failed, attempt, std::nullopt, std::nullopt, link.error()});
            setup.log("Reconnect attempt " + std::to_string(attempt) + " failed: " + link.error());
            attempt = next_attempt(attempt);
            continue;
        }
        session.set_flags_locked(session.handles().active->load(), true);
        session.emit_status_locked(true, true);
        emit_reconnect(session, {ReconnectState::restored, attempt, std::nullopt, std::nullopt, std::nullopt});
        return {std::move(*link), false};
    }
}

}  // namespace

void run_logger_receiver(const LoggerReceiverSetup& setup, LoggerDialer& dialer, Clock& clock,
                         const StartReport& report) {
    LiveSession session(setup.handles, *setup.events, core::ConnectionType::tcp, setup.host, setup.port);

    auto first = dialer.dial();
    {
        LiveSession::Guard guard(session);
        if (!first) {
            // A failed first connection changes no flag and emits nothing.
            session.release_claim_locked();
            // The claim is given back and the mutex freed before the report, so a caller that
            // retries at once is not refused because of this attempt.
            guard.unlock();
            report(std::unexpected(first.error()));
            return;
        }
        if (!guard.owned()) {
            // `disconnect` (or a newer connect) came while this one was still
            // connecting: end here instead of starting a receiver nobody wants.
            guard.unlock();
            first->reset();
            report(std::unexpected(std::string(kConnectCancelled)));
            return;
        }
        session.set_flags_locked(true, true);
        session.emit_first_status_locked();
    }
    // Comes after the flags and the first status, so `connect` returns success with `active`
    // already set.
    report({});

    core::FrameBatch batch;
    RecordAssembler assembler;
    std::unique_ptr<LoggerLink> link = std::move(*first);
    for (;;) {
        const StreamEnd end = stream(session, *link, clock, batch, assembler);
        link.reset();
        if (end == StreamEnd::replaced) return;
        if (end == StreamEnd::drop) {
            Reconnected next = reconnect(session, setup, dialer, clock);
            if (next.replaced) return;
            if (next.link) {
                link = std::move(next.link);
                continue;
            }
        }
        break;
    }
    // Stopping.
    LiveSession::Guard guard(session);
    // A newer source may have been claimed since the loop ended; its flags and counters must then
    // stay as they are.
    if (guard.current()) session.finish_locked();
}

}  // namespace qv::capture
