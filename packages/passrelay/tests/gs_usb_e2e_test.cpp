// End to end: the real passrelay binary (both bitnesses), the simulated libusb picked
// through LD_LIBRARY_PATH with a scripted adapter, the wire protocol over the socket,
// and the adapter's trace.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "bridge_process.hpp"
#include "protocol/request_writer.hpp"
#include "protocol/response_reader.hpp"

#if defined(SIM_LIBUSB_DIR_64)

namespace passrelay {
namespace {

using testing_support::BridgeProcess;
using testing_support::TempDir;

// One test parameter. The binary and the simulated library directory must have the same bitness,
// because a process cannot load a shared library built for the other one. `name` also ends up in
// the generated test names.
struct GsUsbCombo {
    const char* name;
    std::string bridge;
    std::string usb_dir;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GsUsbCombo. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const GsUsbCombo& c, std::ostream* os) { *os << c.name; }

// The 64-bit entry needs no check of its own because the surrounding `#if` already requires its
// library directory. The 32-bit entry is added only when both its binary and its library were
// built, so the suite may run with one parameter or two.
std::vector<GsUsbCombo> gs_usb_combos() {
    std::vector<GsUsbCombo> v{{"bits64", PASSRELAY_64, SIM_LIBUSB_DIR_64}};
#if defined(PASSRELAY_32) && defined(SIM_LIBUSB_DIR_32)
    v.push_back({"bits32", PASSRELAY_32, SIM_LIBUSB_DIR_32});
#endif
    return v;
}

// A newline ends a line instead of separating two, so "a\nb\n" gives {"a", "b"} with no empty
// string at the end. The tests rely on this when they take `back()` as the last trace entry. Empty
// lines in the middle are kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        // An unterminated last line runs to the end of the text; `start` then becomes size + 1 and
        // the loop stops.
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

class GsUsbEndToEnd : public testing::TestWithParam<GsUsbCombo> {
protected:
    // Runs before each test body. GTEST_SKIP returns from here and keeps the body from running, so
    // no test sees an unset `prefix_`, `trace_` or `sock_`.
    void SetUp() override {
        auto runner = testing_support::runner_for(GetParam().bridge);
        if (!runner) GTEST_SKIP() << "this machine cannot run " << GetParam().bridge;
        prefix_ = *runner;
        trace_ = dir_.file("usb-trace.txt");
        sock_ = dir_.file("b.sock");
    }
    bool start(BridgeProcess& p, const std::string& script) {
        const std::string path = dir_.file("adapter.script");
        // The stream is a temporary, destroyed at the end of this statement. The script is
        // therefore flushed and closed before the bridge is launched with its path; a named stream
        // still open at that point could leave the file empty or cut short.
        std::ofstream(path) << script;
        return p.start(
                   GetParam().bridge, {sock_}, dir_.path(),
                   {"LD_LIBRARY_PATH=" + GetParam().usb_dir, "SIM_LIBUSB_SCRIPT=" + path, "SIM_LIBUSB_TRACE=" + trace_},
                   prefix_) &&
               p.connect(sock_);
    }
    // A missing line and a line that does not parse both become nullopt, which `collect` reports
    // as "(no answer)".
    static std::optional<Response> response(const std::optional<std::string>& line) {
        if (!line) return std::nullopt;
        auto r = read_response(*line);
        if (!r) return std::nullopt;
        return r->response;
    }
    // Reads until `count` records arrived or an error answer; the error text, if any.
    static std::string collect(BridgeProcess& p, std::uint64_t& id, std::size_t count, std::vector<CanMessage>& out) {
        // The deadline only bounds a hang. When it passes, the result is still the empty string,
        // so callers must also check how many messages they got.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            // `id` is the caller's counter, taken by reference, so requests sent after `collect`
            // carry on the numbering. `answer` depends on that when it checks the id.
            auto r = response(p.request(write_request(id++, req::ReadMessages{50, 256, 64})));
            if (!r) return "(no answer)";
            if (auto* e = std::get_if<ResponseError>(&*r)) return e->message;
            // A whole batch is appended, so `out` may end up longer than `count`; the tests
            // compare the exact size for that reason. An empty batch adds nothing and the loop
            // asks again.
            if (auto* l = std::get_if<data::MessageList>(&std::get<ResponseOk>(*r).data))
                out.insert(out.end(), l->messages.begin(), l->messages.end());
        }
        return "";
    }
    // The answer with its id checked and taken off: `"status":...}`.
    static std::string answer(BridgeProcess& p, std::uint64_t& id, Request r) {
        // Built before `id++` below, so that it names the id that is actually sent.
        const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
        auto line = p.request(write_request(id++, r));
        if (!line) return "(no answer)";
        // `rfind(prefix, 0)` tests whether the line starts with the prefix. On a wrong id the
        // whole line is returned, so the caller's comparison fails and shows what came back.
        if (line->rfind(prefix, 0) != 0) return *line;
        return line->substr(prefix.size());
    }
    // Read this after `wait_exit`: the release and close entries that several tests look for are
    // written while the bridge shuts down.
    std::vector<std::string> trace() const { return lines_of(testing_support::read_file(trace_)); }

