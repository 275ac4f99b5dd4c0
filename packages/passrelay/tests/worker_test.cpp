/*
 * Exercises the worker thread from its channels up to request dispatch, with a fake body in place
 * of real drivers. A request travels through the command channel to the worker thread, and its
 * answer comes back through the reply sender carried in the command. A body has to report its
 * start-up before spawn_worker succeeds; returning or throwing earlier counts as a failed start.
 * Close, Shutdown or a released command sender ends the fake's loop. Whether a thread is alive is
 * read from /proc, so these tests need Linux.
 */
#include "runtime/worker.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "main/bridge.hpp"

namespace passrelay {
namespace {

using namespace std::chrono_literals;

// A worker body that serves requests by naming them; Close/Shutdown end it.
struct FakeWorker {
    // Atomic because the worker thread writes these while the test thread may read them.
    std::atomic<bool> torn_down{false};
    std::atomic<int> requests{0};
    std::atomic<int> idle_steps{0};
    // Plain fields, unlike the atomics: the driver lambda fills them before it sends the start-up
    // report, and the tests read them after the open has returned, so the channel orders the two
    // threads. A write after the report would be a data race.
    std::string last_dll;
    std::uint32_t last_protocol = 0, last_baud = 0, last_flags = 0;
    std::optional<CanOpenOptions> last_options;

    void serve(Receiver<WorkerCommand>& rx, Sender<StartupResult>& startup) {
        (void)startup.send(StartupResult{});
        for (;;) {
            // The short time-out lets the loop count idle steps between requests. Timeout means go
            // on waiting; the other error means the sender is gone and ends the loop.
            auto cmd = rx.recv_for_ms(2);
            if (!cmd) {
                if (cmd.error() == RecvError::Timeout) {
                    ++idle_steps;
                    continue;
                }
                break;  // channel closed: tear down without reply
            }
            ++requests;
            bool ends =
                std::holds_alternative<req::Close>(cmd->request) || std::holds_alternative<req::Shutdown>(cmd->request);
            if (ends) {
                // Replies before the teardown, so a caller that returned on the reply alone would
                // still find torn_down false. Only one that also joins the thread passes the
                // lifecycle test.
                send_worker_reply(cmd->reply, reply_data(data::None{}));
                std::this_thread::sleep_for(20ms);  // a slow teardown the answer must wait for
                break;
            }
            // The one request answered with an error, so a test can check that text and code
            // arrive unchanged.
            if (std::holds_alternative<req::GetConfig>(cmd->request)) {
                send_worker_reply(cmd->reply, reply_error("ERR_J2534_IOCTL_FAILED: x", -1));
                continue;
            }
            // Echoes the method name, which lets a test see that the right request reached the
            // worker.
            send_worker_reply(cmd->reply, reply_data(data::Text{std::string(method_name(cmd->request))}));
        }
        torn_down = true;
    }
};

// Each directory under /proc/self/task is one thread, and its comm file holds the name. Linux
// keeps at most 15 characters of a name; "passrelay-io" and "bridge-gs-usb" both fit. If the
// directory cannot be opened the list is empty.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return names;
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // A thread can end between the directory read and this open. The name then stays empty and
        // matches none of the names looked for.
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(f, n);
        names.push_back(n);
    }
    ::closedir(d);
    return names;
}

bool has_thread(const std::string& name) {
    for (const auto& n : thread_names())
        if (n == name) return true;
    return false;
}

TEST(Channel, SendToReleasedReceiverHandsTheValueBack) {
    auto [tx, rx] = make_channel<int>();
    rx.release();
    // A failed send returns the value as its error, so the caller keeps what it tried to send.
    auto r = tx.send(5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), 5);
}

