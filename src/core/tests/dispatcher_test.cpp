// The dispatcher: the error-text table, threads, concurrency.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/commands.hpp"
#include "core/crash_report.hpp"

using namespace qv::core;
using nlohmann::json;

namespace {

// Drops every event: the command context needs a sink, while these tests look only at the answers.
class NullSink : public EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

// Has no queue: post and run_sync both run fn on the calling thread and return once it has
// finished. Work posted from a pool worker therefore runs on that worker, not on the owner thread.
class InlineMainThread : public MainThread {
public:
    void post(std::function<void()> fn) override { fn(); }
    void run_sync(std::function<void()> fn) override { fn(); }
    bool is_main_thread() const override { return std::this_thread::get_id() == owner; }
    // Taken at construction, so the thread that builds the fixture counts as the main thread and a
    // pool worker does not.
    std::thread::id owner = std::this_thread::get_id();
};

// Collects answers; wait() blocks until `n` have arrived.
class Answers {
public:
    // The callback keeps `this`, so the Answers object must outlive every command it was handed
    // to. Both vectors grow under one lock, so results[i] was delivered on threads[i]; the order
    // is that of arrival, not of dispatch.
    std::function<void(CommandResult)> sink() {
        return [this](CommandResult r) {
            std::lock_guard lock(m);
            results.push_back(std::move(r));
            threads.push_back(std::this_thread::get_id());
            cv.notify_all();
        };
    }
    // Returns false on time-out. The condition is tested before sleeping, so answers that came
    // earlier count, and a time-out of zero simply looks at the present state. The long default
    // only bounds a hang: with enough answers it returns at once.
    bool wait(std::size_t n, std::chrono::milliseconds t = std::chrono::seconds(120)) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, t, [&] { return results.size() >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<CommandResult> results;
    std::vector<std::thread::id> threads;
};

// The two calling shapes of the table's commands, with echoing bodies.
void add_test_commands(CommandTable& t) {
    // Reads host before port and stops at the first refusal, so a call with both wrong, such as
    // {"host":5,"port":70000}, reports only host.
    t.add({"connect", RunsOn::task, [](CommandContext&, const Args& a) -> CommandResult {
               auto host = a.required<std::string>("host");
               if (!host) return std::unexpected(host.error());
               auto port = a.required<std::uint16_t>("port");
               if (!port) return std::unexpected(port.error());
               return json_result(json{{"host", *host}, {"port", *port}});
           }});
    t.add({"connect_socketcan", RunsOn::task, [](CommandContext&, const Args& a) -> CommandResult {
               auto name = a.required<std::string>("interfaceName");
               if (!name) return std::unexpected(name.error());
               auto bitrate = a.required<std::uint32_t>("bitrate");
               if (!bitrate) return std::unexpected(bitrate.error());
               // optional returns two layers: the outer one holds either a refusal or a reading,
               // the inner one says whether a value was given. Hence `!mode` means a bad value,
               // `*mode` asks for presence and `**mode` is the enum itself.
               auto mode = a.optional<CanBusMode>("canMode");
               if (!mode) return std::unexpected(mode.error());
               auto access = a.optional<CanAccessMode>("accessMode");
               if (!access) return std::unexpected(access.error());
               auto data = a.optional<std::uint32_t>("dataBitrate");
               if (!data) return std::unexpected(data.error());
               // Values not given are echoed as null, so a row can tell "none" from a default. The
               // json object sorts its keys, which is why the expected texts start with accessMode
               // although canMode is listed first here.
               return json_result(json{{"canMode", *mode ? json(to_string(**mode)) : json(nullptr)},
                                       {"accessMode", *access ? json(to_string(**access)) : json(nullptr)},
                                       {"dataBitrate", *data ? json(**data) : json(nullptr)}});
           }});
    // An error the command makes itself reaches the caller unchanged; the "invalid args" prefix
    // belongs to refusals that come from reading Args.
    t.add({"fails", RunsOn::task, [](CommandContext&, const Args&) -> CommandResult {
               return std::unexpected(std::string("ERR_CONNECT_FAILED: refused"));
           }});
    // The exception must not escape the worker: the dispatcher has to turn it into an ordinary
    // failed answer carrying what(), here "boom".
    t.add({"throws", RunsOn::task,
           [](CommandContext&, const Args&) -> CommandResult { throw std::runtime_error("boom"); }});
    t.add({"slow_window", RunsOn::window_thread, [](CommandContext&, const Args&) -> CommandResult {
               std::this_thread::sleep_for(std::chrono::milliseconds(50));
               return null_result();
           }});
}

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() : pool(4), dispatcher(table, CommandContext{state, sink, main}, pool) {
        // The table is filled after the dispatcher was built from it, so these commands are found
        // only if the dispatcher looks names up in this same table at dispatch time.
        add_commands(table);
        add_test_commands(table);
    }

