// The logger stream receiver against the simulated logger on loopback, and its
// reconnection state machine on a hand-moved clock.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <thread>

#include "capture/commands.hpp"
#include "capture/live_source.hpp"
#include "capture/logger_connect.hpp"
#include "capture/logger_receiver.hpp"
#include "logger_sim.hpp"
#include "test_support.hpp"

namespace qv::capture {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::ManualClock;
using testing::RecordedEvent;
using testing::RecordingSink;
namespace sim = qv::logger_sim;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// Builds the JSON the receiver should send for a record. A frame counts as FD when it has 9 or
// more data bytes or flag bit 2, and bits 4 and 8 are passed on only for FD frames. Three bytes
// with flags 5 give extended true, is_fd false and bitrate_switch false; twelve bytes with flags 4
// give is_fd and bitrate_switch true. The dlc field is the byte count, so twelve bytes give 12 and
// not the CAN length code 9.
json frame_json(const sim::Record& r) {
    const bool fd = r.data.size() >= 9 || (r.flags & 2);
    return json{{"timestamp_us", r.timestamp_us},
                {"id", r.id},
                {"extended", (r.flags & 1) != 0},
                {"is_fd", fd},
                {"is_kline", false},
                {"bitrate_switch", fd && (r.flags & 4)},
                {"error_state_indicator", fd && (r.flags & 8)},
                {"dlc", r.data.size()},
                {"data", r.data}};
}

// Joins the batches in the order they were sent, so a test can compare frame by index with the
// records it wrote, however the receiver divided them.
std::vector<json> all_frames(RecordingSink& sink) {
    std::vector<json> out;
    for (auto& e : sink.named("can-frame-batch")) {
        for (auto& f : e.payload) out.push_back(f);
    }
    return out;
}

std::vector<std::size_t> batch_sizes(RecordingSink& sink) {
    std::vector<std::size_t> out;
    for (auto& e : sink.named("can-frame-batch")) out.push_back(e.payload.size());
    return out;
}

// The name is tested first, so the payload keys are read only on an event that is known to carry
// them.
bool is_status(const RecordedEvent& e, bool active, bool connected) {
    return e.name == "connection-status" && e.payload["active"] == active && e.payload["connected"] == connected;
}

std::uint64_t bytes_cell(core::AppState& s) { return s.bytes_received->get(); }

// Polls every 2 ms and returns as soon as the condition holds, so the long default costs time only
// when a test fails. The last call after the deadline catches a condition that became true during
// the final sleep.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds timeout = 120s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (p()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return p();
}

// A receiver thread of a test; stopping it on the way out keeps a failed
// assertion from leaving it running.
struct Running {
    core::AppState* state = nullptr;
    std::thread thread;
    Running() = default;
    Running(core::AppState& s, std::thread t) : state(&s), thread(std::move(t)) {}
    Running(Running&&) = default;
    // The thread already held is stopped and joined first, because assigning over a joinable
    // std::thread ends the program.
    Running& operator=(Running&& o) {
        join(true);
        state = o.state;
        thread = std::move(o.thread);
        return *this;
    }
    ~Running() { join(/*stop=*/true); }
    // The stop must come before the join, or the join would wait for a receiver that has no reason
    // to end. Without stop the caller must know that the receiver ends by itself. A second call
    // finds the thread no longer joinable and does not wait.
    void join(bool stop = false) {
        if (stop && state) disconnect_source(*state);
        if (thread.joinable()) thread.join();
    }
};

class LoggerReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, so tests can run side by side; the tests ask
        // the server for the number.
        auto s = sim::Server::listen("127.0.0.1", 0);
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
    }
    // Receivers started through connect_logger_source run on threads the test does not hold, and
    // they use the state and the sink. The fixture's members may be destroyed only after those
    // threads have ended, so the wait follows the stop.
    void TearDown() override {
        disconnect_source(state);
        EXPECT_TRUE(wait_sources_idle(*source_control(state), 120s)) << "a receiver did not end";
    }
    // Connects as the connect command does; the logger's end of the
    // connection, or null when the connection failed.
    std::unique_ptr<sim::Connection> connect_logger() {
        // The connect blocks until it has an answer, so it runs on a second thread while this one
        // accepts. The result is collected before returning, which also ends the use of the
        // captured references.
        auto connected = std::async(std::launch::async,
                                    [&] { return connect_logger_source(state, sink, "127.0.0.1", server->port()); });
        auto conn = server->accept(120s);
        auto r = connected.get();
        EXPECT_TRUE(r) << (r ? std::string() : r.error());
        return r ? std::move(conn) : nullptr;
    }
    // A receiver on a thread of the test, with the given dialer and clock.
    Running start(LoggerDialer& dialer, Clock& clock, std::expected<void, std::string>* result = nullptr) {
        auto control = source_control(state);
        // Each start makes a claim of its own, and the generation it gets goes into the handles of
        // the receiver thread. The claim is taken here, before the thread exists, so a disconnect
        // can come at any time after that.
        auto gen = claim_source(state, *control);
        EXPECT_TRUE(gen);
        // This path goes around connect_logger_source, which normally writes these two cells.
        state.host->set("127.0.0.1");
        state.port->set(server->port());
        LoggerReceiverSetup setup{"127.0.0.1", server->port(), SourceHandles::from(state, control, *gen), &sink,
                                  log.fn()};
        // Shared ownership keeps the promise alive for the thread as well as for this function. A
        // promise takes one value only, so the receiver must report the outcome of its first
        // connection exactly once.
        auto started = std::make_shared<std::promise<std::expected<void, std::string>>>();
        auto answer = started->get_future();
        // The dialer and the clock are held by reference for the life of the thread. Tests must
        // declare them before the Running object, so that its destructor joins the thread before
        // they are destroyed.
        std::thread t([setup, &dialer, &clock, started] {
            run_logger_receiver(setup, dialer, clock,
                                [&](std::expected<void, std::string> r) { started->set_value(r); });
        });
        // Blocks until the first dial has succeeded or failed. A test whose dialer hangs must
        // therefore call start from another thread.
        auto r = answer.get();
        // A caller that expects a failure passes a result and checks it; otherwise a failed first
        // connection fails the test here.
        if (result)
            *result = r;
        else
            EXPECT_TRUE(r) << r.error();
        return Running(state, std::move(t));
    }

    core::AppState state;
    RecordingSink sink;
    LogLines log;
    std::unique_ptr<sim::Server> server;
};

TEST_F(LoggerReceiver, RecordsArrivingOneBytePerWrite) {
    std::future<std::expected<void, std::string>> connected =
        std::async(std::launch::async, [&] { return connect_logger_source(state, sink, "127.0.0.1", server->port()); });
    auto conn = server->accept(120s);
    ASSERT_TRUE(conn);
    auto r = connected.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(state.active->load());
    EXPECT_TRUE(state.connected->load());

    sim::RecordGenerator gen({5, 3, 2}, 11);
    const auto records = gen.take(40);
    const Bytes stream = sim::encode_records(records);
    // One byte per write lets a read end at any point inside a record, so the decoder has to keep
    // an unfinished record until the next read.
    ASSERT_TRUE(conn->send(stream, 1));
    ASSERT_TRUE(sink.wait_frames(records.size()));
    const auto frames = all_frames(sink);
    ASSERT_EQ(frames.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(frames[i], frame_json(records[i])) << i;
    // The counters are written on the receiver's thread, so the byte count is polled instead of
    // being read once after the frames arrive.
    EXPECT_TRUE(eventually([&] { return bytes_cell(state) == stream.size(); }));
    EXPECT_EQ(state.frames_received->get(), records.size());

    // The first report is the connection itself, with zero counters.
    const auto events = sink.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(
        events.front().payload,
        json::parse(R"({"active":true,"connected":true,"host":"127.0.0.1","port":)" + std::to_string(server->port()) +
                    R"(,"frames_received":0,"bytes_received":0,"connection_type":"tcp"})"));
    EXPECT_EQ(state.connection_type->get(), core::ConnectionType::tcp);
}

TEST_F(LoggerReceiver, TenThousandRecordsInOneWriteGiveFullBatchesThenTheRest) {
    ManualClock clock;  // stands still: only the 4,096 rule can release a batch
    TcpLoggerDialer dialer("127.0.0.1", server->port());
    auto t = start(dialer, clock);
    auto conn = server->accept(120s);
    ASSERT_TRUE(conn);
    Bytes stream;
    sim::RecordGenerator gen;
    // Encoding straight into one buffer gives a single large write, so reads bring in many records
    // at a time.
    for (int i = 0; i < 10000; ++i) gen.append_next(stream);
    ASSERT_TRUE(conn->send(stream));
    // Waits on the byte count, not on the frames: 1808 of them are still held, and a wait for all
    // 10000 would never finish while the clock stands still.
    ASSERT_TRUE(eventually([&] { return bytes_cell(state) == stream.size(); }));
    // Decoding happens in the same pass as the byte count.
    EXPECT_EQ(batch_sizes(sink), (std::vector<std::size_t>{4096, 4096}));
    // 10000 records make two full batches of 4096, 8192 in all, and leave 1808. Moving the clock
    // by 33 ms makes the time rule due, and the receiver must notice this without new bytes.
    clock.advance(33ms);
    ASSERT_TRUE(sink.wait_frames(10000));
    EXPECT_EQ(batch_sizes(sink), (std::vector<std::size_t>{4096, 4096, 1808}));
    EXPECT_EQ(state.frames_received->get(), 10000u);
    disconnect_source(state);
    t.join(true);
}

TEST_F(LoggerReceiver, QuietStreamSendsItsLastFramesWithoutNewData) {
    auto conn = connect_logger();
    ASSERT_TRUE(conn);
    sim::RecordGenerator gen;
    // Three frames are far below the 4096 that fill a batch, and nothing follows them, so they can
    // only be released by time.
    ASSERT_TRUE(conn->send(sim::encode_records(gen.take(3))));
    // Within a read time-out in practice; the bound here is only a sanity limit.
    EXPECT_TRUE(sink.wait_frames(3));
}

TEST_F(LoggerReceiver, DisconnectCommandAnswersAfterTheLastFrameAndTheEndIsReportedLast) {
    struct Inline final : core::MainThread {
        void post(std::function<void()> fn) override { fn(); }
        void run_sync(std::function<void()> fn) override { fn(); }
        bool is_main_thread() const override { return true; }
    } main;
    core::CommandTable table;
    add_commands(table);
    auto conn = connect_logger();
    ASSERT_TRUE(conn);
    sim::RecordGenerator gen;
    const Bytes stream = sim::encode_records(gen.take(3));
    ASSERT_TRUE(conn->send(stream));
    // Decoded, and possibly still held for the next batch when the disconnect comes.
    ASSERT_TRUE(eventually([&] { return bytes_cell(state) == stream.size(); }));

    core::CommandContext ctx{state, sink, main};
    const json none = json::object();
    // The command runs on this thread, so when it returns the sink must already hold everything
    // that the next lines check; there is deliberately no wait between them.
    ASSERT_EQ(table.find("disconnect")->fn(ctx, core::Args("disconnect", &none)).value(), "null");
    EXPECT_EQ(sink.frames_received(), 3u) << "every received frame is sent before the answer";
    const auto events = sink.events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(is_status(events.back(), false, false));
    // Index 0 belongs to the first connection status, so a value still at 0 after the loop means
    // that no batch was found, which the assertion below it rejects.
    std::size_t last_batch = 0;
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].name == "can-frame-batch") last_batch = i;
    ASSERT_GT(last_batch, 0u);
    // After the last batch the only status allowed is the one that reports the end. A status with
    // active still true would tell the page that the source lives on after its last frame; events
    // with other names are let through.
    for (std::size_t i = last_batch + 1; i < events.size(); ++i)
        EXPECT_TRUE(events[i].name != "connection-status" || is_status(events[i], false, false)) << i;
}