TEST(Channel, ReceiveReportsTimeoutAndDisconnect) {
    auto [tx, rx] = make_channel<int>();
    // The sender is still alive here, so an empty channel is a time-out and not a disconnect.
    EXPECT_EQ(rx.recv_for_ms(1).error(), RecvError::Timeout);
    ASSERT_TRUE(tx.send(1).has_value());
    tx.release();
    EXPECT_EQ(*rx.recv_for_ms(1), 1);  // queued values still arrive
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
    // A time-out of any 64-bit size saturates instead of overflowing.
    auto [tx2, rx2] = make_channel<int>();
    std::thread t([&] {
        std::this_thread::sleep_for(10ms);
        tx2.release();
    });
    // If the deadline overflowed, it could lie in the past and give Timeout at once. Waiting until
    // the thread above releases the sender gives Disconnected.
    EXPECT_EQ(rx2.recv_for_ms(~0ULL).error(), RecvError::Disconnected);
    t.join();
}

struct SpawnCase {
    const char* name;
    WorkerKind kind;
    std::function<void(Receiver<WorkerCommand>, Sender<StartupResult>)> body;
    // A non-zero value makes thread creation fail with that errno; 0 lets the thread start.
    int inject_errno;
    std::string expected;
};

TEST(SpawnWorker, StartupFailuresAndTheirTexts) {
    // The same early failure has a different text for each kind: J2534 puts its own prefix before
    // the system error, while gs_usb passes the system error alone.
    const SpawnCase cases[] = {
        {"start-up failure text", WorkerKind::J2534,
         [](Receiver<WorkerCommand>, Sender<StartupResult> s) {
             (void)s.send(StartupResult{std::unexpect, "ERR_J2534_OPEN_FAILED: x"});
         },
         0, "ERR_J2534_OPEN_FAILED: x"},
        {"ends before report (J2534)", WorkerKind::J2534, [](Receiver<WorkerCommand>, Sender<StartupResult>) {}, 0,
         std::string(kErrStartupTerminated)},
        {"ends before report (gs_usb)", WorkerKind::GsUsb, [](Receiver<WorkerCommand>, Sender<StartupResult>) {}, 0,
         std::string(kErrGsUsbStartupTerminated)},
        {"throws before report", WorkerKind::J2534,
         [](Receiver<WorkerCommand>, Sender<StartupResult>) { throw std::runtime_error("vendor fault"); }, 0,
         std::string(kErrStartupTerminated)},
        {"thread creation fails (J2534)", WorkerKind::J2534, [](Receiver<WorkerCommand>, Sender<StartupResult>) {},
         EAGAIN, "Failed to start bridge worker: Resource temporarily unavailable (os error 11)"},
        {"thread creation fails (gs_usb)", WorkerKind::GsUsb, [](Receiver<WorkerCommand>, Sender<StartupResult>) {},
         EAGAIN, "Resource temporarily unavailable (os error 11)"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        auto h = spawn_worker(c.kind, c.body, c.inject_errno);
        // The capture ends as soon as spawn_worker has returned, so a body that throws must have
        // logged its fault before the error reaches the caller.
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(h.has_value()) << c.name;
        EXPECT_EQ(h.error(), c.expected) << c.name;
        if (std::string(c.name) == "throws before report") {
            EXPECT_NE(err.find("[bridge-worker] worker thread ended by a fault: vendor fault"), std::string::npos);
        }
    }
}

TEST(SpawnWorker, ThreadNamesAndForwarding) {
    // The body holds this object by reference, so the worker must be joined before it goes out of
    // scope.
    FakeWorker fake;
    auto h = spawn_worker(WorkerKind::J2534,
                          [&](Receiver<WorkerCommand> rx, Sender<StartupResult> s) { fake.serve(rx, s); });
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(has_thread("passrelay-io"));
    auto r = forward_to_worker(*h, req::ReadVersion{});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::get<data::Text>(std::get<0>(*r)).text, "ReadVersion");
    h->commands.release();  // closed channel: the body tears down without a reply
    join_worker(*h);
    EXPECT_TRUE(fake.torn_down);
    EXPECT_FALSE(has_thread("passrelay-io"));
    join_worker(*h);  // a second join leaves the handle alone

    // A fresh object, because torn_down stays set once a worker has finished.
    FakeWorker gs;
    auto g =
        spawn_worker(WorkerKind::GsUsb, [&](Receiver<WorkerCommand> rx, Sender<StartupResult> s) { gs.serve(rx, s); });
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(has_thread("bridge-gs-usb"));
    g->commands.release();
    join_worker(*g);
}

