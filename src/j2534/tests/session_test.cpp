// The connection against the real bridge and the simulated PassThru library:
// start-up reports, streaming and batching, sending, conversion failures, a
// dying or hanging bridge, disconnect; and the commands' refusals.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "harness.hpp"
#include "j2534/commands.hpp"
#include "j2534/session.hpp"

namespace qv::j2534 {
namespace {

using namespace testing_harness;
using nlohmann::json;

// The step and status pairs of a start-up that goes well, in the order reported. Tests compare the
// whole list, so an extra, missing or reordered report fails them. Loading and opening are
// announced before they are tried, while the channel and the filter report only their result.
const std::vector<std::string> kStartup = {"load_dll/in_progress", "load_dll/success",        "open_device/in_progress",
                                           "open_device/success",  "connect_channel/success", "set_filter/success",
                                           "complete/success"};

// One connection together with what it reports. The recorder and the log are declared before the
// state, so they are destroyed after it, and the destructor waits for the connection's task before
// any of them goes.
struct Connection {
    Recorder rec;
    LogLines log;
    core::J2534State state;
    // Copied into the environment by connect(), so a test that wants another bound must set it
    // before connecting.
    std::chrono::milliseconds answer_bound = kBridgeAnswerBound;

    // The returned error covers only what is refused before the work starts. A failure after that
    // comes as a "j2534-progress" event in rec. It may be called again on the same object, and rec
    // then still holds the events of the earlier connection.
    std::expected<void, std::string> connect(const J2534Config& c, std::vector<J2534DeviceInfo> devices,
                                             std::optional<std::string> bridge32 = std::nullopt) {
        auto env = make_env(rec, log, std::move(devices), bridge32);
        env.answer_bound = answer_bound;
        return begin_j2534_session(c, state, std::move(env));
    }
    // Also returns true on an error report, so a start-up that fails is seen at once and not by
    // running into the wait's limit. Callers therefore still have to check the steps to know that
    // it went well.
    bool wait_complete() {
        return rec.wait([](const std::vector<Event>& ev) {
            for (auto& e : ev)
                if (e.name == "j2534-progress" && (e.payload["step"] == "complete" || e.payload["status"] == "error"))
                    return true;
            return false;
        });
    }
    // Runs on an early return from a failed ASSERT as well. Stopping has to come before the wait,
    // because a healthy connection does not become idle by itself, and the task must not outlive
    // the recorder it writes to.
    ~Connection() {
        core::stop_j2534_session(state);
        wait_j2534_idle(state, std::chrono::seconds(120));
    }
};

TEST(Connect, CanStartupStreamsAndEndsOnDisconnect) {
    // Two and four data bytes, one short and one long identifier; the byte count at the end of the
    // test is built from these.
    SimScenario sim("rx 123#0102 at=0\nrx 18DAF110#AABBCCDD at=0\n");
    Connection c;
    ASSERT_TRUE(c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)}));
    ASSERT_TRUE(c.wait_complete());
    EXPECT_EQ(c.rec.steps(), kStartup);
    auto progress = c.rec.named("j2534-progress");
    EXPECT_EQ(progress[0].payload["message"], "Starting 64-bit bridge for " + std::string(SIM_PASSTHRU_04));
    EXPECT_EQ(progress[1].payload["message"], "64-bit bridge started");
    EXPECT_EQ(progress[2].payload["message"], "Sim");
    EXPECT_TRUE(progress[3].payload["message"].is_null());
    EXPECT_EQ(progress[4].payload["message"], "500000 bps");

    // The two frames may come in one batch or in two, so their number is summed over the batches.
    // Below, only the first frame of the first batch is looked at, which is the same either way.
    ASSERT_TRUE(c.rec.wait([](auto& ev) { return Recorder::frames_in(ev) >= 2; }));
    auto status = c.rec.named("connection-status");
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status[0].payload, json::parse(R"({"active":true,"connected":true,"host":"Sim","port":41248,)"
                                             R"("frames_received":0,"bytes_received":0,"connection_type":"j2534"})"));
    auto batch = c.rec.named("can-frame-batch")[0].payload;
    EXPECT_EQ(batch[0]["id"], 0x123);
    EXPECT_EQ(batch[0]["data"], json::parse("[1,2]"));
    EXPECT_FALSE(batch[0]["is_kline"].get<bool>());
    EXPECT_FALSE(c.state.can_fd_active->load());
    EXPECT_EQ(c.log.matching("[J2534_DEBUG] quorvane j2534 connect").at(0),
              "[J2534_DEBUG] quorvane j2534 connect dll_path=" + std::string(SIM_PASSTHRU_04) +
                  " dll_bitness=64 requested_protocol=Can protocol_id=5 connect_flags=0x900 baud_rate=500000 "
                  "access_mode=Normal");
    // A frame sent by the user goes out on the next pass, and the send answers once it has.
    auto sent = send_j2534_frame(c.state, OutgoingCanFrame{{0xDE, 0xAD}, 0x7E0, false, false, std::nullopt});
    ASSERT_TRUE(sent) << sent.error();
    // The message data begins with the identifier as four bytes, high byte first: 0x7E0 becomes 00
    // 00 07 E0, and the payload DE AD follows. No waiting is needed here because the send returns
    // only after the write.
    EXPECT_EQ(sim.calls("PassThruWriteMsgs").at(0)["msgs"][0]["data"], "000007E0DEAD");

    pid_t pid = 0;
    {
        // The connection's task empties this pointer when it ends, so it is read under the mutex,
        // and the PID is copied now because it cannot be had from here after the stop. The braces
        // release the lock before the stop.
        std::lock_guard lock(*c.state.process_mutex);
        ASSERT_TRUE(c.state.process);
        pid = static_cast<pid_t>(c.state.process->pid());
    }
    // The line is compared as soon as the stop returns, so the stop has to write it itself and not
    // leave it to the connection's task.
    testing::internal::CaptureStderr();
    core::stop_j2534_session(c.state);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[j2534] Killing bridge process (PID " + std::to_string(pid) + ") on disconnect\n");
    ASSERT_TRUE(c.rec.wait_final_status());
    // The final status alone is not enough for the checks on the PID: a process that has ended but
    // has not been waited for still answers kill(pid, 0).
    ASSERT_TRUE(wait_j2534_idle(c.state, std::chrono::seconds(120)));
    auto last = c.rec.named("connection-status").back().payload;
    EXPECT_FALSE(last["active"].get<bool>());
    EXPECT_FALSE(last["connected"].get<bool>());
    EXPECT_EQ(last["host"], "");
    EXPECT_EQ(last["port"], 0);
    // Only received frames count; the one sent above is not included.
    EXPECT_EQ(last["frames_received"], 2);
    // The payloads of 2 and 4 bytes, plus 4 for each of the two frames, the size of the identifier
    // in front of the data: 14 in total.
    EXPECT_EQ(last["bytes_received"], 2 + 4 + 4 + 4);
    EXPECT_EQ(::kill(pid, 0), -1);
    // ESRCH says that no such process exists; EPERM would mean that one is still there. errno
    // belongs to the kill just above, so no other call may come between the two.
    EXPECT_EQ(errno, ESRCH);
    // The bridge was asked to end, not killed: the library's disconnect and
    // close were called.
    std::vector<std::string> ending;
    // Other library calls are skipped, so the list shows that both closing calls were made, once
    // each, with the channel disconnected before the device is closed.
    for (const auto& call : sim.calls())
        if (call.value("fn", "") == "PassThruDisconnect" || call.value("fn", "") == "PassThruClose")
            ending.push_back(call["fn"]);
    EXPECT_EQ(ending, (std::vector<std::string>{"PassThruDisconnect", "PassThruClose"}));
    std::size_t finals = 0;
    // The status sent at the start has active set to true and is passed over; what is counted are
    // the reports that the connection is over.
    for (const Event& e : c.rec.named("connection-status"))
        if (!e.payload["active"].get<bool>()) ++finals;
    EXPECT_EQ(finals, 1u) << "exactly one final status";
}