TEST_F(LoggerReceiver, CloseInMidRecordThenDisconnectDuringTheWait) {
    // Same steps as connect_logger, but with the test's log function passed in so that the
    // reconnect line can be checked.
    auto connected = std::async(std::launch::async, [&] {
        return connect_logger_source(state, sink, "127.0.0.1", server->port(), kConnectDeadline, log.fn());
    });
    auto conn = server->accept(120s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(connected.get());
    sim::RecordGenerator gen({1, 1, 1}, 3);
    Bytes stream = sim::encode_records(gen.take(5));
    Bytes partial;
    gen.append_next(partial);
    // Only the first 10 bytes of the sixth record are sent. They count as received bytes but never
    // become a frame, so the drop report below must show 5 frames together with the full stream
    // size.
    stream.insert(stream.end(), partial.begin(), partial.begin() + 10);
    ASSERT_TRUE(conn->send(stream));
    conn->close();

    // This status is the last of the events checked below, so once it is there the earlier ones
    // are recorded too.
    ASSERT_TRUE(sink.wait_until([](auto& ev) { return testing::has_event(ev, "tcp-reconnect-status"); }));
    auto events = sink.events();
    events.erase(events.begin());  // the first status
    ASSERT_GE(events.size(), 3u);
    // The order matters to the page: held frames go out first, then the lost connection, then the
    // plan to retry.
    EXPECT_EQ(events[0].name, "can-frame-batch");
    EXPECT_EQ(events[0].payload.size(), 5u);
    // A dropped link lowers connected but leaves active up, because the receiver still owns the
    // source while it retries.
    EXPECT_TRUE(is_status(events[1], true, false));
    EXPECT_EQ(events[1].payload["frames_received"], 5);
    EXPECT_EQ(events[1].payload["bytes_received"], stream.size());
    EXPECT_EQ(events[2].name, "tcp-reconnect-status");
    EXPECT_EQ(events[2].payload,
              json::parse(R"({"state":"scheduled","attempt":1,"maxRetries":null,"delayMs":1000,"error":null})"));
    EXPECT_FALSE(state.connected->load());
    EXPECT_TRUE(state.active->load());
    EXPECT_EQ(log.get(), std::vector<std::string>{"TCP connection dropped, reconnect attempt 1 in 1s"});

    // Stop during the 1 s wait: the final status follows without another attempt.
    disconnect_source(state);
    // Events are only ever added, and some exist already, so looking at the last one is valid
    // here.
    ASSERT_TRUE(sink.wait_until([](auto& ev) { return is_status(ev.back(), false, false); }));
    const auto final_status = sink.events().back().payload;
    EXPECT_EQ(final_status["host"], "");
    EXPECT_EQ(final_status["port"], 0);
    // The count reached before the drop is carried into the final report.
    EXPECT_EQ(final_status["frames_received"], 5);
    EXPECT_FALSE(server->accept(200ms)) << "no attempt after the stop";
}

// Dials through a real TCP dialer, with a hook before each dial.
class HookedDialer final : public LoggerDialer {
public:
    HookedDialer(std::string host, std::uint16_t port, std::function<void(int)> before)
        : inner_(std::move(host), port), before_(std::move(before)) {}
    // Dials are counted from 1 and the first connection is one of them, so reconnect attempt k is
    // dial k + 1. The hook runs on the receiver's thread and finishes before the connect starts,
    // so it can change the server for that very dial.
    std::expected<std::unique_ptr<LoggerLink>, std::string> dial() override {
        before_(++count_);
        return inner_.dial();
    }
    int count() const { return count_; }

private:
    TcpLoggerDialer inner_;
    std::function<void(int)> before_;
    // Written on the receiver's thread, while count() may be called from the test's thread.
    std::atomic<int> count_{0};
};

TEST_F(LoggerReceiver, LoggerComingBackIsRestoredAndCountersCarryOn) {
    ManualClock clock;  // the waits pass at once
    // Dial 1 is the first connection, dial 2 is attempt 1 and fails because the server is down,
    // and dial 3 is attempt 2, which finds the server listening again.
    HookedDialer dialer("127.0.0.1", server->port(), [&](int n) {
        if (n == 3) {
            ASSERT_TRUE(server->come_back());  // before reconnection attempt 2
        }
    });
    auto t = start(dialer, clock);
    auto conn = server->accept(120s);
    ASSERT_TRUE(conn);
    sim::RecordGenerator gen;
    const Bytes first = sim::encode_records(gen.take(3));
    ASSERT_TRUE(conn->send(first));
    // All three frames must be decoded before the link is cut, or the frame count after the drop
    // would not be sure to be 3.
    ASSERT_TRUE(eventually([&] { return bytes_cell(state) == first.size(); }));
    // The listener has to go before the connection closes. The manual clock lets the wait pass at
    // once, so with the order reversed attempt 1 could still reach the server and succeed.
    server->go_down();
    conn->close();

    auto again = server->accept(120s);
    ASSERT_TRUE(again);
    // The restored status comes after the new connection's own status, so after this wait the
    // whole sequence checked below has been recorded.
    ASSERT_TRUE(sink.wait_until([](auto& ev) {
        return testing::has_event(ev, "tcp-reconnect-status", [](auto& p) { return p["state"] == "restored"; });
    }));
    const Bytes second = sim::encode_records(gen.take(2));
    ASSERT_TRUE(again->send(second));
    ASSERT_TRUE(eventually([&] { return bytes_cell(state) == first.size() + second.size(); }));
    clock.advance(33ms);  // the time rule releases the two new frames
    ASSERT_TRUE(sink.wait_frames(5));
    EXPECT_TRUE(eventually([&] { return bytes_cell(state) == first.size() + second.size(); }));
    EXPECT_EQ(state.frames_received->get(), 5u);

    std::vector<json> reports;
    std::vector<RecordedEvent> after_drop;
    bool dropped = false;
    // Collects from the drop onwards and leaves out frame batches, whose number and place depend
    // on timing. The remaining order is fixed: dropped, attempt 1 scheduled, attempt 1 failed,
    // attempt 2 scheduled, connected, restored.
    for (auto& e : sink.events()) {
        if (is_status(e, true, false)) dropped = true;
        if (dropped && e.name != "can-frame-batch") after_drop.push_back(e);
    }
    ASSERT_GE(after_drop.size(), 6u);
    EXPECT_TRUE(is_status(after_drop[0], true, false));
    EXPECT_EQ(after_drop[1].payload["state"], "scheduled");
    EXPECT_EQ(after_drop[1].payload["attempt"], 1);
    EXPECT_EQ(after_drop[2].payload["state"], "failed");
    EXPECT_EQ(after_drop[2].payload["attempt"], 1);
    EXPECT_TRUE(after_drop[2].payload["error"].get<std::string>().starts_with("ERR_CONNECT_FAILED: "));
    EXPECT_EQ(after_drop[3].payload["state"], "scheduled");
    EXPECT_EQ(after_drop[3].payload["attempt"], 2);
    EXPECT_TRUE(is_status(after_drop[4], true, true));
    EXPECT_EQ(after_drop[4].payload["frames_received"], 3) << "counters are not reset by a reconnection";
    EXPECT_EQ(after_drop[5].payload,
              json::parse(R"({"state":"restored","attempt":2,"maxRetries":null,"delayMs":null,"error":null})"));
    const auto lines = log.get();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with("Reconnect attempt 1 failed: ERR_CONNECT_FAILED: ")) << lines[1];
    disconnect_source(state);
    t.join(true);
}