    // googletest creates a new fixture for each test and parameter, so the script, trace and
    // socket are not shared between runs.
    TempDir dir_;
    std::string trace_, sock_;
    std::vector<std::string> prefix_;
};

// Three devices are scripted and two are expected: 1d50:606e is left out of the inventory.
TEST_P(GsUsbEndToEnd, ListsAdapters) {
    BridgeProcess p;
    ASSERT_TRUE(start(p,
                      "device 1d50:606e\n"
                      "device 1d50:606f\nserial 003A00\nproduct CAN adapter\nfeatures 0x5B3\n"
                      "device 1209:2323\nserial none\nfeatures 0x11\n"));
    // The comparison covers the complete line, field order included. The device without a serial
    // gets `*` as the last part of its selector and an empty serial, and without a product string
    // its name falls back to "gs_usb". Feature mask 0x5B3 yields CAN FD support, 0x11 does not.
    EXPECT_EQ(
        p.request(write_request(1, req::EnumerateNativeCanDevices{})),
        R"({"id":1,"status":"ok","data":{"native_devices":[)"
        R"({"selector":"gs_usb:1d50:606f:003A00","name":"CAN adapter","serial":"003A00","backend":"gs_usb","supports_can_fd":true,"supports_listen_only":true,"supports_hardware_timestamps":true},)"
        R"({"selector":"gs_usb:1209:2323:*","name":"gs_usb","serial":"","backend":"gs_usb","supports_can_fd":false,"supports_listen_only":true,"supports_hardware_timestamps":true}]}})");
    EXPECT_EQ(p.request(write_request(2, req::Shutdown{})), R"({"id":2,"status":"ok","data":null})");
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST_P(GsUsbEndToEnd, ClassicReceiveInOrderAndSendWithEcho) {
    BridgeProcess p;
    // The timestamps step from 0xFFFFFF00 to 0x40, which is a wrap of the 32-bit counter, and
    // later from 0x80 back to 0x60, which is only a late frame.
    ASSERT_TRUE(start(
        p,
        "device 1d50:606f\nserial 003A00\nstale 7FF#EE\nchunk 36\n"
        "rx 100#01 ts=0xFFFFFF00\nrx 101#0202 ts=0x40\nrx 18DAF110#030303 ext ts=0x80\nrx 103#04040404 ts=0x60\n"));
    EXPECT_EQ(p.request(write_request(
                  1, req::OpenNativeCan{"gs_usb:1d50:606f:003A00", {500000, std::nullopt, std::nullopt, false}})),
              R"({"id":1,"status":"ok","data":null})");
    std::uint64_t id = 2;
    std::vector<CanMessage> got;
    EXPECT_EQ(collect(p, id, 4, got), "");
    ASSERT_EQ(got.size(), 4u);  // the stale frame was flushed before the start
    const std::uint32_t ids[] = {0x100, 0x101, 0x18DAF110, 0x103};
    // Expected 64-bit times. The wrap adds 0x100000000 once, so 0x40 becomes 0x100000040. The
    // small step back to 0x60 must not count as a second wrap: it gives 0x100000060, below the
    // stamp before it.
    const std::uint64_t stamps[] = {0xFFFFFF00ull, 0x100000040ull, 0x100000080ull, 0x100000060ull};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].arb_id, ids[i]) << i;
        EXPECT_EQ(got[i].timestamp_us, stamps[i]) << i;
        // Payloads grow from 1 to 4 bytes and `data_size` counts four bytes more than the payload,
        // hence 5 to 8.
        EXPECT_EQ(got[i].data_size, i + 5) << i;
    }
    // The third frame is the one scripted as `ext`, and its status is 0x100.
    EXPECT_EQ(got[2].rx_status, 0x100u);

    // Three full batches: each needs the echoes of the one before to free the slots.
    std::vector<CanTxFrame> ten(10, CanTxFrame{0x7E0, {2, 0x10, 3}, false, false, false});
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(answer(p, id, req::SendCanFrames{ten, 1000}), R"("status":"ok","data":10})");
        // Echoes are not messages.
        EXPECT_EQ(answer(p, id, req::ReadMessages{30, 256, 64}), R"("status":"ok","data":[]})");
    }
    EXPECT_EQ(answer(p, id, req::Close{}), R"("status":"ok","data":null})");
    EXPECT_EQ(answer(p, id, req::Shutdown{}), R"("status":"ok","data":null})");
    EXPECT_EQ(p.wait_exit(), 0);

    auto t = trace();
    int frames_out = 0;
    for (const auto& l : t)
        if (l.find("bulk-out ep=02 len=20 data=") != std::string::npos) {
            ++frames_out;
            // The match starts after the first four data bytes of the transfer. E0070000 is 0x7E0
            // in little-endian order, 03 the length, then three zero bytes and the payload 02 10
            // 03.
            EXPECT_NE(l.find("E007000003000000021003"), std::string::npos) << l;
        }
    EXPECT_EQ(frames_out, 30);
    // Must be an ASSERT: with fewer entries the unsigned `t.size() - 3` would wrap and index far
    // outside the vector.
    ASSERT_GE(t.size(), 3u);
    // The closing order matters: the mode reset goes out while the interface is still claimed,
    // then the interface is released, then the handle is closed.
    EXPECT_EQ(t[t.size() - 3], "d0 ctrl-out type=0x41 req=2 value=0 index=0 len=8 data=0000000000000000 -> 8");
    EXPECT_EQ(t[t.size() - 2], "d0 release 0 -> 0");
    EXPECT_EQ(t.back(), "d0 close");
    // With a 40 MHz clock, one sync quantum plus 3 + 4 + 2 makes 10 quanta per bit, and 40 MHz /
    // (8 * 10) is 500000.
    EXPECT_NE(p.err().find("gs_usb timing 500000: prop=3 phase1=4 phase2=2 sjw=2 brp=8\n"), std::string::npos)
        << p.err();
}