// Each row changes a configuration that connects in other tests, so the refusal can come only from
// the edit. The error comes back from the connect call itself.
TEST(Connect, RefusalsBeforeAnythingStarts) {
    auto sim = sim_device("Sim", SIM_PASSTHRU_04);
    auto usb = sim_device("USB", "gs_usb:1d50:606f:*");
    struct Case {
        const char* name;
        std::function<void(J2534Config&)> edit;
        const char* error;
    };
    // The data rate is optional, and zero is not the same as absent. With FD both are refused,
    // while on classic CAN a zero is refused because a value was given at all. The not-found
    // errors name the device even when it is the path that does not match.
    const std::vector<Case> cases = {
        {"fd without data rate", [](J2534Config& c) { c.can_mode = core::CanBusMode::fd; },
         "ERR_J2534_CONNECT: CAN-FD mode requires data bitrate > 0"},
        {"fd with data rate 0", [](J2534Config& c) { c.can_mode = core::CanBusMode::fd, c.data_baud_rate = 0; },
         "ERR_J2534_CONNECT: CAN-FD mode requires data bitrate > 0"},
        {"classic with data rate 0", [](J2534Config& c) { c.data_baud_rate = 0; },
         "ERR_J2534_CONNECT: Data bitrate is only valid when CAN-FD mode is selected"},
        {"termination", [](J2534Config& c) { c.termination = true; },
         "ERR_J2534_CONNECT: Termination control is not implemented for the Windows J2534 backend"},
        {"path not listed", [](J2534Config& c) { c.dll_path = "/nowhere.so"; }, "ERR_J2534_DEVICE_NOT_FOUND: Sim"},
        {"name not listed", [](J2534Config& c) { c.device_name = "Other"; }, "ERR_J2534_DEVICE_NOT_FOUND: Other"},
        {"gs_usb with K-Line", [](J2534Config& c) { c.device_name = "USB", c.protocol = J2534Protocol::kline; },
         "ERR_J2534_CONNECT: Native gs_usb supports raw CAN only"},
        {"listen-only CAN on a library", [](J2534Config& c) { c.access_mode = J2534AccessMode::listen_only; },
         "ERR_J2534_LISTEN_ONLY_UNSUPPORTED: loopback control does not silence the CAN controller"},
        {"zero bit rate", [](J2534Config& c) { c.baud_rate = 0; },
         "ERR_J2534_BITRATE: nominal bitrate must be positive and data bitrate must be at least nominal bitrate"},
    };
    for (const auto& tc : cases) {
        Connection c;
        auto cfg = can_config("Sim");
        tc.edit(cfg);
        auto r = c.connect(cfg, {sim, usb});
        ASSERT_FALSE(r.has_value()) << tc.name;
        EXPECT_EQ(r.error(), tc.error) << tc.name;
        // A refused connect must leave no trace: the running flag stays down, so a later connect
        // is not held up, and no event is sent, since the caller already has the error.
        EXPECT_FALSE(c.state.running->load()) << tc.name;
        EXPECT_TRUE(c.rec.events().empty()) << tc.name;
    }
}

TEST(Connect, MissingBridgeReportsOnceAndEnds) {
    Connection c;
    auto dev = sim_device("Sim32", SIM_PASSTHRU_04, 32);
    // Connect succeeds although no 32-bit bridge was given. The bridge is looked for only once the
    // task runs, so the failure is seen in the reports and not in the return value.
    ASSERT_TRUE(c.connect(can_config("Sim32"), {dev}));
    ASSERT_TRUE(wait_j2534_idle(c.state, std::chrono::seconds(120)));
    EXPECT_EQ(c.rec.steps(), (std::vector<std::string>{"load_dll/in_progress", "load_dll/error"}));
    EXPECT_EQ(c.rec.named("j2534-progress")[1].payload["message"],
              "ERR_PASSRELAY_NOT_FOUND: Bridge executable not found: passrelay-32");
    // The connection never became active, so there is no status to take back. Waiting for a final
    // status would not work here; the test waits for idle instead.
    EXPECT_TRUE(c.rec.named("connection-status").empty());
    EXPECT_FALSE(c.state.running->load());
}

TEST(Connect, OpenFailureEndsTheBridge) {
    SimScenario sim("fail PassThruOpen 8\n");
    Connection c;
    ASSERT_TRUE(c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)}));
    ASSERT_TRUE(wait_j2534_idle(c.state, std::chrono::seconds(120)));
    auto steps = c.rec.steps();
    ASSERT_EQ(steps.back(), "open_device/error");
    // Only the beginning is compared; what follows the code is left open.
    auto msg = c.rec.named("j2534-progress").back().payload["message"].get<std::string>();
    EXPECT_TRUE(msg.starts_with("ERR_J2534_OPEN_FAILED: error code 8")) << msg;
    EXPECT_FALSE(c.state.running->load());
    // Once the task is idle the bridge must have been given up. The guard is declared after the
    // connection and so is released before its destructor stops the session.
    std::lock_guard lock(*c.state.process_mutex);
    EXPECT_FALSE(c.state.process);
}