TEST_F(LoggerReceiver, FirstTwoWaitsLastAtLeastOneSecondEach) {
    auto connected = std::async(std::launch::async, [&] {
        return connect_logger_source(state, sink, "127.0.0.1", server->port(), kConnectDeadline, log.fn());
    });
    auto conn = server->accept(120s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(connected.get());
    // Taking the listener down before closing makes both attempts fail, so each one is reported as
    // failed and can be timed.
    server->go_down();
    // The time is taken before the close, so the measured span contains the whole of the first
    // wait.
    const auto t0 = std::chrono::steady_clock::now();
    conn->close();
    // Makes a predicate for one attempt number. The number is captured by value because the
    // returned function outlives this call.
    auto failed = [&](int attempt) {
        return [attempt](auto& ev) {
            return testing::has_event(ev, "tcp-reconnect-status",
                                      [&](auto& p) { return p["state"] == "failed" && p["attempt"] == attempt; });
        };
    };
    ASSERT_TRUE(sink.wait_until(failed(1)));
    // Only lower bounds are checked, since a loaded machine may be late but must never be early.
    // Attempt 1 comes after 1 s, and attempt 2 after another 1 s, so at least 2 s from the start.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
    ASSERT_TRUE(sink.wait_until(failed(2)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
}

// ---- the state machine with fakes --------------------------------------------

class ScriptedLink final : public LoggerLink {
public:
    explicit ScriptedLink(bool drop_at_once) : drop_(drop_at_once) {}
    // Either reports a closed connection on the first read or never delivers anything. The short
    // sleep replaces the requested time-out and keeps the receiver's loop from spinning at full
    // speed.
    ReadOutcome read(std::span<std::uint8_t>, std::chrono::milliseconds) override {
        if (drop_) return {ReadStatus::closed, 0, {}};
        std::this_thread::sleep_for(1ms);
        return {ReadStatus::timeout, 0, {}};
    }

private:
    bool drop_;
};

class ScriptedDialer final : public LoggerDialer {
public:
    using Fn = std::function<std::expected<std::unique_ptr<LoggerLink>, std::string>(int)>;
    explicit ScriptedDialer(Fn fn) : fn_(std::move(fn)) {}
    // Passes the number of the dial, starting at 1, so a script can answer the first connection
    // differently from the attempts that follow it.
    std::expected<std::unique_ptr<LoggerLink>, std::string> dial() override { return fn_(++count_); }
    int count() const { return count_; }

private:
    Fn fn_;
    // The receiver's thread counts while the test's thread may read.
    std::atomic<int> count_{0};
};

TEST_F(LoggerReceiver, LoggerThatStaysDownWaitsByTheTableInStepsOfAtMost100ms) {
    ManualClock clock;
    constexpr int kAttempts = 16;
    // Dial 1 succeeds with a link that closes on its first read; dials 2 to 17 are attempts 1 to
    // 16 and are all refused. The stop is called from the receiver's own thread inside dial 17, so
    // disconnect_source must return without waiting for that thread to end.
    ScriptedDialer dialer([&](int n) -> std::expected<std::unique_ptr<LoggerLink>, std::string> {
        if (n == 1) return std::make_unique<ScriptedLink>(true);
        if (n == kAttempts + 1) disconnect_source(state);  // stop once this attempt has been made
        return std::unexpected(std::string("ERR_CONNECT_FAILED: Connection refused"));
    });
    auto t = start(dialer, clock);
    // Joined without a stop, because a stop from here could end the run before all 16 attempts
    // were made.
    t.join();  // the dialer stops it after the last attempt
    EXPECT_EQ(dialer.count(), kAttempts + 1) << "no attempt after the stop";

    std::vector<std::uint64_t> delays;
    std::vector<std::uint32_t> failed_attempts;
    for (auto& e : sink.named("tcp-reconnect-status")) {
        EXPECT_TRUE(e.payload["maxRetries"].is_null());
        if (e.payload["state"] == "scheduled") delays.push_back(e.payload["delayMs"]);
        if (e.payload["state"] == "failed") failed_attempts.push_back(e.payload["attempt"]);
    }
    // Each delay is used twice and then doubles. Attempts 11 and 12 wait 32000 ms; attempt 13
    // would double to 64000 but is held at 60000, as is each later one.
    const std::vector<std::uint64_t> expected = {1000,  1000,  2000,  2000,  4000,  4000,  8000,  8000,
                                                 16000, 16000, 32000, 32000, 60000, 60000, 60000, 60000};
    EXPECT_EQ(delays, expected);
    // The attempt during which the stop arrives is still reported as failed, so there are 16
    // entries although no further wait is scheduled.
    ASSERT_EQ(failed_attempts.size(), static_cast<std::size_t>(kAttempts));
    for (int i = 0; i < kAttempts; ++i) EXPECT_EQ(failed_attempts[i], static_cast<std::uint32_t>(i + 1));

    // Each wait is cut into sleeps of at most 100 ms that add up to its delay.
    const auto sleeps = clock.sleeps();
    std::uint64_t total = 0;
    for (auto s : sleeps) {
        EXPECT_GT(s.count(), 0);
        EXPECT_LE(s.count(), 100);
        total += static_cast<std::uint64_t>(s.count());
    }
    std::uint64_t expected_total = 0;
    for (auto d : expected) expected_total += d;
    // The table adds up to 126000 ms for the first twelve waits and 240000 ms for the last four,
    // 366000 ms in all. The manual clock records these sleeps without spending the time.
    EXPECT_EQ(total, expected_total);

    const auto lines = log.get();
    ASSERT_EQ(lines.size(), 2u * kAttempts);
    EXPECT_EQ(lines[0], "TCP connection dropped, reconnect attempt 1 in 1s");
    EXPECT_EQ(lines[1], "Reconnect attempt 1 failed: ERR_CONNECT_FAILED: Connection refused");
    // Each attempt logs two lines, first the wait and then the failure, so attempt k starts at
    // index 2 * (k - 1). Index 24 is attempt 13, the first one at the 60 s limit.
    EXPECT_EQ(lines[2 * 12], "TCP connection dropped, reconnect attempt 13 in 60s");

    const auto events = sink.events();
    EXPECT_TRUE(is_status(events.back(), false, false));
    EXPECT_FALSE(state.active->load());
    EXPECT_FALSE(state.connected->load());
}

TEST_F(LoggerReceiver, StoppingReceiverLeavesANewerOneAlone) {
    // The old receiver's reconnection attempt hangs until released, as a slow
    // connect would; meanwhile the user disconnects and connects again.
    ManualClock old_clock;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> in_attempt{false};
    // The first link closes at once and drives the receiver into a reconnection, whose dial then
    // blocks. When released it returns a working link, which tempts the old receiver to carry on
    // as if it were still in charge.
    ScriptedDialer old_dialer([&](int n) -> std::expected<std::unique_ptr<LoggerLink>, std::string> {
        if (n == 1) return std::make_unique<ScriptedLink>(true);
        in_attempt = true;
        released.wait();
        return std::make_unique<ScriptedLink>(false);
    });
    auto old_thread = start(old_dialer, old_clock);
    // The old receiver must be inside its dial before the disconnect; if it were still waiting
    // between attempts, the stop would end it there and the hanging case would not be tested.
    ASSERT_TRUE(eventually([&] { return in_attempt.load(); }));

    // Has to return while the old thread is still blocked, since the release comes only later in
    // this test.
    disconnect_source(state);
    ManualClock new_clock;
    ScriptedDialer new_dialer([](int) -> std::expected<std::unique_ptr<LoggerLink>, std::string> {
        return std::make_unique<ScriptedLink>(false);
    });
    // The new claim must succeed although the old receiver's thread has not ended yet.
    auto new_thread = start(new_dialer, new_clock);
    ASSERT_TRUE(state.active->load());
    // The new link never delivers data and never drops, so an event added from here on could only
    // come from the old receiver.
    const std::size_t events_before = sink.events().size();

    release.set_value();
    // Joined without a stop: both receivers share one state, so a stop here would end the newer
    // receiver and spoil the checks that follow.
    old_thread.join();  // the old receiver ends on its own
    EXPECT_TRUE(state.active->load()) << "the stale receiver must not clear the newer one's flags";
    EXPECT_TRUE(state.connected->load());
    EXPECT_EQ(sink.events().size(), events_before) << "the stale receiver must stay silent";

    disconnect_source(state);
    new_thread.join(true);
    EXPECT_TRUE(is_status(sink.events().back(), false, false));
}

TEST_F(LoggerReceiver, DisconnectBeforeTheFirstConnectionStandsCancelsIt) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> dialing{false};
    ScriptedDialer dialer([&](int) -> std::expected<std::unique_ptr<LoggerLink>, std::string> {
        dialing = true;
        released.wait();
        return std::make_unique<ScriptedLink>(false);
    });
    ManualClock clock;
    std::expected<void, std::string> result;
    Running t;
    // start blocks until the first dial is answered, and this dial hangs until the release, so it
    // needs a thread of its own. The Running object is declared outside so that it outlives that
    // thread.
    std::thread starter([&] { t = start(dialer, clock, &result); });
    ASSERT_TRUE(eventually([&] { return dialing.load(); }));
    // The disconnect comes while the dial is under way, and the dial then succeeds. The receiver
    // must notice the stop after dialing and give up the fresh link.
    disconnect_source(state);
    release.set_value();
    // The starter thread writes both result and t, so it must be joined before either one is used
    // here.
    starter.join();
    t.join(true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kConnectCancelled);
    EXPECT_FALSE(state.active->load());
    // The page never saw a connection, so it must not be told about an end either.
    EXPECT_TRUE(sink.events().empty());
}

// ---- connect ----------------------------------------------------------------------

TEST_F(LoggerReceiver, ConcurrentConnectsStartOneReceiver) {
    constexpr int kCalls = 8;
    std::vector<std::future<std::expected<void, std::string>>> calls;
    std::promise<void> go;
    // The shared gate holds the calls back until all of them have been launched, which makes them
    // compete for the claim at nearly the same time.
    auto gate = go.get_future().share();
    for (int i = 0; i < kCalls; ++i) {
        calls.push_back(std::async(std::launch::async, [&] {
            gate.wait();
            return connect_logger_source(state, sink, "127.0.0.1", server->port());
        }));
    }
    go.set_value();
    auto conn = server->accept(120s);
    ASSERT_TRUE(conn);
    int ok = 0, refused = 0;
    // Exactly one call may win the claim. The other seven must be refused with this one error;
    // another error is a failure of its own, not a refusal.
    for (auto& c : calls) {
        auto r = c.get();
        if (r)
            ++ok;
        else if (r.error() == "ERR_ALREADY_CONNECTED")
            ++refused;
        else
            ADD_FAILURE() << r.error();
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(refused, kCalls - 1);
    // The results alone could hide a second connection that was opened and then dropped, so the
    // server is asked as well.
    EXPECT_FALSE(server->accept(300ms)) << "a second receiver connected";
    // Still refused while it runs.
    EXPECT_EQ(connect_logger_source(state, sink, "127.0.0.1", server->port()).error(), "ERR_ALREADY_CONNECTED");
}

TEST_F(LoggerReceiver, FailedFirstConnectionEmitsNothingAndFreesTheClaim) {
    // The port is kept so that both connects aim at the same endpoint, first with nothing
    // listening there and later with the server back.
    const std::uint16_t port = server->port();
    server->go_down();
    auto r = connect_logger_source(state, sink, "127.0.0.1", port);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ERR_CONNECT_FAILED: Connection refused");
    EXPECT_TRUE(sink.events().empty());
    EXPECT_FALSE(state.active->load());
    EXPECT_FALSE(state.connected->load());
    // The cells written by connect keep their values.
    EXPECT_EQ(state.host->get(), "127.0.0.1");
    EXPECT_EQ(state.port->get(), port);
    ASSERT_TRUE(server->come_back());
    // This connect can only succeed if the failed one gave up its claim; otherwise it would answer
    // ERR_ALREADY_CONNECTED.
    auto again = std::async(std::launch::async, [&] { return connect_logger_source(state, sink, "127.0.0.1", port); });
    auto conn = server->accept(120s);
    EXPECT_TRUE(conn);
    EXPECT_TRUE(again.get());
}

TEST(ConnectLogger, KeepaliveOptionsAreSet) {
    auto server = sim::Server::listen("127.0.0.1", 0);
    ASSERT_TRUE(server);
    auto s = connect_logger("127.0.0.1", (*server)->port());
    ASSERT_TRUE(s) << s.error();
    auto get = [&](int level, int name) {
        // Starts at a value that matches none of the expected ones, so a failed read cannot pass
        // for a correct option.
        int v = -1;
        socklen_t len = sizeof v;
        EXPECT_EQ(::getsockopt(s->fd(), level, name, &v, &len), 0);
        return v;
    };
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    // After 2 s of silence the system sends probes 1 s apart and gives up after 3 without an
    // answer, so a logger that vanishes without closing is noticed after about 5 s.
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 2);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 0) << "no other option is set";
}

TEST(ConnectLogger, AHostNameWithANulIsNotLookedUp) {
    auto server = sim::Server::listen("127.0.0.1", 0);
    ASSERT_TRUE(server);
    auto s = connect_logger(std::string("127.0.0.1") + std::string(1, '\0') + "evil", (*server)->port());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "ERR_CONNECT_FAILED: Name or service not known");
}