TEST_P(GsUsbEndToEnd, FdOpenAtOneAndFiveMegabit) {
    BridgeProcess p;
    ASSERT_TRUE(
        start(p, "device 1d50:606f\nfeatures 0x5B3\nrx 7E8#000102030405060708090A0B fd brs ts=5\nrx 7E9#01 ts=6\n"));
    EXPECT_EQ(
        p.request(write_request(1, req::OpenNativeCan{"gs_usb:1d50:606f:*", {1000000, 5000000, std::nullopt, false}})),
        R"({"id":1,"status":"ok","data":null})");
    // Parameter 0x805C answers the second rate of the open request, 5000000, while GetDataRate
    // below answers the first, 1000000.
    EXPECT_EQ(p.request(write_request(2, req::GetConfig{0x805C})), R"({"id":2,"status":"ok","data":5000000})");
    EXPECT_EQ(p.request(write_request(3, req::GetDataRate{})), R"({"id":3,"status":"ok","data":1000000})");
    std::uint64_t id = 4;
    std::vector<CanMessage> got;
    EXPECT_EQ(collect(p, id, 2, got), "");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data.size(), 12u);
    // The first frame is scripted with `fd brs` and carries both status bits. The plain frame
    // after it has status 0 but the same protocol id, so the id follows the channel and not the
    // frame.
    EXPECT_EQ(got[0].rx_status, 0x100000u | 0x80000u);
    EXPECT_EQ(got[0].protocol_id, 0x8011u);
    EXPECT_EQ(got[1].rx_status, 0u);
    EXPECT_EQ(got[1].protocol_id, 0x8011u);
    std::vector<std::uint8_t> twelve(12, 0xA5);
    EXPECT_EQ(answer(p, id, req::SendCanFrames{{CanTxFrame{0x7E0, twelve, false, true, true}}, 1000}),
              R"("status":"ok","data":1})");
    EXPECT_EQ(answer(p, id, req::Shutdown{}), R"("status":"ok","data":null})");
    EXPECT_EQ(p.wait_exit(), 0);

    auto t = trace();
    // Each flag records that a transfer appears somewhere in the trace; their order is not
    // checked.
    bool nominal = false, data = false, start_fd = false, fd_out = false;
    for (const auto& l : t) {
        // 1 Mbit/s and 5 Mbit/s at 40 MHz with the default limits
        nominal |= l.find("req=1 value=0 index=0 len=20 data=0300000004000000020000000200000004000000 -> 20") !=
                   std::string::npos;
        // Five little-endian words: 2, 3, 2, 2, 1. One sync quantum plus 2 + 3 + 2 makes 8 quanta,
        // and 40 MHz / (1 * 8) is 5 Mbit/s. The nominal words above give 10 quanta with a divider
        // of 4, so 1 Mbit/s.
        data |= l.find("req=10 value=0 index=0 len=20 data=0200000003000000020000000200000001000000 -> 20") !=
                std::string::npos;
        // The same request that resets the adapter on close, where both words are zero. Here the
        // first word is 1 and the second 0x110.
        start_fd |= l.find("req=2 value=0 index=0 len=8 data=0100000010010000 -> 8") != std::string::npos;
        // Twelve payload bytes are sent as length code 9, as CAN FD defines it, not as 0C.
        fd_out |= l.find("bulk-out ep=02 len=76 data=00000000E0070000090006") != std::string::npos;
    }
    EXPECT_TRUE(nominal && data && start_fd && fd_out) << testing_support::read_file(trace_);
}