TEST(Connect, DisconnectDuringBridgeStartCancels) {
    Connection c;
    ASSERT_TRUE(c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)}));
    // There is deliberately no wait between connect and stop. The bridge still reports that it
    // started, and the cancellation is noticed before the device is opened, so no open_device step
    // follows.
    core::stop_j2534_session(c.state);  // within the bridge's start-up wait
    ASSERT_TRUE(wait_j2534_idle(c.state, std::chrono::seconds(120)));
    auto steps = c.rec.steps();
    EXPECT_EQ(steps, (std::vector<std::string>{"load_dll/in_progress", "load_dll/success", "cancelled/error"}));
    EXPECT_EQ(c.rec.named("j2534-progress").back().payload["message"], "Connection cancelled");
}

TEST(Connect, SecondConnectWaitsAndIsRefusedWhileTheFirstRuns) {
    SimScenario sim("");
    Connection c;
    ASSERT_TRUE(c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)}));
    ASSERT_TRUE(c.wait_complete());
    // The first connection is complete and has not been stopped, so the second attempt is refused.
    auto second = c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)});
    EXPECT_EQ(second.error(), "ERR_J2534_ALREADY_CONNECTED");
    // Once the first has been stopped, a new connect waits for it to end and runs.
    core::stop_j2534_session(c.state);
    ASSERT_TRUE(c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)}));
    // The recorder still holds the first connection's events, so wait_complete() would return at
    // once. Counting to two waits for the second connection.
    ASSERT_TRUE(c.rec.wait([](auto& ev) { return Recorder::count_step(ev, "complete/success") == 2; }));
}

// K-Line goes through the same start-up steps as CAN. What differs is seen in the library calls:
// the protocol number, the flags, and the wake-up that is left out because a listener must not put
// anything on the line.
TEST(Connect, KlineListenOnlyOpensProtocol4WithoutWakeUp) {
    SimScenario sim("");
    Connection c;
    auto cfg = can_config("Sim", 10400);
    cfg.protocol = J2534Protocol::kline;
    cfg.access_mode = J2534AccessMode::listen_only;
    ASSERT_TRUE(c.connect(cfg, {sim_device("Sim", SIM_PASSTHRU_04)}));
    ASSERT_TRUE(c.wait_complete());
    EXPECT_EQ(c.rec.steps(), kStartup);
    auto connects = sim.calls("PassThruConnect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]["proto"], 4);
    EXPECT_EQ(connects[0]["flags"], 0x200);
    for (auto& io : sim.calls("PassThruIoctl")) EXPECT_NE(io["ioctl"], 5) << "no fast init";
    // The connection is running, but listen-only offers no way to send, so the frame is refused at
    // once with the same words as when nothing is connected.
    EXPECT_EQ(queue_can_frame(c.state, OutgoingCanFrame{{1}, 0x10, false, false, std::nullopt}).error(),
              "No active J2534 connection for sending");
}

TEST(Loop, KlineKeepaliveOnAQuietLine) {
    SimScenario sim("");  // the ECU answers the fast initialisation
    Connection c;
    auto cfg = can_config("Sim", 10400);
    cfg.protocol = J2534Protocol::kline;
    cfg.kline_keepalive = true;
    ASSERT_TRUE(c.connect(cfg, {sim_device("Sim", SIM_PASSTHRU_04)}));
    ASSERT_TRUE(c.wait_complete());
    EXPECT_EQ(c.rec.steps(), kStartup);
    // The simulated library's calls are read again each time, so this can be polled while the
    // connection runs. The last byte of the message is the low byte of the sum of the others: C1 +
    // 33 + F1 + 3E = 223 hex, which leaves 23.
    auto keepalives = [&] {
        std::vector<nlohmann::json> out;
        for (auto& w : sim.calls("PassThruWriteMsgs"))
            if (w["msgs"][0]["data"] == "C133F13E23") out.push_back(w);
        return out;
    };
    // Two are needed to show that the message repeats; one could be a single message sent after
    // start-up.
    ASSERT_TRUE(poll_until([&] { return keepalives().size() >= 2; }));
    EXPECT_EQ(keepalives()[0]["msgs"][0]["proto"], 4);
    auto lines = c.log.matching("[J2534_DEBUG] K-Line keepalive sent");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[J2534_DEBUG] K-Line keepalive sent session=KwpFast payload=[C1, 33, F1, 3E, 23]");
}

TEST(Loop, BurstIsBatchedAt4096) {
    std::string script;
    // The two data bytes hold the frame's number, high byte first, so a lost, doubled or swapped
    // frame shows. All 5000 are due at the same moment, which is more than one batch can hold.
    for (int i = 0; i < 5000; ++i) script += "rx 123#" + fmt::format("{:04X}", i) + " at=300\n";
    SimScenario sim(script);
    Connection c;
    ASSERT_TRUE(c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)}));
    ASSERT_TRUE(c.rec.wait([](auto& ev) { return Recorder::frames_in(ev) >= 5000; }));
    std::vector<std::size_t> sizes;
    std::uint32_t next = 0;
    for (auto& b : c.rec.named("can-frame-batch")) {
        sizes.push_back(b.payload.size());
        for (auto& f : b.payload) {
            // The shift binds tighter than the OR, so frame 258, sent as 01 02, is read back as 1
            // * 256 + 2. The count runs on across batches, which checks the order between them
            // too.
            EXPECT_EQ((f["data"][0].get<std::uint32_t>() << 8 | f["data"][1].get<std::uint32_t>()), next);
            ++next;
        }
    }
    EXPECT_EQ(next, 5000u);
    // The list cannot be empty here, as the wait above saw 5000 frames, so the result of
    // max_element may be dereferenced.
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 4096u);
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), 4096u), sizes.end()) << "a full batch leaves at once";
}

TEST(Loop, UnconvertibleMessageEndsTheConnection) {
    SimScenario sim("rx 123#01020304050607080A at=100\n");  // nine bytes on a classic channel
    Connection c;
    ASSERT_TRUE(c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)}));
    // The start-up goes well and the bad message comes later, so the test waits for the final
    // status and not for completion.
    ASSERT_TRUE(c.rec.wait_final_status());
    ASSERT_TRUE(wait_j2534_idle(c.state, std::chrono::seconds(120)));
    auto p = c.rec.named("j2534-progress").back().payload;
    // An error in converting a message is reported under the reading step, like an error of the
    // read itself.
    EXPECT_EQ(p["step"], "read_messages");
    EXPECT_EQ(p["message"],
              "ERR_J2534_CAN_LENGTH: use an exact CAN wire length (Classic 0..8; FD also 12,16,20,24,32,48,64)");
    EXPECT_FALSE(c.state.running->load());
}