    // Dispatches and waits for the answer. "<not handled>" when unhandled.
    std::string call(const std::string& name, const char* args_json = "{}", bool raw = false) {
        std::promise<CommandResult> p;
        auto f = p.get_future();
        // The JSON text is parsed even when raw is true; the flag alone marks the call as a bytes
        // payload.
        CommandCall c{name, json::parse(args_json), raw, [&p](CommandResult r) { p.set_value(std::move(r)); }};
        // The call holds its own copy of the name, so `name` can still be read after the call has
        // been moved away.
        if (!dispatcher.dispatch_command(std::move(c))) return "<not handled>: " + command_not_found(name);
        if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return "<no answer>";
        auto r = f.get();
        return r ? "ok: " + *r : "err: " + r.error();
    }

    // Order matters: members are destroyed in reverse, so the dispatcher goes first, then the
    // pool, which finishes its jobs, and only then the table, main thread, sink and state that
    // those jobs may still use.
    AppState state;
    NullSink sink;
    InlineMainThread main;
    CommandTable table;
    TaskPool pool;
    Dispatcher dispatcher;
};

}  // namespace

// Compares whole texts, so wording, quoting and key order are all fixed. A number out of range is
// an invalid value (70000 is above 65535, the top of u16), while a quoted "2518" is an invalid
// type. A null for a required key is a type refusal too, not a missing key.
TEST_F(DispatcherTest, ErrorTextTable) {
    struct Row {
        const char* name;
        const char* args;
        // True sends a bytes payload. Reading a key then fails with a text of its own, while a
        // command that reads no arguments, such as get_platform_info, answers as usual.
        bool raw;
        const char* expected;
    };
    // Names match by exact case, and the empty name leaves two spaces in its text. Keys the
    // command does not ask for, such as timeout, are ignored.
    const Row rows[] = {
        {"foo", "{}", false, "<not handled>: Command foo not found"},
        {"Connect", R"({"host":"h","port":1})", false, "<not handled>: Command Connect not found"},
        {"get_Status", "{}", false, "<not handled>: Command get_Status not found"},
        {"", "{}", false, "<not handled>: Command  not found"},
        {"connect", "{}", false,
         "err: invalid args `host` for command `connect`: command connect missing required key host"},
        {"connect", R"({"port":2518})", false,
         "err: invalid args `host` for command `connect`: command connect missing required key host"},
        {"connect", R"({"host":"10.0.0.7"})", false,
         "err: invalid args `port` for command `connect`: command connect missing required key port"},
        {"connect", R"({"host":"10.0.0.7","port":70000})", false,
         "err: invalid args `port` for command `connect`: invalid value: integer `70000`, expected u16"},
        {"connect", R"({"host":"10.0.0.7","port":"2518"})", false,
         "err: invalid args `port` for command `connect`: invalid type: string \"2518\", expected u16"},
        {"connect", R"({"host":"10.0.0.7","port":-1})", false,
         "err: invalid args `port` for command `connect`: invalid value: integer `-1`, expected u16"},
        {"connect", R"({"host":"10.0.0.7","port":null})", false,
         "err: invalid args `port` for command `connect`: invalid type: null, expected u16"},
        {"connect", R"({"host":5,"port":70000})", false,
         "err: invalid args `host` for command `connect`: invalid type: integer `5`, expected a string"},
        {"connect", R"({"host":"10.0.0.7","port":2518,"timeout":5,"extra":{"a":[null]}})", false,
         R"(ok: {"host":"10.0.0.7","port":2518})"},
        {"connect", "{}", true,
         "err: invalid args `host` for command `connect`: command connect expected a value for key host but the "
         "IPC call used a bytes payload"},
        {"connect_socketcan", R"({"interfaceName":"can0","bitrate":500000})", false,
         R"(ok: {"accessMode":null,"canMode":null,"dataBitrate":null})"},
        {"connect_socketcan",
         R"({"interfaceName":"can0","bitrate":500000,"canMode":null,"accessMode":null,"dataBitrate":null})", false,
         R"(ok: {"accessMode":null,"canMode":null,"dataBitrate":null})"},
        {"connect_socketcan",
         R"({"interfaceName":"can0","bitrate":500000,"canMode":"fd","accessMode":{"listen_only":null},"dataBitrate":2000000})",
         false, R"(ok: {"accessMode":"listen_only","canMode":"fd","dataBitrate":2000000})"},
        {"connect_socketcan", R"({"interfaceName":"can0","bitrate":500000,"canMode":"FD"})", false,
         "err: invalid args `canMode` for command `connect_socketcan`: unknown variant `FD`, expected `classic` or "
         "`fd`"},
        {"connect_socketcan", R"({"interfaceName":"can0","bitrate":500000,"accessMode":"silent"})", false,
         "err: invalid args `accessMode` for command `connect_socketcan`: unknown variant `silent`, expected "
         "`normal` or `listen_only`"},
        {"connect_socketcan", R"({"interfaceName":"can0","bitrate":1.5})", false,
         "err: invalid args `bitrate` for command `connect_socketcan`: invalid type: floating point `1.5`, "
         "expected u32"},
        {"fails", "{}", false, "err: ERR_CONNECT_FAILED: refused"},
        {"throws", "{}", false, "err: boom"},
        {"get_platform_info", R"({"a":1,"b":[null],"c":{"d":"e"}})", false,
         R"(ok: {"platform":"linux","arch":"x86_64"})"},
        {"get_platform_info", "{}", true, R"(ok: {"platform":"linux","arch":"x86_64"})"},
        {"sentry_test_event", R"({"x":1})", false, "ok: null"},
    };
    for (const auto& r : rows) {
        // All rows fail at the same statement, so the trace is what tells which one did.
        SCOPED_TRACE(std::string(r.name) + " " + r.args);
        EXPECT_EQ(call(r.name, r.args, r.raw), r.expected);
    }
}