TEST_P(GsUsbEndToEnd, UnplugReachesTheClient) {
    BridgeProcess p;
    // The `timeout` between the frames must not end reception: the third frame still has to
    // arrive.
    ASSERT_TRUE(start(p, "device 1d50:606f\nrx 100#01\nrx 101#02\ntimeout\nrx 102#03\nunplug\n"));
    EXPECT_EQ(p.request(write_request(
                  1, req::OpenNativeCan{"gs_usb:1d50:606f:*", {500000, std::nullopt, std::nullopt, false}})),
              R"({"id":1,"status":"ok","data":null})");
    std::uint64_t id = 2;
    std::vector<CanMessage> got;
    const std::string unplugged = "No such device (it may have been disconnected)";
    // The script holds three frames, so a count of 1000 cannot be reached and the loop runs on
    // until the error answer.
    EXPECT_EQ(collect(p, id, 1000, got), unplugged);
    ASSERT_EQ(got.size(), 3u);  // every frame received before the unplug, then the fault
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].arb_id, 0x100 + i);
    // The fault stays: reads and sends fail, the inventory no longer lists the adapter.
    const std::string error = R"("status":"error","code":-1,"message":")";
    EXPECT_EQ(answer(p, id, req::ReadMessages{0, 256, 64}), error + unplugged + "\"}");
    // A send reports the fault with a prefix in front, whereas a read returns the bare text.
    EXPECT_EQ(answer(p, id, req::SendCanFrames{{CanTxFrame{1, {}, false, false, false}}, 0}),
              error + "Native CAN receive fault: " + unplugged + "\"}");
    EXPECT_EQ(answer(p, id, req::EnumerateNativeCanDevices{}), R"("status":"ok","data":{"native_devices":[]}})");
    // Closing an unplugged adapter answers the failed mode reset.
    EXPECT_EQ(answer(p, id, req::Close{}), error + unplugged + "\"}");
    // Although Close answered an error, the connection is gone afterwards, so the read no longer
    // repeats the unplug message.
    EXPECT_EQ(answer(p, id, req::ReadMessages{0, 256, 64}), error + "Not connected\"}");
    EXPECT_EQ(answer(p, id, req::Shutdown{}), R"("status":"ok","data":null})");
    EXPECT_EQ(p.wait_exit(), 0);
}

// A client that leaves while its read waits: the answer cannot be written, the bridge
// ends normally and the adapter is reset and released.
TEST_P(GsUsbEndToEnd, ClientThatLeavesClosesTheAdapter) {
    BridgeProcess p;
    ASSERT_TRUE(start(p, "device 1d50:606f\n"));
    EXPECT_EQ(p.request(write_request(
                  1, req::OpenNativeCan{"gs_usb:1d50:606f:*", {500000, std::nullopt, std::nullopt, false}})),
              R"({"id":1,"status":"ok","data":null})");
    // Sent without waiting for an answer, so the socket is closed below while the read is still
    // pending.
    ASSERT_TRUE(p.send_line(write_request(2, req::ReadMessages{300, 256, 64})));
    p.close_socket();
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.err().find("Fatal error"), std::string::npos) << p.err();
    auto t = trace();
    // No Close or Shutdown was sent, yet the trace must end with the same three entries as an
    // orderly close.
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[t.size() - 3], "d0 ctrl-out type=0x41 req=2 value=0 index=0 len=8 data=0000000000000000 -> 8");
    EXPECT_EQ(t[t.size() - 2], "d0 release 0 -> 0");
    EXPECT_EQ(t.back(), "d0 close");
}