TEST(Loop, ProtocolMismatchIsLoggedFiveTimes) {
    std::string script;
    // The channel is opened with protocol 5 and these messages claim 9. There are seven of them,
    // two more than are logged.
    for (int i = 0; i < 7; ++i) script += "rx 123#01 at=100 proto=9\n";
    SimScenario sim(script);
    Connection c;
    ASSERT_TRUE(c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)}));
    // A mismatch is only noted: all seven frames still arrive. Waiting for the last one also makes
    // sure that the log is no longer growing when it is counted.
    ASSERT_TRUE(c.rec.wait([](auto& ev) { return Recorder::frames_in(ev) >= 7; }));
    auto lines = c.log.matching("[J2534_DEBUG] ProtocolID mismatch on ");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[J2534_DEBUG] ProtocolID mismatch on " + std::string(SIM_PASSTHRU_04) +
                            ": opened as CAN, bridge reported 9");
}

TEST(Loop, DyingBridgeEndsTheConnectionWithAReport) {
    // The twentieth read is well past the start-up, so the crash hits a connection that is already
    // streaming.
    SimScenario sim("abort PassThruReadMsgs call=20\n");
    Connection c;
    ASSERT_TRUE(c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)}));
    ASSERT_TRUE(c.rec.wait_final_status());
    // The error has to be reported before the final status. Because of that order the newest
    // progress event is the error once the final status has been seen, even though the task may
    // not be idle yet.
    auto p = c.rec.named("j2534-progress").back().payload;
    EXPECT_EQ(p["step"], "read_messages");
    EXPECT_EQ(p["message"],
              "ERR_PASSRELAY_CRASHED: The pass-thru library crashed during ReadMessages (the bridge ended with "
              "signal 6, SIGABRT).");
    ASSERT_TRUE(wait_j2534_idle(c.state, std::chrono::seconds(120)));
    EXPECT_FALSE(c.state.running->load());
}

// An adapter whose library call does not return: the connection ends by itself
// once the bridge has not answered within the bound, with the frames received
// before it kept, the hung bridge killed and the reason told.
TEST(Loop, HungAdapterEndsTheConnectionWithAReport) {
    // The hang lasts ten minutes, far longer than the bound set below, so only the bound can end
    // the connection in time. It starts at the 500th read, which leaves time for the frame to
    // arrive and for the test to take the PID.
    SimScenario sim("rx 123#0102 at=0\nhang PassThruReadMsgs 600000 call=500\n");
    Connection c;
    // The 1000 ms come back in the expected text as "within 1 s".
    c.answer_bound = std::chrono::milliseconds(1000);
    ASSERT_TRUE(c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)}));
    ASSERT_TRUE(c.wait_complete());
    pid_t pid = 0;
    {
        std::lock_guard lock(*c.state.process_mutex);
        ASSERT_TRUE(c.state.process);
        pid = static_cast<pid_t>(c.state.process->pid());
    }
    ASSERT_TRUE(c.rec.wait_final_status());
    ASSERT_TRUE(wait_j2534_idle(c.state, std::chrono::seconds(120)));
    const std::string hung =
        "ERR_PASSRELAY_NO_ANSWER: The pass-thru adapter stopped answering (no answer to ReadMessages within 1 s).";
    auto p = c.rec.named("j2534-progress").back().payload;
    EXPECT_EQ(p["step"], "read_messages");
    EXPECT_EQ(p["status"], "error");
    EXPECT_EQ(p["message"], hung);
    // The frame received before the hang is neither lost nor counted twice, and the final status
    // below agrees with what was delivered.
    EXPECT_EQ(c.rec.frame_count(), 1u);
    EXPECT_EQ(c.rec.named("connection-status").back().payload["frames_received"], 1);
    EXPECT_FALSE(c.state.running->load());
    EXPECT_EQ(::kill(pid, 0), -1) << "the hung bridge is gone";
    EXPECT_EQ(errno, ESRCH);
    std::lock_guard lock(*c.state.process_mutex);
    EXPECT_FALSE(c.state.process);
}

// What the user learns of a frame they sent: written, or the adapter's refusal
// (the library's status and text, or a write that reported nothing written);
// the connection goes on either way. A write that hangs ends the connection,
// and the send learns that.
TEST(Send, TheOutcomeOfEachFrameReachesTheSender) {
    struct Case {
        const char* name;
        const char* script;
        // When set, the whole text must match, not just its beginning.
        std::optional<std::string> error;  // none: sent
    };
    // In a scenario script \s stands for a space, since the script splits its words at spaces:
    // Bus\soff is reported as "Bus off". The last row is a write that returns no error and yet
    // says that no frame was written.
    const std::vector<Case> cases = {
        {"written", "", std::nullopt},
        {"refused", "fail PassThruWriteMsgs 7\nlasterror Bus\\soff\n",
         "ERR_J2534_WRITE_FAILED: error code 7 (ERR_FAILED) - Bus off; accepted=0/1"},
        {"nothing written", "write_count 0\n", "ERR_J2534_WRITE_FAILED: the library reported 0 of 1 frames written"},
    };
    for (const auto& tc : cases) {
        SimScenario sim(tc.script);
        Connection c;
        ASSERT_TRUE(c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)})) << tc.name;
        ASSERT_TRUE(c.wait_complete()) << tc.name;
        // wait_complete() also returns on an error, so this makes sure that the send below meets a
        // working connection.
        ASSERT_EQ(c.rec.steps().back(), "complete/success") << tc.name;
        auto r = send_j2534_frame(c.state, OutgoingCanFrame{{1, 2}, 0x7E0, false, false, std::nullopt});
        if (tc.error) {
            ASSERT_FALSE(r.has_value()) << tc.name;
            EXPECT_EQ(r.error(), *tc.error) << tc.name;
        } else {
            EXPECT_TRUE(r.has_value()) << tc.name << ": " << r.error();
        }
        // One write for one send: a refused frame is not tried again.
        EXPECT_EQ(sim.calls("PassThruWriteMsgs").size(), 1u) << tc.name;
        EXPECT_TRUE(c.state.running->load()) << tc.name << ": a refused frame does not end the connection";
    }
}