// Uses a table of its own, because the fixture's also holds the test commands. The expected names
// are in order of adding, not sorted.
TEST_F(DispatcherTest, CoreCommandTable) {
    CommandTable core;
    add_commands(core);
    EXPECT_EQ(core.names(), (std::vector<std::string>{"get_platform_info", "sentry_test_event", "get_status"}));
    EXPECT_EQ(core.find("get_platform_info")->runs_on, RunsOn::window_thread);
    EXPECT_EQ(core.find("sentry_test_event")->runs_on, RunsOn::window_thread);
    EXPECT_EQ(core.find("get_status")->runs_on, RunsOn::task);
    EXPECT_EQ(core.find("GET_STATUS"), nullptr);
    // A later add of the same name replaces the entry.
    core.add({"get_status", RunsOn::window_thread, nullptr});
    // Still three names after the fourth add, so the entry was replaced and not listed twice.
    EXPECT_EQ(core.names().size(), 3u);
    EXPECT_EQ(core.find("get_status")->runs_on, RunsOn::window_thread);
}

// No waiting is needed: a window_thread command runs on the thread that dispatches it, so its
// callback has already run when dispatch_command returns. For the same reason the vectors are read
// here without the lock.
TEST_F(DispatcherTest, WindowThreadCommandsAnswerBeforeReturning) {
    Answers a;
    EXPECT_TRUE(dispatcher.dispatch_command({"get_platform_info", json::object(), false, a.sink()}));
    ASSERT_EQ(a.results.size(), 1u);  // already answered
    EXPECT_EQ(*a.results[0], R"({"platform":"linux","arch":"x86_64"})");
    EXPECT_EQ(a.threads[0], std::this_thread::get_id());
    EXPECT_TRUE(dispatcher.dispatch_command({"sentry_test_event", json::object(), false, a.sink()}));
    ASSERT_EQ(a.results.size(), 2u);
    EXPECT_EQ(*a.results[1], "null");
}

TEST_F(DispatcherTest, TaskCommandsAnswerFromAWorker) {
    // The dispatch returns while the command still runs: it waits for the test.
    std::promise<void> gate;
    // A shared_future can be copied into the lambda and along with it, which a plain future
    // cannot; all copies wait for the one gate.
    std::shared_future<void> opened = gate.get_future().share();
    table.add({"waits_for_the_test", RunsOn::task, [opened](CommandContext&, const Args&) -> CommandResult {
                   opened.wait();
                   return null_result();
               }});
    Answers a;
    // Were the command run on this thread, this call would never return, since the gate is opened
    // further down by the same thread.
    const bool handled = dispatcher.dispatch_command({"waits_for_the_test", json::object(), false, a.sink()});
    // Looks once without waiting. The gate is still shut, so the command cannot have finished, and
    // the check below does not depend on how the threads are scheduled.
    const bool answered_before = a.wait(1, std::chrono::milliseconds(0));
    gate.set_value();
    EXPECT_TRUE(handled);
    EXPECT_FALSE(answered_before);
    ASSERT_TRUE(a.wait(1));
    EXPECT_NE(a.threads[0], std::this_thread::get_id());
    // A failing command is still reported as handled.
    EXPECT_TRUE(dispatcher.dispatch_command({"fails", json::object(), false, a.sink()}));
    // The first answer was awaited before the second dispatch, so index 1 is surely the failing
    // command's.
    ASSERT_TRUE(a.wait(2));
    EXPECT_FALSE(a.results[1]);
}