TEST(SpawnWorker, WorkerThatDiesMidRequestOrBetweenRequests) {
    // Dies while handling: the reply sender is dropped unanswered.
    auto mid = spawn_worker(WorkerKind::J2534, [](Receiver<WorkerCommand> rx, Sender<StartupResult> s) {
        (void)s.send(StartupResult{});
        auto cmd = rx.recv();
        // Unwinding destroys cmd together with its reply sender. That wakes the caller waiting in
        // forward_to_worker with an error; otherwise it would block for good.
        throw std::runtime_error("fault inside the vendor call");
    });
    ASSERT_TRUE(mid.has_value());
    testing::internal::CaptureStderr();
    auto r = forward_to_worker(*mid, req::GetLastError{});
    // The fault line is written by the worker thread, so the join has to come before the capture
    // ends.
    join_worker(*mid);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kErrTerminatedInRequest);

    // Dies between requests: the next send finds the channel closed.
    auto between = spawn_worker(
        WorkerKind::J2534, [](Receiver<WorkerCommand>, Sender<StartupResult> s) { (void)s.send(StartupResult{}); });
    ASSERT_TRUE(between.has_value());
    // Waits until the body has returned and its receiver is gone. Without this the send might
    // still succeed, and the error would be the one for a worker that died during a request.
    between->thread->join();
    auto r2 = forward_to_worker(*between, req::GetLastError{});
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error(), kErrCommandChannelClosed);
}

// ---- control dispatch with fake drivers ----

class Dispatch : public testing::Test {
protected:
    Dispatch() {
        // The library path selects the behaviour: "fail" reports a start-up error, "dies" reports
        // success and returns at once, and any other path serves requests. The parameters are
        // recorded first in all three cases.
        drivers.j2534_worker = [this](Receiver<WorkerCommand> rx, Sender<StartupResult> s, std::string dll,
                                      std::uint32_t proto, std::uint32_t baud, std::uint32_t flags,
                                      std::optional<CanOpenOptions> opts) {
            fake.last_dll = dll;
            fake.last_protocol = proto;
            fake.last_baud = baud;
            fake.last_flags = flags;
            fake.last_options = opts;
            if (dll == "fail") {
                (void)s.send(StartupResult{std::unexpect, "ERR_J2534_DLL_LOAD: nope"});
                return;
            }
            if (dll == "dies") {
                (void)s.send(StartupResult{});
                return;
            }
            fake.serve(rx, s);
        };
        drivers.gs_usb_worker = [this](Receiver<WorkerCommand> rx, Sender<StartupResult> s, std::string,
                                       CanOpenOptions) { fake.serve(rx, s); };
        drivers.scan_registry = [] { return std::vector<DeviceInfo>{DeviceInfo{.name = "sim"}}; };
        drivers.enumerate_gs_usb = [] { return std::vector<NativeCanDeviceInfo>{}; };
    }
    // Runs before the members are destroyed, so a worker still using fake is stopped while fake
    // exists, also when an assertion ended the test early.
    ~Dispatch() override { stop_worker_at_loop_end(state); }

    Response run(Request r) { return handle_request_guarded(state, std::move(r)); }
    // Gives "<ok>" for a success, so a comparison with an expected error text fails with a
    // readable message.
    static std::string error_of(const Response& r) {
        auto* e = std::get_if<ResponseError>(&r);
        return e ? e->message : "<ok>";
    }