TEST(Send, HungWriteEndsTheConnectionAndFailsTheFrame) {
    SimScenario sim("hang PassThruWriteMsgs 600000\n");
    Connection c;
    c.answer_bound = std::chrono::milliseconds(1000);
    ASSERT_TRUE(c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)}));
    ASSERT_TRUE(c.wait_complete());
    // This blocks until the bound has passed, as the outcome is known only when the bridge answers
    // or is given up.
    auto r = send_j2534_frame(c.state, OutgoingCanFrame{{1}, 0x7E0, false, false, std::nullopt});
    const std::string hung =
        "ERR_PASSRELAY_NO_ANSWER: The pass-thru adapter stopped answering (no answer to SendCanFrames within 1 s).";
    EXPECT_EQ(r.error(), hung);
    ASSERT_TRUE(c.rec.wait_final_status());
    // The sender and the progress report get the same words, so the user sees one reason for the
    // frame and for the connection.
    EXPECT_EQ(c.rec.named("j2534-progress").back().payload["message"], hung);
}

// Frames still queued when a connection ends are told so instead of waiting.
TEST(Send, ClosingTheQueueFailsWhatIsStillQueued) {
    // Each push hands back a future, and the promise for it travels with the queued frame. Whoever
    // drains the queue takes over the duty to set the outcome; closing the queue answers only the
    // frames still inside.
    FrameQueue q;
    auto a = q.push(OutgoingCanFrame{{1}, 0x10, false, false, std::nullopt});
    auto b = q.push(OutgoingCanFrame{{2}, 0x11, false, false, std::nullopt});
    ASSERT_TRUE(a && b);
    auto drained = q.drain();
    ASSERT_EQ(drained.size(), 2u);
    // The first frame is answered as sent. The second stays in the drained list without an outcome
    // until the list is cleared.
    drained[0].outcome.set_value({});
    auto c = q.push(OutgoingCanFrame{{3}, 0x12, false, false, std::nullopt});
    ASSERT_TRUE(c);
    q.close();
    EXPECT_TRUE(a->get().has_value());
    // The third frame was pushed after the drain and was still in the queue, so closing answers
    // it.
    EXPECT_EQ(c->get().error(), kSendCancelledText);
    // After closing, a push is refused by its own return value and there is no future to wait on.
    EXPECT_EQ(q.push(OutgoingCanFrame{{4}, 0x13, false, false, std::nullopt}).error(),
              "Send channel closed: sending on a closed channel");
    // Destroying a promise that was never set breaks its future, so the waiting side gets an
    // exception and does not hang.
    drained.clear();  // a frame the task dropped without an outcome
    EXPECT_THROW(b->get(), std::future_error);
}

// A device that goes away: the frames it delivered reach the page, then the
// connection ends showing the library's own text, with the failure logged
// once and the reads asked again only now and then. The last two frames come
// just before the device goes, closer together than batches are sent: the
// last one is still collected when the failing read answers, and it is sent
// before the failure is shown.
TEST(Loop, DeviceThatGoesAwayEndsTheConnectionWithTheLibrarysText) {
    SimScenario sim(
        "rx 100#01 at=0\nrx 101#02 at=280\nrx 102#03 at=299\nunplug at=300\nlasterror Device\\sunplugged\n");
    Connection c;
    ASSERT_TRUE(c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)}));
    ASSERT_TRUE(c.rec.wait_final_status());
    // This limit is much shorter than the 120 seconds used elsewhere: a lost device must not keep
    // the task busy for long.
    ASSERT_TRUE(wait_j2534_idle(c.state, std::chrono::seconds(10)));
    const std::string gone = "ERR_J2534_READ_FAILED: error code 8 (ERR_DEVICE_NOT_CONNECTED) - Device unplugged";
    auto p = c.rec.named("j2534-progress").back().payload;
    EXPECT_EQ(p["step"], "read_messages");
    EXPECT_EQ(p["status"], "error");
    EXPECT_EQ(p["message"], gone);
    EXPECT_EQ(c.rec.frame_count(), 3u);
    EXPECT_EQ(c.rec.named("connection-status").back().payload["frames_received"], 3);
    std::vector<Event> before_failure;
    // Copies the events up to the first error, so a frame delivered after the failure was shown
    // would be missing from the count below.
    for (auto& e : c.rec.events()) {
        if (e.name == "j2534-progress" && e.payload["status"] == "error") break;
        before_failure.push_back(e);
    }
    EXPECT_EQ(Recorder::frames_in(before_failure), 3u) << "every frame reaches the page before the failure";
    EXPECT_FALSE(c.state.running->load());
    auto lines = c.log.matching("[j2534] Read failed: ");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[j2534] Read failed: " + gone);
    // The first line stands alone; later lines for the same failure must carry a repeat count.
    // There may be none of them, in which case the loop does nothing.
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].starts_with("[j2534] Read failed: " + gone + " (repeated ")) << lines[i];
    // Not a read every few milliseconds: the failed reads are a handful.
    std::size_t failed = 0;
    // Reads that worked are in the list as well; only those that returned 8, the code in the
    // expected text, are counted.
    for (const auto& r : sim.calls("PassThruReadMsgs"))
        if (r["ret"] == 8) ++failed;
    EXPECT_GE(failed, 1u);
    EXPECT_LT(failed, 100u);
    // The bridge closed the device when it was stopped.
    EXPECT_FALSE(sim.calls("PassThruClose").empty());
}

TEST(Loop, HungBridgeIsEndedByDisconnect) {
    SimScenario sim("hang PassThruReadMsgs 600000 call=20\n");
    Connection c;
    c.answer_bound = std::chrono::minutes(10);  // the disconnect comes first
    ASSERT_TRUE(c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)}));
    // The simulated library notes the fault when it takes effect, so from here on the bridge is
    // known to be stuck inside the read and the stop cannot come too early.
    ASSERT_TRUE(poll_until([&] { return !sim.calls("fault").empty(); }));
    core::stop_j2534_session(c.state);
    ASSERT_TRUE(c.rec.wait_final_status());
    // Both the hang and the answer bound last ten minutes, so becoming idle within two shows that
    // it was the disconnect that ended the bridge.
    EXPECT_TRUE(wait_j2534_idle(c.state, std::chrono::seconds(120)));
    EXPECT_EQ(c.rec.steps().back(), "complete/success") << "a disconnect is no failure";
}