// The order of the fields is checked as well: bytes_received follows frames_received here, unlike
// the sorted keys in the connect answers.
TEST_F(DispatcherTest, GetStatusDefaults) {
    EXPECT_EQ(call("get_status"),
              "ok: {\"active\":false,\"connected\":false,\"host\":\"192.168.4.1\",\"port\":2518,"
              "\"frames_received\":0,\"bytes_received\":0,\"connection_type\":\"tcp\"}");
}

// Each cell gets a value other than its default, so a field wired to the wrong cell shows up.
// Nothing sets connected, which must stay false although active is true.
TEST_F(DispatcherTest, GetStatusReportsTheCells) {
    state.active->store(true);
    state.host->set("10.1.2.3");
    state.port->set(9000);
    state.frames_received->set(17);
    state.bytes_received->set(238);
    state.connection_type->set(ConnectionType::j2534);
    EXPECT_EQ(call("get_status", R"({"ignored":true})"),
              "ok: {\"active\":true,\"connected\":false,\"host\":\"10.1.2.3\",\"port\":9000,"
              "\"frames_received\":17,\"bytes_received\":238,\"connection_type\":\"j2534\"}");
}

// The writer keeps bytes at 14 times frames, and each answer must show such a pair. If get_status
// read the two cells under separate locks, the writer could slip in between: frames 5 with bytes
// 84 (6 * 14) instead of 70.
TEST_F(DispatcherTest, HundredConcurrentGetStatusCallsAllAnswer) {
    // A writer keeps changing the cells in the documented lock order meanwhile.
    std::atomic<bool> stop{false};
    std::jthread writer([&] {
        std::uint64_t n = 0;
        while (!stop.load()) {
            // Frames before bytes. The locks are taken one after the other, so code that took them
            // in the opposite order could deadlock with this thread.
            std::scoped_lock a(state.frames_received->mutex);
            std::scoped_lock b(state.bytes_received->mutex);
            // Written through value rather than one set call per cell, so both change while both
            // mutexes are held.
            state.frames_received->value = ++n;
            state.bytes_received->value = n * 14;
        }
    });
    Answers a;
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                EXPECT_TRUE(dispatcher.dispatch_command({"get_status", json::object(), false, a.sink()}));
        });
    // Destroying the jthreads joins them, so all 4 * 25 = 100 dispatches have been made here.
    // Their answers may still be on the way, hence the wait.
    callers.clear();
    ASSERT_TRUE(a.wait(100));
    stop = true;
    std::lock_guard lock(a.m);
    // Exactly 100: a command answered twice would fail here.
    ASSERT_EQ(a.results.size(), 100u);
    for (const auto& r : a.results) {
        ASSERT_TRUE(r);
        auto j = json::parse(*r);
        EXPECT_EQ(j["host"], "192.168.4.1");
        EXPECT_EQ(j["bytes_received"].get<std::uint64_t>(), j["frames_received"].get<std::uint64_t>() * 14);
    }
}

// Starts with two threads and may grow to eight. Six blocked jobs and the quick one need seven, so
// the quick job can finish only if the pool adds workers; at two threads it would stay queued
// until release.
TEST(TaskPool, GrowsWhenEveryWorkerIsBusy) {
    TaskPool pool(2, 8);
    EXPECT_EQ(pool.thread_count(), 2u);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> started{0};
    for (int i = 0; i < 6; ++i)
        pool.submit([&] {
            ++started;
            // Waiting gives up m, so all six jobs can block here together.
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
        });
    // A quick job still runs although six blocking ones hold workers.
    std::promise<void> quick;
    pool.submit([&] { quick.set_value(); });
    EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_LE(pool.thread_count(), 8u);
    {
        // The flag changes under m so that a job cannot test it, find it false and then miss the
        // notification before it sleeps.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
}

// One thread cannot keep up with the loop for certain, so jobs may still be queued when the block
// ends. The destructor has to run them and join before it returns, which makes the count exact;
// done lives outside the block to outlast the pool.
TEST(TaskPool, DrainsQueuedJobsOnDestruction) {
    std::atomic<int> done{0};
    {
        TaskPool pool(1, 1);
        for (int i = 0; i < 50; ++i) pool.submit([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 50);
}
