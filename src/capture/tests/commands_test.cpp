// The command table of live capture: names, argument decoding and the answers
// that need no device.
#include <gtest/gtest.h>

#include "capture/commands.hpp"
#include "capture/live_source.hpp"
#include "capture/socketcan.hpp"
#include "test_support.hpp"

namespace qv::capture {
namespace {

using nlohmann::json;

// Runs whatever a command hands to the main thread at once, on the calling thread. No event loop
// exists in these tests, so a real post would never be served and a run_sync would never return.
struct NoMainThread final : core::MainThread {
    void post(std::function<void()> fn) override { fn(); }
    void run_sync(std::function<void()> fn) override { fn(); }
    bool is_main_thread() const override { return true; }
};

class CaptureCommands : public ::testing::Test {
protected:
    CaptureCommands() { add_commands(table); }
    // Fails the test and returns the error "missing" when the name is not in the table, so a wrong
    // name never leads to a null dereference. The arguments are passed on by address; a temporary
    // given by a test lives until the whole calling expression ends, which covers the command's
    // run.
    core::CommandResult call(const std::string& name, const json& args) {
        const core::CommandEntry* entry = table.find(name);
        EXPECT_NE(entry, nullptr) << name;
        if (!entry) return std::unexpected(std::string("missing"));
        // A command moved to another kind of thread makes each test that calls it fail here.
        EXPECT_EQ(entry->runs_on, core::RunsOn::task);
        core::CommandContext ctx{state, sink, main};
        return entry->fn(ctx, core::Args(name, &args));
    }

    core::CommandTable table;
    core::AppState state;
    testing::RecordingSink sink;
    NoMainThread main;
};

TEST_F(CaptureCommands, ArgumentErrorsComeBeforeAnyWork) {
    // Each case pairs a command and its JSON text with the exact error. The port 70000 is above
    // 65535, the largest u16, and the string "2518" is refused because text is not converted to a
    // number.
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"connect", R"({"port":2518})"},
         "invalid args `host` for command `connect`: command connect missing required key host"},
        {{"connect", R"({"host":"h","port":70000})"},
         "invalid args `port` for command `connect`: invalid value: integer `70000`, expected u16"},
        {{"connect", R"({"host":"h","port":"2518"})"},
         "invalid args `port` for command `connect`: invalid type: string \"2518\", expected u16"},
        {{"get_socketcan_interface_info", R"({})"},
         "invalid args `interfaceName` for command `get_socketcan_interface_info`: command "
         "get_socketcan_interface_info missing required key interfaceName"},
        {{"connect_socketcan", R"({"interfaceName":"can0","bitrate":500000,"canMode":"FD"})"},
         "invalid args `canMode` for command `connect_socketcan`: unknown variant `FD`, expected `classic` or `fd`"},
        {{"connect_socketcan", R"({"interfaceName":"can0","bitrate":500000,"accessMode":"listen-only"})"},
         "invalid args `accessMode` for command `connect_socketcan`: unknown variant `listen-only`, expected "
         "`normal` or `listen_only`"},
        {{"connect_socketcan", R"({"interfaceName":"can0"})"},
         "invalid args `bitrate` for command `connect_socketcan`: command connect_socketcan missing required key "
         "bitrate"},
    };
    for (const auto& [call_args, text] : cases) {
        SCOPED_TRACE(call_args.first);
        auto r = call(call_args.first, json::parse(call_args.second));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), text);
    }
    // Only the start of this message is checked, so the wording after the argument's name may
    // change freely.
    auto numeric = call("get_socketcan_interface_info", json::parse(R"({"interfaceName":5})"));
    ASSERT_FALSE(numeric);
    EXPECT_TRUE(numeric.error().starts_with("invalid args `interfaceName`")) << numeric.error();
    // Two cases above carry a good host "h" and fail on the port, so this also proves that the
    // host is not stored until all arguments have been decoded.
    EXPECT_EQ(state.host->get(), "192.168.4.1") << "a refused connect touches no cell";
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(CaptureCommands, AnswersWithoutADevice) {
    // Commands answer with JSON text, so success without a result is the four characters null.
    // Ending a source when there is none is not an error.
    EXPECT_EQ(call("disconnect", json::object()).value(), "null");
    EXPECT_EQ(call("get_discovered_services", json::object()).value(), "[]");
    EXPECT_EQ(call("stop_mdns_discovery", json::object()).value(), "null");
    EXPECT_EQ(call("get_can_bus_health", json::object()).value(),
              R"({"supported":false,"stale":false,"state":"unknown"})");
    // The entries depend on the machine running the test, so only the array form is checked.
    auto list = call("list_socketcan_interfaces", json::object());
    ASSERT_TRUE(list) << list.error();
    EXPECT_TRUE(json::parse(*list).is_array());
    // Optional arguments given as null read as absent; the name is then checked.
    auto r = call("connect_socketcan",
                  json::parse(R"({"interfaceName":"","bitrate":500000,"canMode":null,"accessMode":null})"));
    // The error comes from the interface lookup rather than from decoding, which shows that both
    // nulls were accepted.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SocketCAN interface not found: ");
    EXPECT_FALSE(state.active->load());
    EXPECT_EQ(table.find("get_status"), nullptr) << "get_status belongs to the core";
}