TEST(Loop, FdFramesAndTheBitRateSwitchDefault) {
    // The 24 hex digits make 12 bytes, a length that exists only on FD.
    SimScenario sim("rx 123##3" + std::string(24, 'A') + " at=100\n");  // FD, BRS and ESI, 12 bytes
    Connection c;
    auto cfg = can_config("Sim");
    cfg.can_mode = core::CanBusMode::fd;
    cfg.data_baud_rate = 2000000;
    ASSERT_TRUE(c.connect(cfg, {sim_device("Sim", SIM_PASSTHRU_05)}));
    ASSERT_TRUE(c.wait_complete());
    EXPECT_EQ(c.rec.steps(), kStartup);
    EXPECT_TRUE(c.state.can_fd_active->load());
    ASSERT_TRUE(c.rec.wait([](auto& ev) { return Recorder::frames_in(ev) >= 1; }));
    auto f = c.rec.named("can-frame-batch")[0].payload[0];
    EXPECT_TRUE(f["is_fd"].get<bool>());
    EXPECT_TRUE(f["bitrate_switch"].get<bool>());
    EXPECT_TRUE(f["error_state_indicator"].get<bool>());
    // This is the number of data bytes and not the 4-bit length code of the wire, which would be 9
    // for 12 bytes.
    EXPECT_EQ(f["dlc"], 12);

    // The last field, the bit-rate switch, is left unset, and the check on the written message
    // below expects it to be on for an FD frame. Queueing does not wait for the write, hence the
    // polling.
    ASSERT_TRUE(
        queue_can_frame(c.state, OutgoingCanFrame{std::vector<std::uint8_t>(12, 1), 0x123, false, true, std::nullopt}));
    ASSERT_TRUE(
        poll_until([&] { return !sim.calls("PassThruQueueMsgs").empty() || !sim.calls("PassThruWriteMsgs").empty(); }));
    auto writes = sim.calls("PassThruQueueMsgs");
    // The bridge may write through either function, depending on what it uses with this library,
    // so both are accepted.
    if (writes.empty()) writes = sim.calls("PassThruWriteMsgs");
    ASSERT_FALSE(writes.empty());
    // Comparing with the full mask demands both bits; a test for non-zero would pass with just one
    // of them.
    EXPECT_EQ(writes[0]["msgs"][0]["tx"].get<std::uint32_t>() & 0x180000u, 0x180000u) << "FD with bit-rate switch";
}

#ifdef PASSRELAY_32
TEST(Connect, ThirtyTwoBitLibraryThroughThe32BitBridge) {
    // Declared before the connection, so the directory handed to bridge_for is still there until
    // the connection has ended.
    TempDir dir;
    auto bridge = bridge_for(32, dir);
    if (!bridge) GTEST_SKIP() << "this machine runs no 32-bit program (no qemu-i386)";
    SimScenario sim("rx 321#0A at=0\n");
    Connection c;
    ASSERT_TRUE(c.connect(can_config("Sim32"), {sim_device("Sim32", SIM_PASSTHRU_04_32, 32)}, bridge));
    ASSERT_TRUE(c.wait_complete());
    // A failed start-up also ends the wait above, so the last report is printed to tell why the
    // steps differ.
    EXPECT_EQ(c.rec.steps(), kStartup) << (c.rec.named("j2534-progress").back().payload.dump());
    ASSERT_TRUE(c.rec.wait([](auto& ev) { return Recorder::frames_in(ev) >= 1; }));
    EXPECT_EQ(c.rec.named("can-frame-batch")[0].payload[0]["id"], 0x321);
}
#endif

#ifdef SIM_LIBUSB_DIR
// ---- gs_usb adapters (simulated libusb) ----

// The adapter script for this process's inventory and for the bridges started
// while it lives (they load the simulated libusb through LD_LIBRARY_PATH).
class UsbScenario {
public:
    // Has to exist before the connect or the device listing it is meant for, because a child
    // process gets its environment when it is started. The variables are shared by the whole
    // process, so two of these must not overlap.
    explicit UsbScenario(const std::string& script) {
        // The stream is a temporary and is closed at the end of this statement, so the script is
        // complete on disk before its path is made known.
        std::ofstream(dir_.file("usb")) << script;
        ::setenv("SIM_LIBUSB_SCRIPT", dir_.file("usb").c_str(), 1);
        const char* old = std::getenv("LD_LIBRARY_PATH");
        // The text is copied because the pointer from getenv may no longer be valid after the
        // setenv that follows.
        if (old) old_ = old;
        ::setenv("LD_LIBRARY_PATH", SIM_LIBUSB_DIR, 1);
    }
    ~UsbScenario() {
        ::unsetenv("SIM_LIBUSB_SCRIPT");
        // A variable that was not set before is removed again and not left empty, since the two
        // are different to the dynamic loader.
        if (old_)
            ::setenv("LD_LIBRARY_PATH", old_->c_str(), 1);
        else
            ::unsetenv("LD_LIBRARY_PATH");
    }

private:
    TempDir dir_;
    std::optional<std::string> old_;
};

TEST(GsUsb, ConnectStreamsThroughTheBridge) {
    UsbScenario usb("device 1D50:606F\nserial 003A00\nproduct USB CAN\nrx 123#0102\nrx 18DAF110#AA ext\n");
    // The serial number is part of the path, which selects this one adapter; the simulated device
    // above carries the same serial.
    auto dev =
        native_device_to_j2534_device({"gs_usb:1d50:606f:003A00", "USB CAN", "003A00", "gs_usb", false, false, false});
    Connection c;
    auto cfg = can_config(dev.name);
    cfg.access_mode = J2534AccessMode::normal;
    ASSERT_TRUE(c.connect(cfg, {dev}));
    ASSERT_TRUE(c.wait_complete());
    EXPECT_EQ(c.rec.steps(), kStartup) << c.rec.named("j2534-progress").back().payload.dump();
    ASSERT_TRUE(c.rec.wait([](auto& ev) { return Recorder::frames_in(ev) >= 2; }));
    auto batch = c.rec.named("can-frame-batch");
    std::vector<std::uint32_t> ids;
    for (auto& b : batch)
        for (auto& f : b.payload) ids.push_back(f["id"].get<std::uint32_t>());
    // The identifiers are gathered over all batches, so the check does not depend on how the
    // frames were split, only on their order.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x123, 0x18DAF110}));
    EXPECT_TRUE(c.log.matching("Warning: failed to disable loopback").empty());
    // Checks only that a normal connection takes the frame; what becomes of it is not awaited.
    ASSERT_TRUE(queue_can_frame(c.state, OutgoingCanFrame{{1, 2, 3}, 0x7DF, false, false, std::nullopt}));
}