    // Declaration order matters: members are destroyed in reverse, so fake and drivers outlive
    // state, and drivers is ready when state is built from it.
    FakeWorker fake;
    Drivers drivers;
    BridgeState state{drivers, {}};
};

TEST_F(Dispatch, ConnectionLifecycle) {
    EXPECT_EQ(error_of(run(req::SendCanFrames{})), "Not connected");
    // Close succeeds with no connection, unlike the other requests that need a worker.
    EXPECT_EQ(run(req::Close{}), ok_response(data::None{}));

    EXPECT_EQ(run(req::Open{"/sim.so", 5, 500000, 0x800}), ok_response(data::Connected{}));
    EXPECT_EQ(fake.last_protocol, 5u);
    EXPECT_EQ(fake.last_flags, 0x800u);
    // A plain Open hands the worker no CAN options; OpenCan does, as the next test shows.
    EXPECT_FALSE(fake.last_options.has_value());

    // Opening again is refused whatever the parameters; the worker keeps serving.
    EXPECT_EQ(error_of(run(req::Open{"/other.so", 6, 1, 0})), "Already connected");
    // These options would be refused on their own, so the answer shows that the occupied slot is
    // checked before the parameters.
    EXPECT_EQ(error_of(run(req::OpenCan{"/x", CanOpenOptions{0, std::nullopt, std::nullopt, true}})),
              "Already connected");
    EXPECT_EQ(error_of(run(req::OpenNativeCan{"gs_usb:1:2:*", CanOpenOptions{}})), "Already connected");
    EXPECT_EQ(run(req::ReadVersion{}), ok_response(data::Text{"ReadVersion"}));
    // Worker errors pass through with their code.
    EXPECT_EQ(run(req::GetConfig{1}), error_response("ERR_J2534_IOCTL_FAILED: x", -1));
    // Listing works while connected and leaves the connection open.
    EXPECT_EQ(std::get<data::DeviceList>(std::get<ResponseOk>(run(req::EnumerateDevices{})).data).devices.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ResponseOk>(run(req::EnumerateNativeCanDevices{})));
    EXPECT_EQ(run(req::GetDataRate{}), ok_response(data::Text{"GetDataRate"}));

    // Close answers only after the worker has torn down.
    EXPECT_EQ(run(req::Close{}), ok_response(data::None{}));
    EXPECT_TRUE(fake.torn_down);
    EXPECT_EQ(error_of(run(req::ReadVersion{})), "Not connected");
}

TEST_F(Dispatch, OpenCanDerivesTheConnection) {
    // Refused before a connection is made, so the slot stays empty and the open that follows is
    // accepted.
    EXPECT_EQ(error_of(run(req::OpenCan{"/sim.so", CanOpenOptions{500000, std::nullopt, std::nullopt, true}})),
              "ERR_J2534_LISTEN_ONLY_UNSUPPORTED: loopback control does not silence the CAN controller");
    EXPECT_EQ(run(req::OpenCan{"/sim.so", CanOpenOptions{500000, 2000000u, std::nullopt, false}}),
              ok_response(data::None{}));
    // The data bit rate changes the protocol to 0x8011; without one, the later open gets protocol
    // 5. The baud value stays the nominal 500000, and the data rate travels in the options.
    EXPECT_EQ(fake.last_protocol, 0x8011u);
    EXPECT_EQ(fake.last_baud, 500000u);
    EXPECT_EQ(fake.last_flags, 0x900u);
    ASSERT_TRUE(fake.last_options.has_value());
    EXPECT_EQ(fake.last_options->data_bitrate, 2000000u);
    // Shutdown frees the slot just as Close does, or the next open would answer "Already
    // connected".
    EXPECT_EQ(run(req::Shutdown{}), ok_response(data::None{}));

    EXPECT_EQ(run(req::OpenCan{"/sim.so", CanOpenOptions{250000, std::nullopt, std::nullopt, false}}),
              ok_response(data::None{}));
    EXPECT_EQ(fake.last_protocol, 5u);
    EXPECT_EQ(fake.last_baud, 250000u);
    EXPECT_EQ(run(req::Close{}), ok_response(data::None{}));

    // The gs_usb path accepts listen-only but still checks the bit rates.
    EXPECT_EQ(run(req::OpenNativeCan{"gs_usb:1:2:*", CanOpenOptions{500000, std::nullopt, std::nullopt, true}}),
              ok_response(data::None{}));
    // Both drivers share one fake, so the thread name is what tells that the gs_usb path was
    // taken.
    EXPECT_TRUE(has_thread("bridge-gs-usb"));
    EXPECT_EQ(run(req::Close{}), ok_response(data::None{}));
    EXPECT_EQ(error_of(run(req::OpenNativeCan{"gs_usb:1:2:*", CanOpenOptions{0, std::nullopt, std::nullopt, true}})),
              "ERR_J2534_BITRATE: nominal bitrate must be positive and data bitrate must be at least nominal bitrate");
}