TEST(ConnectLogger, Ipv6LiteralsConnect) {
    auto server = sim::Server::listen("::1", 0);
    if (!server) GTEST_SKIP() << "no IPv6 loopback here: " << server.error();
    // The address is accepted with and without brackets, and with a numeric zone; on Linux index 1
    // is the loopback interface. The accept inside the loop confirms that each form reached the
    // server and empties its queue for the next one.
    for (const char* host : {"::1", "[::1]", "::1%1", "[::1%1]"}) {
        SCOPED_TRACE(host);
        auto s = connect_logger(host, (*server)->port());
        EXPECT_TRUE(s) << s.error();
        EXPECT_TRUE((*server)->accept(120s));
    }
}

TEST(ConnectLogger, LinkLocalLiteralWithZoneNameConnects) {
    // In a network namespace of this thread's own, where loopback gets fe80::1.
    std::string skip;
    std::vector<std::string> errors;
    // unshare changes the network namespace of the calling thread only, so the work is done on a
    // thread that ends right afterwards and the rest of the test program keeps its network.
    // Outcomes leave through the two variables, which are read after the join.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skip = "cannot create a network namespace here";
            return;
        }
        // Loopback starts out down in a new namespace. The nodad option skips duplicate address
        // detection, so the address can be bound straight away.
        if (std::system("ip link set lo up && ip addr add fe80::1/64 dev lo nodad") != 0) {
            skip = "cannot give loopback a link-local address";
            return;
        }
        auto server = sim::Server::listen("fe80::1%lo", 0);
        if (!server) {
            errors.push_back(server.error());
            return;
        }
        // Generous waits: on a loaded machine this thread may not run for seconds.
        for (const char* host : {"fe80::1%lo", "[fe80::1%lo]", "fe80::1%1"}) {
            // A link-local address means nothing without its interface, so each form carries a
            // zone, by name or by index, and all must lead to the same listener.
            auto s = connect_logger(host, (*server)->port(), 120s);
            if (!s)
                errors.push_back(std::string(host) + ": " + s.error());
            else if (!(*server)->accept(120s))
                errors.push_back(std::string(host) + ": not accepted");
        }
    }).join();
    // GTEST_SKIP returns from the function it stands in, so it has to be used in the test body and
    // not on the helper thread.
    if (!skip.empty()) GTEST_SKIP() << skip;
    // The streamed text is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST(ConnectLogger, EndpointTextBracketsIpv6) {
    EXPECT_EQ(format_endpoint("192.168.4.1", 2518), "192.168.4.1:2518");
    EXPECT_EQ(format_endpoint("logger.local", 1), "logger.local:1");
    // An address with colons gets brackets so that the port's colon stands apart. One that already
    // has them is left as it is, without a second pair.
    EXPECT_EQ(format_endpoint("::1", 2518), "[::1]:2518");
    EXPECT_EQ(format_endpoint("fe80::1%eth0", 2518), "[fe80::1%eth0]:2518");
    EXPECT_EQ(format_endpoint("[::1]", 80), "[::1]:80");
}