TEST_P(GsUsbEndToEnd, OpenFailureReachesTheClient) {
    BridgeProcess p;
    // 0x5B2 is the mask 0x5B3 with the lowest bit cleared. The open below asks for listen-only
    // through its last option and is refused.
    ASSERT_TRUE(start(p, "device 1d50:606f\nfeatures 0x5B2\n"));
    EXPECT_EQ(p.request(write_request(
                  1, req::OpenNativeCan{"gs_usb:1d50:606f:*", {500000, std::nullopt, std::nullopt, true}})),
              R"({"id":1,"status":"error","code":-1,"message":"gs_usb does not support listen-only"})");
    // A refused open must not leave a half-open channel behind.
    EXPECT_EQ(p.request(write_request(2, req::GetDataRate{})),
              R"({"id":2,"status":"error","code":-1,"message":"Not connected"})");
    EXPECT_EQ(p.request(write_request(3, req::Shutdown{})), R"({"id":3,"status":"ok","data":null})");
    EXPECT_EQ(p.wait_exit(), 0);
    auto t = trace();
    ASSERT_GE(t.size(), 3u);
    // The refusal comes after the interface was claimed, so the failed open has to release it
    // again.
    EXPECT_EQ(t[t.size() - 2], "d0 release 0 -> 0");
}

TEST_P(GsUsbEndToEnd, UnusableUsbLibraryIsAnError) {
    BridgeProcess p;
    // The failing library start does not stop the bridge: it accepts the connection, and the error
    // is the answer to each request that needs USB.
    ASSERT_TRUE(start(p, "init -1\ndevice 1d50:606f\n"));
    const std::string error = R"({"status":"error","code":-1,"message":"USB library unavailable: Input/Output Error"})";
    std::uint64_t id = 1;
    // `answer` cuts off `{"id":N,`, so the brace is put back to compare with a complete object.
    EXPECT_EQ("{" + answer(p, id, req::EnumerateNativeCanDevices{}), error);
    EXPECT_EQ(
        "{" + answer(p, id, req::OpenNativeCan{"gs_usb:1d50:606f:*", {500000, std::nullopt, std::nullopt, false}}),
        error);
    EXPECT_EQ("{" + answer(p, id, req::Shutdown{}), R"({"status":"ok","data":null})");
    EXPECT_EQ(p.wait_exit(), 0);
}

// A fault inside an inventory is answered by the control thread's guard; the inventory
// lock stays unusable for the rest of the process, and the bridge goes on serving.
TEST_P(GsUsbEndToEnd, FaultInsideAnInventoryPoisonsItsLock) {
    BridgeProcess p;
    ASSERT_TRUE(start(p, "device 1d50:606f\ndescriptor throw\n"));
    std::uint64_t id = 1;
    EXPECT_EQ(
        answer(p, id, req::EnumerateNativeCanDevices{}),
        R"("status":"error","code":-999,"message":"J2534 DLL caused panic: simulated fault in the device descriptor"})");
    // The second inventory does not get as far as the throwing descriptor; it already fails at the
    // lock, hence the different code and text.
    EXPECT_EQ(answer(p, id, req::EnumerateNativeCanDevices{}),
              R"("status":"error","code":-1,"message":"poisoned lock: another task failed inside"})");
    // A request that does not need the inventory still gets its usual answer.
    EXPECT_EQ(answer(p, id, req::GetDataRate{}), R"("status":"error","code":-1,"message":"Not connected"})");
    EXPECT_EQ(answer(p, id, req::Shutdown{}), R"("status":"ok","data":null})");
    EXPECT_EQ(p.wait_exit(), 0);
}

// The returned name becomes the test name suffix, as in `ListsAdapters/bits64`. googletest
// requires it to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Bridges, GsUsbEndToEnd, testing::ValuesIn(gs_usb_combos()),
                         [](const testing::TestParamInfo<GsUsbCombo>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace passrelay

#endif