TEST_F(Dispatch, FailedStartAndDeadWorkerEmptyTheSlot) {
    EXPECT_EQ(error_of(run(req::Open{"fail", 5, 500000, 0})), "ERR_J2534_DLL_LOAD: nope");
    // A failed start must not leave a handle behind.
    EXPECT_EQ(error_of(run(req::ReadVersion{})), "Not connected");
    // A worker that ended on its own: first "command channel is closed", then "Not connected".
    EXPECT_EQ(run(req::Open{"dies", 5, 500000, 0}), ok_response(data::Connected{}));
    // The request below must find the channel already closed, so the test waits for the thread to
    // disappear. The long limit only bounds a worker that hangs; normally the loop ends within
    // moments.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (has_thread("passrelay-io") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(has_thread("passrelay-io")) << "the worker did not end";
    // This request discovers the dead worker and empties the slot, which is why the same request
    // then gets a different answer.
    EXPECT_EQ(error_of(run(req::ReadVersion{})), "Bridge worker command channel is closed");
    EXPECT_EQ(error_of(run(req::ReadVersion{})), "Not connected");
    // And a new open can succeed.
    EXPECT_EQ(run(req::Open{"/sim.so", 5, 500000, 0}), ok_response(data::Connected{}));
}

TEST_F(Dispatch, GuardTurnsFaultsIntoPanicAnswers) {
    // Replaced after state was built from drivers, so the test relies on state using this same
    // object and not an earlier copy.
    drivers.enumerate_gs_usb = []() -> std::expected<std::vector<NativeCanDeviceInfo>, std::string> {
        throw std::runtime_error("boom");
    };
    // An int carries no message, so this takes the path that answers "Unknown panic".
    drivers.scan_registry = []() -> std::vector<DeviceInfo> { throw 42; };
    testing::internal::CaptureStderr();
    auto a = run(req::EnumerateNativeCanDevices{});
    auto b = run(req::EnumerateDevices{});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a, error_response("J2534 DLL caused panic: boom", -999));
    EXPECT_EQ(b, error_response("J2534 DLL caused panic: Unknown panic", -999));
    EXPECT_NE(err.find("[bridge] PANIC while handling request: boom\n"), std::string::npos);
    EXPECT_NE(err.find("[bridge] PANIC while handling request: Unknown panic\n"), std::string::npos);
    EXPECT_EQ(error_of(run(req::SendMessage{})), "Not connected");  // still serving
}

TEST_F(Dispatch, LoopEndStopsARunningWorker) {
    EXPECT_EQ(run(req::Open{"/sim.so", 5, 500000, 0}), ok_response(data::Connected{}));
    // The fixture's destructor calls this a second time, so it must also accept an empty slot.
    stop_worker_at_loop_end(state);
    EXPECT_TRUE(fake.torn_down);
    EXPECT_FALSE(state.slot.handle.has_value());
}

}  // namespace
}  // namespace passrelay
