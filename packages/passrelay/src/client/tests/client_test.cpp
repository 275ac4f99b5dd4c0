// The bridge client against a scripted fake bridge (exact failure texts) and
// against the real bridge with the simulated PassThru library.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "bridge_process.hpp"
#include "client/bridge_client.hpp"

namespace passrelay::client {
namespace {

using testing_support::TempDir;

// Drives the bridge client through its failure and shutdown paths, checking exact error texts,
// exit statuses and what the client still holds afterwards. The fake-bridge tests write a script
// that the child finds through inherited environment variables, so the script object must exist
// before the bridge is started. Being declared ahead of the client, it is also destroyed after it,
// when the bridge has already been stopped. Tests that examine how the child ended take their own
// handle first, because the client gives up its own on stopping. The final suites repeat the main
// path with a real bridge and a simulated library.
struct FakeScript {
    TempDir dir;
    explicit FakeScript(const std::string& steps) {
        std::ofstream(dir.file("script")) << steps;
        ::setenv("FAKE_BRIDGE_SCRIPT", dir.file("script").c_str(), 1);
        ::setenv("FAKE_BRIDGE_LOG", dir.file("log").c_str(), 1);
    }
    // Clears both variables so that a bridge started by a later test does not inherit paths into a
    // removed folder. The folder itself goes after this body, when the member is destroyed. The
    // environment belongs to the whole process, so only one script can be in force at a time.
    ~FakeScript() {
        ::unsetenv("FAKE_BRIDGE_SCRIPT");
        ::unsetenv("FAKE_BRIDGE_LOG");
    }
    // What the fake has logged so far. Its read step appends the request before the next step
    // runs, so a request that has been answered is already in here.
    std::string log() const { return testing_support::read_file(dir.file("log")); }
};

// One scripted reply and the error it must lead to. The script starts after the request has been
// read, so these cases cover only what goes wrong on the way back.
struct ExchangeCase {
    const char* name;
    const char* script;    // after "listen\nread\n"
    int timeout_ms;        // the read time-out; 0: none
    const char* expected;  // whole error text, or a prefix ending in "..."
    bool stopped_after;    // the client no longer holds pipe and child
};

class FakeBridgeExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(FakeBridgeExchange, FailsWithExactText) {
    const auto& c = GetParam();
    // The shared first steps accept the client and consume its request, which also sets the id
    // that the script's {id} stands for.
    FakeScript s(std::string("listen\nread\n") + c.script);
    BridgeClient client;
    if (c.timeout_ms > 0) client.set_read_timeout(std::chrono::milliseconds(c.timeout_ms));
    ASSERT_TRUE(client.start_bridge_at(FAKE_BRIDGE, 64));
    auto r = client.read_bridge_messages(25, 256, 64);
    ASSERT_FALSE(r.has_value());
    std::string want = c.expected;
    // A trailing "..." turns the comparison into a prefix check, for texts whose end is not fixed
    // here: "Invalid bridge response: ..." loses its last three characters and the error only has
    // to start with "Invalid bridge response: ".
    if (want.ends_with("...")) {
        want.resize(want.size() - 3);
        EXPECT_TRUE(r.error().starts_with(want)) << r.error();
    } else {
        EXPECT_EQ(r.error(), want);
    }
    // connected() tells whether the client still holds its pipe, not whether the bridge is alive:
    // after "exit 3" it is still true. A time-out, an oversized line or invalid text in the timed
    // read makes the client stop, since the stream can no longer be matched to requests.
    EXPECT_EQ(client.connected(), !c.stopped_after);
    if (c.stopped_after) {
        // Once stopped, a further request is refused at once instead of being written to a bridge
        // that is gone.
        EXPECT_EQ(client.set_loopback(false).error(), "Bridge not connected");
    }
}

// SIGABRT and SIGSEGV count as a crash of the library, while SIGKILL and a plain exit code are
// only an end of the bridge. The blank line in the first case is skipped, so the exit is what gets
// reported. A sleep after a reply keeps the fake alive, so the error comes from the reply and not
// from the stream's end. The 120000 ms limits are only there to select the timed read; only the
// silent case is meant to reach its limit.
INSTANTIATE_TEST_SUITE_P(
    Texts, FakeBridgeExchange,
    ::testing::Values(
        ExchangeCase{"WhiteSpaceThenExit3", "send    \t\nexit 3\n", 0,
                     "ERR_PASSRELAY_ENDED: The bridge ended during ReadMessages (exit code 3).", false},
        ExchangeCase{"EndOfStreamByAbort", "abort\n", 0,
                     "ERR_PASSRELAY_CRASHED: The pass-thru library crashed during ReadMessages (the bridge ended with "
                     "signal 6, SIGABRT).",
                     false},
        ExchangeCase{"EndOfStreamBySegv", "raise 11\n", 0,
                     "ERR_PASSRELAY_CRASHED: The pass-thru library crashed during ReadMessages (the bridge ended with "
                     "signal 11, SIGSEGV).",
                     false},
        ExchangeCase{"KilledIsNoCrash", "raise 9\n", 0,
                     "ERR_PASSRELAY_ENDED: The bridge ended during ReadMessages (signal 9, SIGKILL).", false},
        ExchangeCase{"NotJson", "send hello\nsleep 2000\n", 0,
                     "Failed to parse bridge response: expected value at line 1 column 1. Raw: hello", false},
        ExchangeCase{"WrongId", "send {\"id\":99,\"status\":\"ok\",\"data\":null}\nsleep 2000\n", 0,
                     "Response ID mismatch: expected 1, got 99", false},
        ExchangeCase{"IdZeroForUnparsedRequest",
                     "send {\"id\":0,\"status\":\"error\",\"code\":-1,\"message\":\"Parse error: x\"}\nsleep 2000\n", 0,
                     "Response ID mismatch: expected 1, got 0", false},
        ExchangeCase{"ErrorResponseIsItsMessage",
                     "send {\"id\":{id},\"status\":\"error\",\"code\":-1,\"message\":\"Not connected\"}\nsleep 2000\n",
                     0, "Not connected", false},
        ExchangeCase{"SilenceTimesOut", "sleep 600000\n", 1000, "CAN self-test bridge response timed out", true},
        ExchangeCase{"LineOneByteTooLong", "pad 1048577\nsleep 600000\n", 120000,
                     "CAN self-test bridge response is too large", true},
        ExchangeCase{"InvalidUtf8Timed", "raw 22ff0a\nsleep 600000\n", 120000, "Invalid bridge response: ...", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A bridge that dies is told the same way whichever side notices first: the read
// at the end of the stream, the read reset because the request was left unread,
// or the write refused because the bridge was already gone.
struct DeathCase {
    const char* name;
    const char* script;
    // Takes the race out of the refused write: without the wait the request might still get
    // through to a bridge about to abort, which would be one of the other orders.
    bool dead_before_request;  // the test waits for the child's exit before asking
    // Selects the read with a time limit, which has to arrive at the same text as the read without
    // one.
    bool timed;
};

class BridgeDeath : public ::testing::TestWithParam<DeathCase> {};

TEST_P(BridgeDeath, IsReportedWithTheExitStatus) {
    const auto& c = GetParam();
    FakeScript s(c.script);
    BridgeClient client;
    if (c.timed) client.set_read_timeout(std::chrono::milliseconds(120000));
    ASSERT_TRUE(client.start_bridge_at(FAKE_BRIDGE, 64));
    if (c.dead_before_request) {
        // Waiting here also reaps the child and records its status. The client later reads that
        // record, so it can still name signal 6 although it was not the one that reaped.
        ASSERT_TRUE(client.child()->wait_for(std::chrono::seconds(120)));
    }
    auto r = client.read_bridge_messages(25, 256, 64);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "ERR_PASSRELAY_CRASHED: The pass-thru library crashed during ReadMessages (the bridge ended with "
              "signal 6, SIGABRT).");
    // Unlike connected(), this looks at the child as well, so a bridge that has died does not
    // count even while the client still holds its pipe.
    EXPECT_FALSE(client.holds_live_bridge());
}

INSTANTIATE_TEST_SUITE_P(Orders, BridgeDeath,
                         ::testing::Values(DeathCase{"EndOfStream", "listen\nread\nabort\n", false, false},
                                           DeathCase{"EndOfStreamTimed", "listen\nread\nabort\n", false, true},
                                           DeathCase{"RequestLeftUnread", "listen\npeek\nabort\n", false, false},
                                           DeathCase{"RequestLeftUnreadTimed", "listen\npeek\nabort\n", false, true},
                                           DeathCase{"GoneBeforeTheWrite", "listen\nabort\n", true, false},
                                           DeathCase{"GoneBeforeTheWriteTimed", "listen\nabort\n", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A running connection's bound: a bridge that does not answer is taken as hung,
// killed, and told as such; the client is stopped and says why afterwards. A
// bridge that answers is not bothered by the bound, and one that dies within it
// is reported as dead, not as hung.
TEST(AnswerBound, SilentBridgeIsKilledAndReportedAsHung) {
    FakeScript s("listen\nread\nsleep 600000\n");
    BridgeClient client;
    client.set_answer_bound(std::chrono::milliseconds(1000));
    ASSERT_TRUE(client.start_bridge_at(FAKE_BRIDGE, 64));
    // Taken before the request, because the client lets go of the child when it gives up on it;
    // the status could not be asked afterwards without this handle.
    auto child = client.child();
    auto r = client.send_can_frames({CanTxFrame{0x123, {1}}}, 1000);
    // The bound of 1000 ms appears in the text as "1 s", and the request is named by its method,
    // SendCanFrames.
    const std::string hung =
        "ERR_PASSRELAY_NO_ANSWER: The pass-thru adapter stopped answering (no answer to SendCanFrames within 1 s).";
    EXPECT_EQ(r.error(), hung);
    EXPECT_EQ(client.hang_report(), hung);
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.child());
    // The child was already reaped when the call returned, so this reads the recorded status
    // without waiting. The signal shows that the client ended it: left alone, the script would
    // have slept for ten minutes.
    auto st = child->try_wait();
    ASSERT_TRUE(st && st->has_value()) << "the hung bridge was ended and reaped";
    EXPECT_EQ(**st, (ExitStatus{true, SIGKILL}));
    EXPECT_EQ(client.read_bridge_messages(25, 256, 64).error(), "Bridge not connected");
}

TEST(AnswerBound, AnsweringOrDyingBridgeIsNoHang) {
    // The first request is answered and the second is met by an abort, so one client goes through
    // both outcomes under the same bound.
    FakeScript s(
        "listen\nread\nsend {\"id\":{id},\"status\":\"ok\",\"data\":null}\n"
        "read\nabort\n");
    BridgeClient client;
    client.set_answer_bound(std::chrono::milliseconds(120000));
    ASSERT_TRUE(client.start_bridge_at(FAKE_BRIDGE, 64));
    EXPECT_TRUE(client.set_loopback(false));
    auto r = client.read_bridge_messages(25, 256, 64);
    EXPECT_EQ(r.error(),
              "ERR_PASSRELAY_CRASHED: The pass-thru library crashed during ReadMessages (the bridge ended with "
              "signal 6, SIGABRT).");
    // The report stays empty for a death within the bound, which is how a caller can tell a crash
    // from a hang without parsing the error text.
    EXPECT_FALSE(client.hang_report());
}

TEST(FakeBridge, LineOfExactlyTheLimitIsAcceptedByTheTimedRead) {
    // The limit counts the line end: 1048576 bytes with its "\n" pass, and the 1048577 of
    // LineOneByteTooLong do not.
    FakeScript s("listen\nread\npad 1048576\nsleep 2000\n");
    BridgeClient client;
    client.set_read_timeout(std::chrono::milliseconds(120000));
    ASSERT_TRUE(client.start_bridge_at(FAKE_BRIDGE, 64));
    auto r = client.send_request(req::ReadVersion{});
    ASSERT_TRUE(r.has_value()) << r.error();
    auto& ok = std::get<ResponseOk>(*r);
    // With the one-digit id 1 the text before the padding is 30 bytes and the closing quote, brace
    // and line end are 3, so 1048543 bytes of text remain. A second request on this client would
    // keep the sum, but an id of two digits would change it.
    EXPECT_EQ(std::get<data::Text>(ok.data).text.size(), 1048576u - 33u);  // envelope and line end
}

TEST(FakeBridge, RawPartIsCutAtACharacterBoundary) {
    // 199 ASCII bytes then a two-byte character straddling byte 200.
    std::string text(199, 'a');
    // Cutting at 200 bytes would keep the first half of the two-byte character and leave invalid
    // UTF-8 in the error, so the cut has to move back to 199.
    text += "\xc3\xa9tail";
    FakeScript s("listen\nread\nsend " + text + "\nsleep 2000\n");
    BridgeClient client;
    ASSERT_TRUE(client.start_bridge_at(FAKE_BRIDGE, 64));
    auto r = client.send_request(req::Close{});
    ASSERT_FALSE(r.has_value());
    // The 7 is the length of ". Raw: ", which leaves just the quoted part of the reply.
    auto raw = r.error().substr(r.error().find(". Raw: ") + 7);
    EXPECT_EQ(raw, std::string(199, 'a'));
}

TEST(FakeBridge, NoSocketWithinTheWaitLeavesTheChildHeld) {
    FakeScript s("sleep 600000\nlisten\n");  // never within the client's wait
    BridgeClient client;
    auto r = client.start_bridge_at(FAKE_BRIDGE, 64);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Failed to connect to pipe: ")) << r.error();
    // A failed start does not drop the child: it was spawned and is still running, so the client
    // has to keep it until stop_bridge.
    ASSERT_TRUE(client.child());
    auto child = client.child();
    // The held child blocks a second start, which would otherwise leave two bridges with only one
    // of them owned.
    EXPECT_EQ(client.start_bridge_at(FAKE_BRIDGE, 64).error(), "Bridge already running");
    client.stop_bridge();
    EXPECT_FALSE(client.child());
    // The script sleeps for ten minutes, so a status here means that stop_bridge ended and reaped
    // the child even though no connection was ever made.
    EXPECT_TRUE(child->try_wait().value().has_value());
}

TEST(FakeBridge, HungShutdownIsKilledAfterTheControlTimeout) {
    FakeScript s("listen\nread\nsleep 60000\n");
    // Held by pointer so that the test can destroy the client at a chosen moment and then look at
    // the child.
    auto client = std::make_unique<BridgeClient>();
    ASSERT_TRUE(client->start_bridge_at(FAKE_BRIDGE, 64));
    auto child = client->child();
    pid_t pid = child->pid();
    client.reset();  // stop_bridge: Shutdown unanswered
    auto st = child->try_wait();
    ASSERT_TRUE(st && st->has_value());
    EXPECT_EQ(**st, (ExitStatus{true, SIGKILL}));
    // Signal 0 only asks whether the process exists. An ended but unreaped child would still be
    // found, so a failure here shows that it was reaped as well as killed.
    EXPECT_NE(::kill(pid, 0), 0);
    // The request was delivered before the kill, so the client did try the orderly way first.
    EXPECT_NE(s.log().find("\"method\":\"Shutdown\""), std::string::npos);
}

// A bridge that answered Shutdown but takes longer than 100 ms to exit (a
// loaded machine, a sanitizer's exit checks) ends by itself, not killed.
TEST(FakeBridge, AnsweredShutdownIsLeftToExitByItself) {
    FakeScript s("listen\nread\nsend {\"id\":{id},\"status\":\"ok\",\"data\":null}\nsleep 300\nexit 0\n");
    BridgeClient client;
    ASSERT_TRUE(client.start_bridge_at(FAKE_BRIDGE, 64));
    auto child = client.child();
    client.stop_bridge();
    // A kill during the 300 ms sleep would show as {true, SIGKILL}; code 0 means that the script
    // reached its own exit step.
    EXPECT_EQ(child->try_wait().value(), (ExitStatus{false, 0}));
    EXPECT_NE(s.log().find("\"method\":\"Shutdown\""), std::string::npos);
}

// A child that does not end when asked is killed once the grace time has passed.
TEST(FakeBridge, TerminateKillsAChildThatIgnoresTheRequest) {
    FakeScript s("listen\nignore-term\nread\nsend {\"id\":{id},\"status\":\"ok\",\"data\":null}\nsleep 60000\n");
    BridgeClient client;
    ASSERT_TRUE(client.start_bridge_at(FAKE_BRIDGE, 64));
    ASSERT_TRUE(client.set_loopback(false));  // answered: SIGTERM is ignored from now on
    auto child = client.child();
    // Ends the child directly, without the client. Both share the same object, so when the client
    // is destroyed later it finds the status recorded here.
    child->terminate_and_wait(std::chrono::milliseconds(100));
    auto st = child->try_wait();
    ASSERT_TRUE(st && st->has_value());
    EXPECT_EQ(**st, (ExitStatus{true, SIGKILL}));
}

TEST(FakeBridge, TypedCallsMapOkDataTheirOwnWay) {
    // Replies are matched to calls purely by order, so adding or moving a call below means
    // changing the script at the same place.
    FakeScript s(
        "listen\n"
        "read\nsend {\"id\":{id},\"status\":\"ok\",\"data\":null}\n"  // SendCanFrames
        "read\nsend {\"id\":{id},\"status\":\"ok\",\"data\":null}\n"  // ReadMessages
        "read\nsend {\"id\":{id},\"status\":\"ok\",\"data\":[]}\n"    // FastInit
        "read\nsend {\"id\":{id},\"status\":\"ok\",\"data\":[{\"timestampUs\":1,\"arbId\":0,\"extended\":false,"
        "\"data\":[8],\"rawArbId\":0,\"rxStatus\":0,\"dataSize\":1},{\"timestampUs\":2,\"arbId\":0,\"extended\":false,"
        "\"data\":[9],\"rawArbId\":0,\"rxStatus\":0,\"dataSize\":1}]}\n"  // FiveBaudInit
        "read\nsend {\"id\":{id},\"status\":\"ok\",\"data\":7}\n"         // SendCanFrames
        "read\nsend {\"id\":{id},\"status\":\"ok\",\"data\":null}\n"      // Shutdown
        "exit 0\n");
    BridgeClient client;
    ASSERT_TRUE(client.start_bridge_at(FAKE_BRIDGE, 64));
    // The same null reply is an error for a send, which needs a count, but an empty list for a
    // read.
    EXPECT_EQ(client.send_can_frames({CanTxFrame{0x123, {1}}}, 1000).error(), "Unexpected CAN write response");
    EXPECT_EQ(client.read_bridge_messages(25, 256, 64).value().size(), 0u);
    // An empty array decodes as a device list, which this call does not accept.
    EXPECT_EQ(client.fast_init({0xC1}).error(), "Unexpected response type");
    auto five = client.five_baud_init({0x33});
    ASSERT_TRUE(five.has_value());
    // The reply holds two messages, with data 8 and 9; the call returns the first and drops the
    // rest.
    EXPECT_EQ(five->data, Bytes{8});
    EXPECT_EQ(client.send_can_frames({CanTxFrame{0x123, {1}}}, 1000).value(), 7u);
    auto child = client.child();
    client.stop_bridge();
    EXPECT_EQ(child->try_wait().value(), (ExitStatus{false, 0}));
    // Ids ran 1..6 on this client.
    auto log = s.log();
    // Refused replies use up an id as well: the calls at 1 and 3 failed, and numbering still went
    // on to 6 for the shutdown.
    EXPECT_NE(log.find("{\"id\":1,\"method\":\"SendCanFrames\""), std::string::npos) << log;
    EXPECT_NE(log.find("{\"id\":6,\"method\":\"Shutdown\"}"), std::string::npos) << log;
}

TEST(ClientChecks, OpenOptionsAreRefusedBeforeAnythingIsSent) {
    BridgeClient client;  // never started: a sent request would fail "Bridge not connected"
    // The last field is listen_only; the two empty ones are the data bitrate and the device name.
    CanOpenOptions listen{500000, std::nullopt, std::nullopt, true};
    EXPECT_EQ(client.open_can("/x.so", listen).error(),
              "ERR_J2534_LISTEN_ONLY_UNSUPPORTED: loopback control does not silence the CAN controller");
    CanOpenOptions zero{0, std::nullopt, std::nullopt, false};
    EXPECT_EQ(client.open_can("/x.so", zero).error(),
              "ERR_J2534_BITRATE: nominal bitrate must be positive and data bitrate must be at least nominal bitrate");
    EXPECT_EQ(client.open_native_can("gs_usb:1d50:606f:*", zero).error(),
              "ERR_J2534_BITRATE: nominal bitrate must be positive and data bitrate must be at least nominal bitrate");
    // Listen-only is refused for the library path but not for the native one. Here the options
    // pass the check and the call fails only because no bridge was started.
    EXPECT_EQ(client.open_native_can("gs_usb:1d50:606f:*", listen).error(), "Bridge not connected");
    EXPECT_EQ(client.describe_bridge_exit(), "Bridge process handle not available.");
    client.stop_bridge();  // nothing held: no effect
}

TEST(ClientChecks, PipeNamesCountPerProcess) {
    // Built one straight after the other, in this order, so that no other client can take a number
    // in between.
    BridgeClient a, b;
    auto counter = [](const std::string& name) {
        // "\\.\pipe\passrelay-<pid>-<counter>-<random>"
        auto rest = name.substr(name.find('-', name.find("passrelay-") + 10) + 1);
        // Skips past the process id and keeps what precedes the next dash: "passrelay-41-3-ab"
        // gives 3.
        return std::stoull(rest.substr(0, rest.find('-')));
    };
    std::string prefix = "\\\\.\\pipe\\passrelay-" + std::to_string(::getpid()) + "-";
    EXPECT_TRUE(a.pipe_name().starts_with(prefix)) << a.pipe_name();
    // Only the difference is checked, because clients of earlier tests in this process have
    // already moved the counter on.
    EXPECT_EQ(counter(b.pipe_name()), counter(a.pipe_name()) + 1);
}

TEST(ExitText, StatusForms) {
    EXPECT_EQ(exit_status_text({false, 3}), "exit code: 3");
    // As an int this is -1073741819; the text shows the same 32 bits in hexadecimal instead of a
    // negative number.
    EXPECT_EQ(exit_status_text({false, static_cast<int>(0xC0000005u)}), "exit code: 0xc0000005");
    EXPECT_EQ(exit_status_text({true, 9}), "signal: 9");
}

#if defined(SIM_PASSTHRU_04)
struct RealCase {
    // Also the test's name, so it is limited to letters, digits and underscores, and a "32" in it
    // is what makes the tests treat the bridge as a 32-bit program.
    const char* name;
    const char* bridge;
    const char* sim;
};

class RealBridge : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealBridge, OpenReadShutdownAndReap) {
    const auto& c = GetParam();
    TempDir dir;
    std::string bridge = c.bridge;
    if (std::string(c.name).find("32") != std::string::npos) {
        auto runner = testing_support::runner_for(c.bridge);
        if (!runner) GTEST_SKIP() << "this machine runs no 32-bit program (no qemu-i386)";
        // An empty runner means that the machine runs the program directly, so the wrapper is
        // written only when an emulator is needed.
        if (!runner->empty()) {
            bridge = dir.file("passrelay-32");
            // The client starts a single path, so the emulator is put behind a small script. exec
            // replaces the shell, which keeps the process id: signals reach the emulator itself
            // and its exit status is the child's.
            std::ofstream(bridge) << "#!/bin/sh\nexec " << (*runner)[0] << " " << c.bridge << " \"$@\"\n";
            ::chmod(bridge.c_str(), 0755);
        }
    }
    ::setenv("SIM_PASSTHRU_SCRIPT", "rx 123#0102 at=0;rx 18DAF110#AABBCC at=0", 1);
    BridgeClient client;
    // The simulation script is inherited at spawn, so it can be unset straight after this call.
    // That is done before the result is checked, because a failed check leaves the test and would
    // pass the variable on to later ones.
    auto started = client.start_bridge_at(bridge, 64);
    ::unsetenv("SIM_PASSTHRU_SCRIPT");
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(client.open_can(c.sim, CanOpenOptions{500000, std::nullopt, std::nullopt, false}));
    std::vector<CanMessage> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // A read may bring no message or just one, so results are gathered until both have come. The
    // deadline keeps a lost frame from hanging the test.
    while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        auto r = client.read_bridge_messages(25, 256, 64);
        ASSERT_TRUE(r) << r.error();
        got.insert(got.end(), r->begin(), r->end());
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].arb_id, 0x123u);
    EXPECT_EQ(got[1].arb_id, 0x18DAF110u);
    // 0x18DAF110 does not fit into the 11 bits of a standard identifier (at most 0x7FF), so it has
    // to arrive marked as extended.
    EXPECT_TRUE(got[1].extended);
    EXPECT_TRUE(client.holds_live_bridge());
    auto child = client.child();
    client.stop_bridge();
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(child->try_wait().value(), (ExitStatus{false, 0}));
}

// Ending the bridge from outside, as a disconnect and the program's exit do: asked to
// end, it closes the device in order (disconnect, close) and exits with 0.
TEST_P(RealBridge, TerminateClosesTheDeviceInOrder) {
    const auto& c = GetParam();
    if (std::string(c.name).find("32") != std::string::npos) GTEST_SKIP() << "the 64-bit bridges show it";
    TempDir dir;
    const std::string trace = dir.file("trace.jsonl");
    ::setenv("SIM_PASSTHRU_TRACE", trace.c_str(), 1);
    BridgeClient client;
    auto started = client.start_bridge_at(c.bridge, 64);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(client.open_can(c.sim, CanOpenOptions{500000, std::nullopt, std::nullopt, false}));
    auto child = client.child();
    // The grace is generous because closing takes a while; exit code 0 below shows that the bridge
    // finished within it and was not killed.
    child->terminate_and_wait(std::chrono::seconds(20));
    ::unsetenv("SIM_PASSTHRU_TRACE");
    EXPECT_EQ(child->try_wait().value(), (ExitStatus{false, 0}));
    // Read only after the child has been reaped, so nothing can still be writing to the trace.
    const std::string calls = testing_support::read_file(trace);
    const auto disconnect = calls.find("\"fn\":\"PassThruDisconnect\"");
    ASSERT_NE(disconnect, std::string::npos) << calls;
    // The search starts at the disconnect, so a close recorded before it would not count. This is
    // what checks the order and not just that both calls happened.
    EXPECT_NE(calls.find("\"fn\":\"PassThruClose\"", disconnect), std::string::npos) << calls;
}

// The 32-bit case needs both the bridge and the library in that width, since a process cannot load
// a library of the other one.
std::vector<RealCase> real_cases() {
    std::vector<RealCase> v{{"bits64_api0404", PASSRELAY_64, SIM_PASSTHRU_04},
                            {"bits64_api0500", PASSRELAY_64, SIM_PASSTHRU_05}};
#if defined(PASSRELAY_32) && defined(SIM_PASSTHRU_04_32)
    v.push_back({"bits32_api0404", PASSRELAY_32, SIM_PASSTHRU_04_32});
#endif
    return v;
}

INSTANTIATE_TEST_SUITE_P(Sim, RealBridge, ::testing::ValuesIn(real_cases()),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace passrelay::client
