// AppState defaults, the J2534 cell and the exit step.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/app_state.hpp"

using namespace qv::core;
using namespace std::chrono;

namespace {

// Records the order of events across the fakes.
struct Journal {
    std::vector<std::string> lines;
};

class FakeBridge : public BridgeProcess {
public:
    FakeBridge(Journal& j, AppState& s) : journal(j), state(s) {}
    long pid() const override { return 4242; }
    void end_and_wait() noexcept override {
        journal.lines.push_back(std::string("kill; active=") + (state.active->load() ? "1" : "0") +
                                " connected=" + (state.connected->load() ? "1" : "0") +
                                " running=" + (state.j2534.running->load() ? "1" : "0"));
        std::this_thread::sleep_for(milliseconds(30));  // the kill takes a while
        journal.lines.push_back("killed");
    }
    Journal& journal;
    AppState& state;
};

class FakeSender : public FrameSender {
public:
    explicit FakeSender(Journal& j) : journal(j) {}
    void close() noexcept override { journal.lines.push_back("sender closed"); }
    Journal& journal;
};

}  // namespace

TEST(AppState, Defaults) {
    AppState s;
    EXPECT_FALSE(s.active->load());
    EXPECT_FALSE(s.connected->load());
    EXPECT_EQ(s.host->get(), "192.168.4.1");
    EXPECT_EQ(s.port->get(), 2518);
    EXPECT_EQ(s.connection_type->get(), ConnectionType::tcp);
    EXPECT_EQ(s.frames_received->get(), 0u);
    EXPECT_EQ(s.bytes_received->get(), 0u);
    EXPECT_EQ(s.mdns->get(), nullptr);
    EXPECT_EQ(s.menu_labels->get(), default_menu_labels());
    EXPECT_FALSE(s.j2534.running->load());
    EXPECT_FALSE(s.j2534.can_fd_active->load());
    EXPECT_EQ(s.j2534.device_name->get(), "");
    EXPECT_EQ(s.j2534.bitrate->get(), 500000u);
    EXPECT_FALSE(s.j2534.flag->get());
    EXPECT_EQ(s.j2534.counter->get(), 0u);
    EXPECT_EQ(s.j2534.process, nullptr);
    EXPECT_EQ(s.j2534.sender, nullptr);

    ConnectionStatus st = snapshot_status(s);
    EXPECT_EQ(connection_status_json(st),
              "{\"active\":false,\"connected\":false,\"host\":\"192.168.4.1\",\"port\":2518,"
              "\"frames_received\":0,\"bytes_received\":0,\"connection_type\":\"tcp\"}");
}

TEST(AppState, CellsAreSharedHandles) {
    AppState s;
    auto host = s.host;  // a capture thread keeps its own reference
    host->set("10.0.0.1");
    EXPECT_EQ(s.host->get(), "10.0.0.1");
    auto running = s.j2534.running;
    running->store(true);
    EXPECT_TRUE(s.j2534.running->load());
}

TEST(J2534State, StopWithoutConnectionOnlyClearsFlags) {
    J2534State j;
    ::testing::internal::CaptureStderr();
    stop_j2534_session(j);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(j.running->load());
    EXPECT_FALSE(j.can_fd_active->load());
}

TEST(J2534State, StopClosesTheSenderAndKillsTheBridge) {
    AppState s;
    Journal journal;
    s.j2534.running->store(true);
    s.j2534.can_fd_active->store(true);
    s.j2534.sender = std::make_shared<FakeSender>(journal);
    s.j2534.process = std::make_shared<FakeBridge>(journal, s);
    ::testing::internal::CaptureStderr();
    stop_j2534_session(s.j2534);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[j2534] Killing bridge process (PID 4242) on disconnect\n");
    EXPECT_EQ(journal.lines,
              (std::vector<std::string>{"sender closed", "kill; active=0 connected=0 running=0", "killed"}));
    EXPECT_EQ(s.j2534.sender, nullptr);
    EXPECT_EQ(s.j2534.process, nullptr);
    EXPECT_FALSE(s.j2534.can_fd_active->load());
    // A second stop finds nothing left to kill.
    journal.lines.clear();
    stop_j2534_session(s.j2534);
    EXPECT_TRUE(journal.lines.empty());
}

TEST(ExitStep, KillsTheBridgeBeforeClearingTheFlagsThenWaits200ms) {
    AppState s;
    Journal journal;
    s.active->store(true);
    s.connected->store(true);
    s.j2534.running->store(true);
    s.j2534.process = std::make_shared<FakeBridge>(journal, s);
    ::testing::internal::CaptureStderr();
    auto t0 = steady_clock::now();
    on_exit_step(s);
    auto took = steady_clock::now() - t0;
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(journal.lines.size(), 2u);
    EXPECT_EQ(journal.lines[0], "kill; active=1 connected=1 running=0");
    EXPECT_FALSE(s.active->load());
    EXPECT_FALSE(s.connected->load());
    EXPECT_GE(took, milliseconds(230));  // 30 ms kill, then the full 200 ms
}

TEST(ExitStep, WithoutAnyConnectionStillPauses200ms) {
    AppState s;
    auto t0 = steady_clock::now();
    on_exit_step(s);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(200));
    EXPECT_FALSE(s.active->load());
    EXPECT_FALSE(s.connected->load());
}