TEST(GsUsb, UnpluggedAdapterEndsTheConnectionWithTheUsbText) {
    UsbScenario usb("device 1D50:606F\nserial 003A00\nproduct USB CAN\nrx 123#0102\nrx 124#03\nunplug\n");
    auto dev =
        native_device_to_j2534_device({"gs_usb:1d50:606f:003A00", "USB CAN", "003A00", "gs_usb", false, false, false});
    Connection c;
    auto cfg = can_config(dev.name);
    cfg.access_mode = J2534AccessMode::normal;
    ASSERT_TRUE(c.connect(cfg, {dev}));
    ASSERT_TRUE(c.rec.wait_final_status());
    ASSERT_TRUE(wait_j2534_idle(c.state, std::chrono::seconds(10)));
    auto p = c.rec.named("j2534-progress").back().payload;
    EXPECT_EQ(p["step"], "read_messages");
    // For an adapter on USB the message is the text of the USB layer as it is, without a J2534
    // error code in front.
    EXPECT_EQ(p["message"], "No such device (it may have been disconnected)");
    EXPECT_EQ(c.rec.frame_count(), 2u);  // both frames before the unplug
}

TEST(GsUsb, ListenOnlyIsAcceptedForAnAdapterAndKlineIsNot) {
    auto dev = native_device_to_j2534_device({"gs_usb:1d50:606f:*", "USB CAN", "", "gs_usb", false, true, false});
    Connection c;
    auto cfg = can_config(dev.name);
    cfg.protocol = J2534Protocol::kline;
    // Refused before any simulated adapter exists: the protocol alone decides, without the adapter
    // being opened.
    EXPECT_EQ(c.connect(cfg, {dev}).error(), "ERR_J2534_CONNECT: Native gs_usb supports raw CAN only");
    UsbScenario usb("device 1D50:606F\nfeatures 0x5B3\n");
    cfg.protocol = J2534Protocol::can;
    cfg.access_mode = J2534AccessMode::listen_only;
    // The refusal above left the state as it was, so the same connection object can be used again.
    ASSERT_TRUE(c.connect(cfg, {dev}));
    ASSERT_TRUE(c.wait_complete());
    EXPECT_EQ(c.rec.steps(), kStartup) << c.rec.named("j2534-progress").back().payload.dump();
    // Here too, listen-only means that nothing can be queued, although the connection is up.
    EXPECT_EQ(queue_can_frame(c.state, OutgoingCanFrame{{1}, 0x10, false, false, std::nullopt}).error(),
              "No active J2534 connection for sending");
}

TEST(GsUsb, DeviceListIncludesTheInventory) {
    // Both library directories are pointed at an empty one, so pass-thru libraries installed on
    // the machine cannot get into the list and its size is known.
    TempDir empty;
    ::setenv("QUORVANE_PASSTHRU_SYSTEM_DIR", empty.path().c_str(), 1);
    ::setenv("QUORVANE_PASSTHRU_USER_DIR", empty.path().c_str(), 1);
    UsbScenario usb("device 1D50:606F\nserial 0042\nproduct USB CAN\ndevice 1D50:606E\n");
    auto list = enumerate_j2534_devices();
    ::unsetenv("QUORVANE_PASSTHRU_SYSTEM_DIR");
    ::unsetenv("QUORVANE_PASSTHRU_USER_DIR");
    // Two USB devices are attached, but only the 606F one is listed.
    ASSERT_EQ(list.size(), 1u);
    // The serial number is added to the product name, which keeps two adapters of the same kind
    // apart.
    EXPECT_EQ(list[0].name, "USB CAN (0042)");
    EXPECT_EQ(list[0].dll_path, "gs_usb:1d50:606f:0042");
    EXPECT_EQ(list[0].api_version, "native gs_usb");
}
#endif

// ---- pure conversions ----