TEST(ConnectLogger, NameThatDoesNotResolve) {
    // In a network namespace of its own, so the lookup reaches no real server.
    std::string error;
    bool skipped = false;
    // The new namespace belongs to this thread alone and has no route out, so the lookup fails
    // without sending a query to a real network.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = true;
            return;
        }
        auto s = connect_logger("no-such-logger.invalid", 2518);
        error = s ? std::string("connected") : s.error();
    }).join();
    if (skipped) GTEST_SKIP() << "cannot create a network namespace here";
    // The text after the prefix comes from the system's resolver and may differ between machines,
    // so only the prefix is checked.
    EXPECT_TRUE(error.starts_with("ERR_CONNECT_FAILED: ")) << error;
}

TEST(ConnectLogger, DeadlineCoversAnUnansweredConnect) {
    // A listener whose accept queue is full drops further SYNs, so a connect
    // to it hangs until the deadline.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays zero from the initializer, so the system picks one at the bind; getsockname
    // then writes it back into the same structure.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The smallest backlog makes the queue fill after very few connections, and nothing in this
    // test ever accepts.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    // The connected sockets are kept open so that their places in the queue stay taken.
    std::vector<Socket> fillers;
    for (int i = 0; i < 4; ++i) {
        // The first tries fill the queue and the later ones time out after 200 ms, which is
        // expected and ignored. Four tries therefore cost at most about 800 ms.
        auto f = connect_logger("127.0.0.1", ntohs(a.sin_port), 200ms);
        if (f) fillers.push_back(std::move(*f));
    }
    // The short deadline keeps the test quick. The listener is closed before the result is
    // checked, so a failing assertion does not leave it open.
    auto s = connect_logger("127.0.0.1", ntohs(a.sin_port), 300ms);
    ::close(listener);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "ERR_CONNECTION_TIMEOUT");
    // The default limit is checked as a value, without spending five seconds on it.
    EXPECT_EQ(kConnectDeadline, 5000ms);
}

}  // namespace
}  // namespace qv::capture