TEST_F(CaptureCommands, DisconnectReportsTheEndedSourceAsItsLastEvent) {
    // Whatever was live, the page learns the end through the event queue,
    // behind every frame the ended source sent before.
    for (bool was_active : {true, false}) {
        SCOPED_TRACE(was_active);
        // The flags are set by hand and no receiver runs. The sink keeps the first pass's event,
        // so the second pass counts from its own starting size: exactly one more event, even when
        // nothing was active.
        state.active->store(was_active);
        state.connected->store(was_active);
        const auto before = sink.events().size();
        ASSERT_EQ(call("disconnect", json::object()).value(), "null");
        auto events = sink.events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().name, "connection-status");
        EXPECT_EQ(events.back().payload["active"], false);
        EXPECT_EQ(events.back().payload["connected"], false);
    }
}

TEST_F(CaptureCommands, DisconnectAlsoEndsAPassThruConnection) {
    // Stands in for the helper process and records that it was ended. The flag lives in the test,
    // not in the object, because disconnect drops its shared pointer and the object may be gone
    // when the flag is checked.
    struct Child final : core::BridgeProcess {
        bool* killed;
        explicit Child(bool* k) : killed(k) {}
        long pid() const override { return 4242; }
        void end_and_wait() noexcept override { *killed = true; }
    };
    bool killed = false;
    state.j2534.running->store(true);
    state.j2534.process = std::make_shared<Child>(&killed);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call("disconnect", json::object()).value(), "null");
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(killed);
    EXPECT_FALSE(state.j2534.running->load());
    EXPECT_EQ(state.j2534.process, nullptr);
}

TEST_F(CaptureCommands, SocketCanSendRefusals) {
    const SocketCanTxFrame frame{0x123, {1, 2}, false, false, false};
    // The active flag is still down, so the send is refused before any interface setting matters.
    EXPECT_EQ(send_socketcan_frame(state, frame).error(), "No active connection");
    {
        // The inner scope releases the lock before the sends below; a send that takes this same
        // mutex would otherwise block on its own thread.
        auto live = socketcan_live(state);
        std::lock_guard lock(live->mutex);
        live->interface_name = "vcan9";
        live->ifindex = 9999;
        live->listen_only = true;
    }
    state.active->store(true);
    EXPECT_EQ(send_socketcan_frame(state, frame).error(), "Cannot transmit in listen-only mode");
    // Lowering listen-only lets the next sends reach the checks on the frame itself.
    socketcan_live(state)->listen_only = false;
    // With no flag set the identifier is held to 11 bits: 0x7FF is the largest allowed and 0x800
    // the first one refused.
    EXPECT_EQ(send_socketcan_frame(state, SocketCanTxFrame{0x800, {1}, false, false, false}).error(),
              "Failed to send CAN frame on vcan9: identifier exceeds the selected width");
    // A classic frame holds at most 8 data bytes, so 9 is the smallest count that fails.
    EXPECT_EQ(send_socketcan_frame(state, SocketCanTxFrame{0x1, std::vector<std::uint8_t>(9, 0), false, false, false})
                  .error(),
              "Failed to send CAN frame on vcan9: too many data bytes");
    state.active->store(false);
}

}  // namespace
}  // namespace qv::capture