TEST(MessageToFrame, Table) {
    // The three flags are what the frame should carry. They are false unless a row says otherwise,
    // and they are not looked at in rows that expect an error.
    struct Case {
        const char* name;
        passrelay::CanMessage m;
        bool kline;
        std::optional<std::string> error;
        bool fd = false, brs = false, esi = false;
    };
    // The payload content plays no part in these rows, so every byte is the same and only the
    // length varies.
    auto msg = [](std::uint32_t id, std::size_t len, std::uint32_t rx, std::uint32_t proto, bool ext = false) {
        passrelay::CanMessage m;
        m.arb_id = id;
        m.data.assign(len, 0x55);
        m.rx_status = rx;
        m.protocol_id = proto;
        m.extended = ext;
        return m;
    };
    // The first two rows have the same receive status: it yields the FD flags on protocol 0x8011
    // and none on protocol 5. A standard identifier has 11 bits and ends at 0x7FF, so 0x800 is the
    // first one refused. K-Line lengths stop at 255, the most that one byte can hold.
    const std::vector<Case> cases = {
        {"fd flags on 0x8011", msg(0x123, 12, 0x380000, 0x8011), false, std::nullopt, true, true, true},
        {"same status on protocol 5", msg(0x123, 8, 0x380000, 5), false, std::nullopt},
        {"nine classic bytes", msg(0x123, 9, 0, 5), false,
         "ERR_J2534_CAN_LENGTH: use an exact CAN wire length (Classic 0..8; FD also 12,16,20,24,32,48,64)"},
        {"standard id 0x800", msg(0x800, 1, 0, 5), false, "ERR_J2534_CAN_ID: arbitration ID exceeds selected width"},
        {"K-Line 255 bytes", msg(0, 255, 0, 3), true, std::nullopt},
        {"K-Line 256 bytes", msg(0, 256, 0, 3), true, "K-Line frame exceeds length field"},
    };
    for (const auto& c : cases) {
        // The time is passed in by the caller; the check below makes sure that it reaches the
        // frame unchanged.
        auto f = message_to_can_frame(c.m, 42, c.kline);
        if (c.error) {
            ASSERT_FALSE(f.has_value()) << c.name;
            EXPECT_EQ(f.error(), *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error();
        EXPECT_EQ(f->is_fd, c.fd) << c.name;
        EXPECT_EQ(f->bitrate_switch, c.brs) << c.name;
        EXPECT_EQ(f->error_state_indicator, c.esi) << c.name;
        EXPECT_EQ(f->is_kline, c.kline) << c.name;
        EXPECT_EQ(f->data.size(), c.m.data.size()) << c.name;
        EXPECT_EQ(f->timestamp_us, 42u) << c.name;
    }
}

TEST(TimestampUnwrap, ThirtyTwoBitCounterKeepsGrowing) {
    TimestampUnwrapper u(true);
    EXPECT_EQ(u(0xFFFFFF00u), 0xFFFFFF00u);
    // The counter fell from near its top to near zero, which counts as a wrap, so 2^32 is added:
    // 0x10 becomes 0x100000010.
    EXPECT_EQ(u(0x00000010u), 0x100000010u) << "wrapped";
    // Going from 0x10 back to 0x08 is only a message slightly out of order. Counting it as a wrap
    // would put later times more than an hour ahead if the ticks are microseconds.
    EXPECT_EQ(u(0x00000008u), 0x100000008u) << "a small step back is no wrap";
    // A large step forward stays within the current round. The fall to 1 on the next line is then
    // the second wrap, and 2 * 2^32 is added.
    EXPECT_EQ(u(0xFFFFFFF0u), 0x1FFFFFFF0u);
    EXPECT_EQ(u(0x00000001u), 0x200000001u);
    // With false the values pass through as they are, even when they go back from 5 to 1.
    TimestampUnwrapper native(false);
    EXPECT_EQ(native(5), 5u);
    EXPECT_EQ(native(1), 1u);
}

// ---- commands ----

class NoMainThread final : public core::MainThread {
public:
    void post(std::function<void()> fn) override { fn(); }
    void run_sync(std::function<void()> fn) override { fn(); }
    bool is_main_thread() const override { return true; }
};

TEST(Commands, ConnectRefusalsAndDisconnect) {
    core::CommandTable table;
    add_commands(table);
    core::AppState state;
    Recorder rec;
    NoMainThread main;
    core::CommandContext ctx{state, rec, main};
    // The arguments are handed on by address, so the JSON value has to live until the command has
    // returned; a temporary in the calling statement does.
    auto call = [&](const char* name, const json& args) { return table.find(name)->fn(ctx, core::Args(name, &args)); };
    // A refused connect still switches the connection type.
    auto refused = call("j2534_connect",
                        json::parse(R"({"config":{"deviceName":"X","baudRate":0,"channel":0,"termination":true}})"));
    EXPECT_EQ(refused.error(),
              "ERR_J2534_CONNECT: Termination control is not implemented for the Windows J2534 backend");
    EXPECT_EQ(state.connection_type->get(), core::ConnectionType::j2534);
    EXPECT_EQ(call("j2534_connect", json::parse(R"({"config":{"deviceName":"X","baudRate":1}})")).error(),
              "invalid args `config` for command `j2534_connect`: missing field `channel`");
    // A field given twice, as the IPC reads the argument text.
    std::vector<std::string> repeated;
    // A parsed object keeps a single value per name, so the repetition could not be seen in it
    // afterwards. The parser therefore notes repeats in a list of their own, which goes to the
    // command beside the value.
    const json twice = core::parse_json_noting_repeats(
        R"({"config":{"deviceName":"X","baudRate":1,"channel":0,"baudRate":500000}})", repeated);
    EXPECT_EQ(table.find("j2534_connect")->fn(ctx, core::Args("j2534_connect", &twice, &repeated)).error(),
              "invalid args `config` for command `j2534_connect`: duplicate field `baudRate`");
    // Disconnecting with nothing connected is not an error, and the result is the JSON text null.
    EXPECT_EQ(call("j2534_disconnect", json::object()).value(), "null");
}

// A bridge that goes away while it writes a frame: the sender learns how, and
// the connection ends by the same words (not by those of the read after it).
// A disconnect during a write that does not return answers the sender too.
TEST(Send, WriteCutShortByTheBridgesEndAnswersTheSender) {
    {
        SimScenario sim("rx 123#0102 at=0\nabort PassThruWriteMsgs\n");
        Connection c;
        ASSERT_TRUE(c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)}));
        ASSERT_TRUE(c.wait_complete());
        // The frame has to arrive before the write brings the bridge down, or the count of one at
        // the end would depend on timing.
        ASSERT_TRUE(c.rec.wait([](auto& ev) { return Recorder::frames_in(ev) >= 1; }));
        auto r = send_j2534_frame(c.state, OutgoingCanFrame{{1}, 0x7E0, false, false, std::nullopt});
        const std::string crashed =
            "ERR_PASSRELAY_CRASHED: The pass-thru library crashed during SendCanFrames (the bridge ended with "
            "signal 6, SIGABRT).";
        EXPECT_EQ(r.error(), crashed);
        ASSERT_TRUE(c.rec.wait_final_status());
        auto p = c.rec.named("j2534-progress").back().payload;
        // The step is still the reading one, although the message names the write that failed.
        EXPECT_EQ(p["step"], "read_messages");
        EXPECT_EQ(p["message"], crashed);
        EXPECT_EQ(c.rec.frame_count(), 1u);
    }
    {
        SimScenario sim("hang PassThruWriteMsgs 600000\n");
        // A future from std::async waits in its destructor. Declared first, it is destroyed last,
        // after the connection's destructor has stopped the session and so released the blocked
        // send; the other way round the test would hang.
        std::future<SendOutcome> sending;  // ended after the connection, should an assertion fail
        Connection c;
        c.answer_bound = std::chrono::minutes(10);  // the disconnect comes first
        ASSERT_TRUE(c.connect(can_config("Sim"), {sim_device("Sim", SIM_PASSTHRU_04)}));
        ASSERT_TRUE(c.wait_complete());
        // The send blocks until it has an outcome, so it needs a thread of its own while this one
        // disconnects.
        sending = std::async(std::launch::async, [&] {
            return send_j2534_frame(c.state, OutgoingCanFrame{{1}, 0x7E0, false, false, std::nullopt});
        });
        // Once the fault is noted the frame has reached the library, so the stop meets a write in
        // progress and not a frame that is still queued.
        ASSERT_TRUE(poll_until([&] { return !sim.calls("fault").empty(); }));
        core::stop_j2534_session(c.state);
        ASSERT_EQ(sending.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        auto r = sending.get();
        ASSERT_FALSE(r.has_value());
        // The signal number is left open, as the test does not fix which signal ends the bridge.
        EXPECT_TRUE(r.error().starts_with("ERR_PASSRELAY_ENDED: The bridge ended during SendCanFrames (signal "))
            << r.error();
        ASSERT_TRUE(c.rec.wait_final_status());
        // The sender is told that the frame failed, yet the progress reports show no error,
        // because the user asked for the end.
        EXPECT_EQ(c.rec.steps().back(), "complete/success") << "a disconnect is no failure";
    }
}

}  // namespace
}  // namespace qv::j2534
