// The connection worker against streams of the simulated adapter: receive, echoes and
// transmit slots, sticky faults, the overflow notice, requests and closing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gs_usb/device.hpp"
#include "gs_usb/frame.hpp"
#include "gs_usb/gs_usb.hpp"
#include "protocol/can_rules.hpp"
#include "sim_session.hpp"

namespace passrelay::gs_usb {
namespace {

using testing_sim::in_order;

// Ties one simulator script to one open worker. If opening fails, the failure is recorded and
// worker stays null, so tests assert worker before using it.
struct Session {
    std::unique_ptr<GsUsbWorker> worker;

    // The default options open a classic channel at 500 kbit/s. The assertion inside load()
    // returns only from load(), so a refused script still reaches gs_usb_open. conn.error() is
    // evaluated only when the expectation fails, so it is not read from a successful result.
    Session(const std::string& script, CanOpenOptions options = {500'000, std::nullopt, std::nullopt, false}) {
        testing_sim::load(script);
        auto conn = gs_usb_open("gs_usb:1d50:606f:*", options);
        EXPECT_TRUE(conn.has_value()) << conn.error();
        if (conn) worker = std::make_unique<GsUsbWorker>(std::move(*conn), options);
    }
    // Pumps until the adapter has handed over everything it was given.
    void drain_adapter() {
        // At least three pumps run even when nothing is pending. The cap of 200000 lets the test
        // go on to its checks if the adapter never empties, instead of hanging.
        for (int i = 0; i < 200000 && (sim_libusb_pending_in(0) > 0 || i < 3); ++i) worker->pump();
    }
    // Drops the flag by which handle() reports the end of the session; CloseOnceThenNothing calls
    // handle() directly because it checks that flag.
    WorkerReply run(Request r) {
        bool ends = false;
        return worker->handle(std::move(r), ends);
    }
    // The defaults allow 256 x 256 = 65536 messages in one read. An error reply is recorded as a
    // failure before the empty list is returned, so a test that expects an empty list still fails.
    std::vector<CanMessage> read(std::uint32_t timeout_ms = 0, std::uint32_t batch = 256, std::uint32_t drains = 256) {
        auto r = run(req::ReadMessages{timeout_ms, batch, drains});
        if (r.index() != 0) {
            ADD_FAILURE() << "read failed: " << std::get<1>(r).message;
            return {};
        }
        return std::get<data::MessageList>(std::get<0>(r)).messages;
    }
    // Index 1 of the reply is the error alternative. A success yields a fixed text that matches
    // none of the expected messages, so it shows up as a readable mismatch.
    std::string error(Request r) {
        auto reply = run(std::move(r));
        return reply.index() == 1 ? std::get<1>(reply).message : std::string("(no error)");
    }
};

// The extended-id flag is fixed to false; FramesGoOutByteForByte builds CanTxFrame directly for
// its 29-bit id.
CanTxFrame frame(std::uint32_t id, std::vector<std::uint8_t> data, bool is_fd = false, bool brs = false) {
    return CanTxFrame{id, std::move(data), false, is_fd, brs};
}

// Collects the hex payloads written to endpoint 02, in order. A transfer that failed or was cut
// short counts as well, which SendRefusals relies on.
std::vector<std::string> sent_frames() {
    std::vector<std::string> out;
    for (const auto& l : testing_sim::trace_lines()) {
        auto at = l.find("bulk-out ep=02 ");
        if (at == std::string::npos) continue;
        auto d = l.find("data=");
        // Skips the five characters of "data=" and stops at the next space: "data=0100 -> 2" gives
        // "0100".
        out.push_back(l.substr(d + 5, l.find(' ', d) - d - 5));
    }
    return out;
}

TEST(GsUsbStream, ReceivesInOrderWithUnwrappedTimeStamps) {
    Session s(
        "device 1d50:606f\nchunk 36\n"
        "rx 100#01 ts=0xFFFFFF00\nrx 101#0202 ts=0x100\nrx 102#030303 ts=0x200\nrx 103#04 ts=0x100\n"
        "timeout\nrx 18DAF110#05 ext ts=0x300\n");
    ASSERT_TRUE(s.worker);
    s.drain_adapter();
    auto got = s.read(0);
    ASSERT_EQ(got.size(), 5u);
    // Going from 0xFFFFFF00 to 0x100 is a wrap of the 32-bit stamp and adds 0x100000000. The small
    // step back from 0x200 to 0x100 is not a wrap, so it gives 0x100000100 and not 0x200000100.
    const std::uint64_t want_ts[] = {0xFFFFFF00ull, 0x100000100ull, 0x100000200ull, 0x100000100ull, 0x100000300ull};
    const std::uint32_t want_id[] = {0x100, 0x101, 0x102, 0x103, 0x18DAF110};
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].timestamp_us, want_ts[i]) << i;
        EXPECT_EQ(got[i].arb_id, want_id[i]) << i;
        EXPECT_EQ(got[i].protocol_id, 5u) << i;
    }
    EXPECT_TRUE(got[4].extended);
    EXPECT_EQ(got[4].rx_status, 0x100u);
    EXPECT_FALSE(s.worker->fault());
}

TEST(GsUsbStream, ReadWaitsForFramesUntilItsDeadline) {
    Session s("device 1d50:606f\ntimeout\ntimeout\nrx 7E8#0102\n");
    ASSERT_TRUE(s.worker);
    auto got = s.read(5000);  // the frame arrives after two idle reads
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].arb_id, 0x7E8u);
    EXPECT_TRUE(s.read(0).empty());  // timeout 0 with nothing buffered: an empty list
}

TEST(GsUsbStream, DrainSizeIsBatchTimesReads) {
    Session s("device 1d50:606f\nflood 600\n");
    ASSERT_TRUE(s.worker);
    s.drain_adapter();
    // The three reads take 1 x 1 = 1, 2 x 3 = 6 and the remaining 593, so together they must
    // account for all 600 frames.
    EXPECT_EQ(s.read(0, 0, 0).size(), 1u);  // 0 counts as 1
    EXPECT_EQ(s.read(0, 2, 3).size(), 6u);
    EXPECT_EQ(s.read(0, 300, 300).size(), 593u);  // cut to 256 x 256, fewer are left
}

TEST(GsUsbStream, EchoesFreeSlotsAndAreNotDelivered) {
    Session s("device 1d50:606f\n");
    ASSERT_TRUE(s.worker);
    // Ten frames take up all the transmit slots, so rounds two and three need the slots freed by
    // the echoes of the round before.
    std::vector<CanTxFrame> ten(10, frame(0x123, {1, 2, 3, 4, 5, 6, 7, 8}));
    for (int round = 0; round < 3; ++round) {
        auto r = s.run(req::SendCanFrames{ten, 1000});
        ASSERT_EQ(r.index(), 0u) << std::get<1>(r).message;
        EXPECT_EQ(std::get<data::Integer>(std::get<0>(r)).value, 10u);
        s.drain_adapter();  // the echoes come back and free the slots
    }
    EXPECT_TRUE(s.read(0).empty());
    // The first four bytes of a frame are its echo id, low byte first: frame 13, counted from 0,
    // must start with 03000000.
    auto frames = sent_frames();
    ASSERT_EQ(frames.size(), 30u);
    // Slots are taken lowest first: echo_id 0..9 in each round.
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].substr(0, 8), testing_sim::hex({static_cast<std::uint8_t>(i % 10), 0, 0, 0})) << i;
}

TEST(GsUsbStream, TenFramesWithoutEchoesFillTheQueueUntilTheEchoTimeOut) {
    {
        // Seven frames leave three of the ten slots free, so the batch of five goes out in part
        // and its error reports 3/5. The next single frame finds no slot and gets 0/1. The inner
        // block ends this session before the simulator is loaded again.
        Session s("device 1d50:606f\necho off\n");
        ASSERT_TRUE(s.worker);
        std::vector<CanTxFrame> seven(7, frame(0x1, {}));
        std::vector<CanTxFrame> five(5, frame(0x2, {9}));
        EXPECT_EQ(s.run(req::SendCanFrames{seven, 0}).index(), 0u);
        EXPECT_EQ(s.error(req::SendCanFrames{five, 0}),
                  "Native CAN TX queue full (10 pending USB completions); accepted=3/5");
        EXPECT_EQ(s.error(req::SendCanFrames{{frame(0x3, {})}, 0}),
                  "Native CAN TX queue full (10 pending USB completions); accepted=0/1");
        EXPECT_EQ(sent_frames().size(), 10u);
    }
    // With an echo time-out that has always passed, the slots of echoes that never
    // came are taken again, and the adapter is warned about once.
    testing_sim::load("device 1d50:606f\necho off\n");
    const CanOpenOptions options{500'000, std::nullopt, std::nullopt, false};
    auto conn = gs_usb_open("gs_usb:1d50:606f:*", options);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    // Built by hand because Session does not pass the third argument, the echo time-out. At 0 ms a
    // batch can take back the ten slots of the batch before it, so three rounds write 30 frames.
    GsUsbWorker worker(std::move(*conn), options, std::chrono::milliseconds(0));
    testing::internal::CaptureStderr();
    for (int round = 0; round < 3; ++round) {
        bool ends = false;
        auto r = worker.handle(req::SendCanFrames{std::vector<CanTxFrame>(10, frame(0x4, {1})), 0}, ends);
        ASSERT_EQ(r.index(), 0u) << std::get<1>(r).message;
    }
    // The captured text is compared whole, so a second warning would fail the test even though 20
    // slots were taken back.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gs_usb: no echo for a sent frame within 0 ms; its transmit slot is freed (the adapter may not echo "
              "frames)\n");
    EXPECT_EQ(sent_frames().size(), 30u);
}

TEST(GsUsbStream, SendRefusals) {
    // One refused send, with the error text it must give and the number of writes that may reach
    // the adapter before the refusal.
    struct Case {
        const char* name;
        std::string script;
        CanOpenOptions options;
        req::SendCanFrames request;
        std::string error;
        std::size_t written;  // bulk OUT transfers recorded
    };
    const CanOpenOptions classic{500'000, std::nullopt, std::nullopt, false};
    const CanOpenOptions listen{500'000, std::nullopt, std::nullopt, true};
    // The zero write counts show that flags and lengths are checked before anything is sent: in
    // the FD case the first frame is valid and still does not go out. Nine bytes is no CAN FD
    // payload length, as those jump from 8 to 12. A short write ends the batch, so the second
    // frame of that case is not attempted.
    const Case cases[] = {
        {"eleven frames",
         "device 1d50:606f\n",
         classic,
         {std::vector<CanTxFrame>(11, frame(1, {})), 0},
         "Native CAN batches are limited to 10 frames",
         0},
        {"time-out above a minute",
         "device 1d50:606f\n",
         classic,
         {{frame(1, {})}, 60001},
         "Native CAN batches are limited to 10 frames",
         0},
        {"FD frame on a classic channel",
         "device 1d50:606f\n",
         classic,
         {{frame(1, {}), frame(2, {1}, true)}, 0},
         std::string(kErrCanFlags),
         0},
        {"wrong length",
         "device 1d50:606f\n",
         CanOpenOptions{500'000, 2'000'000, std::nullopt, false},
         {{frame(1, std::vector<std::uint8_t>(9, 0), true)}, 0},
         std::string(kErrCanLength),
         0},
        {"listen-only",
         "device 1d50:606f\n",
         listen,
         {{frame(1, {})}, 0},
         "Cannot transmit in listen-only mode; accepted=0/1",
         0},
        {"short write",
         "device 1d50:606f\nbulk-out short=12\n",
         classic,
         {{frame(1, {}), frame(2, {})}, 0},
         "Short gs_usb bulk write; accepted=0/2",
         1},
        {"write fails",
         "device 1d50:606f\nbulk-out fail=-1\n",
         classic,
         {{frame(1, {})}, 0},
         "Input/Output Error; accepted=0/1",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(c.script, c.options);
        ASSERT_TRUE(s.worker);
        EXPECT_EQ(s.error(c.request), c.error);
        EXPECT_EQ(sent_frames().size(), c.written);
    }
    // The accepted side of the limits: 60000 ms is allowed where 60001 is not, and an empty batch
    // succeeds with 0 even on a listen-only channel.
    Session quiet("device 1d50:606f\n", listen);
    auto empty = quiet.run(req::SendCanFrames{{}, 60000});
    ASSERT_EQ(empty.index(), 0u);
    EXPECT_EQ(std::get<data::Integer>(std::get<0>(empty)).value, 0u);
}

TEST(GsUsbStream, FramesGoOutByteForByte) {
    Session s("device 1d50:606f\n", CanOpenOptions{500'000, 2'000'000, std::nullopt, false});
    ASSERT_TRUE(s.worker);
    std::vector<std::uint8_t> twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto r = s.run(req::SendCanFrames{
        {frame(0x7E0, twelve, true, true), CanTxFrame{0x18DAF110, {1, 2, 3, 4, 5, 6, 7, 8}, true}}, 0});
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r).message;
    auto frames = sent_frames();
    ASSERT_EQ(frames.size(), 2u);
    // Id 0x7E0 is written low byte first as E0070000, twelve data bytes become length code 09, and
    // 06 combines the FD and bit-rate-switch flags. The FD payload is filled up to 64 bytes: 12 of
    // data and 52 of zero, which are the 104 zero digits.
    EXPECT_EQ(frames[0], "00000000E0070000090006000102030405060708090A0B0C" + std::string(104, '0'));
    // An extended id carries bit 31 as well, so 0x18DAF110 becomes 0x98DAF110 and is written
    // 10F1DA98. The classic frame is not padded to 64 bytes: 12 of header and 8 of data make 20.
    EXPECT_EQ(frames[1], "0100000010F1DA98080000000102030405060708");
}

TEST(GsUsbStream, FramesBeforeAFaultArriveThenTheFaultIsSticky) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::uint32_t> before;  // ids delivered ahead of the fault
        std::string fault;
    };
    // Frame 103 in the first case and 104 in the stall case lie behind the fault and must not be
    // delivered. In the byte dumps FF FF FF FF stands where an echo has its slot number.
    const Case cases[] = {
        {"remote frame in the same transfer",
         "rx 100#01\nrx 101#02\nrx 102# rtr\nrx 103#03\n",
         {0x100, 0x101},
         "RTR frames are not represented by the bridge CAN API"},
        {"error frame",
         "rx 100#01\ntimeout\nrx 001#0000000000000000 err ts=1\n",
         {0x100},
         "gs_usb overflow/error frame: [FF, FF, FF, FF, 01, 00, 00, 20, 08, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, "
         "00, 01, 00, 00, 00]"},
        {"overflow flag",
         "rx 100#01\ntimeout\nrx 100# overflow ts=2\n",
         {0x100},
         "gs_usb overflow/error frame: [FF, FF, FF, FF, 00, 01, 00, 00, 00, 00, 01, 00, 00, 00, 00, 00, 00, 00, 00, "
         "00, 02, 00, 00, 00]"},
        {"stall", "rx 100#01\ntimeout\nstall\nrx 104#04\n", {0x100}, "Pipe error"},
        {"unplugged in the middle of a transfer",
         "rx 100#01\nrx 101#02\nunplug\n",
         {0x100, 0x101},
         "No such device (it may have been disconnected)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s("device 1d50:606f\n" + c.stream);
        ASSERT_TRUE(s.worker);
        s.drain_adapter();
        ASSERT_TRUE(s.worker->fault());
        EXPECT_EQ(*s.worker->fault(), c.fault);
        // Counts traced bulk-in attempts by their result marker. The first count is taken after
        // draining, as a baseline, since reaching the fault may itself have added such lines.
        const auto failed_reads = [] {
            std::size_t n = 0;
            for (const auto& l : testing_sim::trace_lines())
                if (l.find("bulk-in ep=81 -> ") != std::string::npos) ++n;
            return n;
        };
        const std::size_t failures = failed_reads();
        // Buffered frames come out first and without an error; the fault is answered only once the
        // buffer is empty.
        auto got = s.read(10);
        std::vector<std::uint32_t> ids;
        for (const auto& m : got) ids.push_back(m.arb_id);
        EXPECT_EQ(ids, c.before);
        EXPECT_EQ(s.error(req::ReadMessages{0, 256, 64}), c.fault);
        EXPECT_EQ(s.error(req::ReadMessages{10, 256, 64}), c.fault);  // still, and without waiting
        EXPECT_EQ(s.error(req::SendCanFrames{{frame(1, {})}, 0}), "Native CAN receive fault: " + c.fault);
        auto cfg = s.run(req::GetConfig{1});
        ASSERT_EQ(cfg.index(), 0u);  // other requests still work
        for (int i = 0; i < 50; ++i) s.worker->pump();
        EXPECT_EQ(failed_reads(), failures);  // a faulted adapter is not read again
    }
}

TEST(GsUsbStream, MalformedEchoOnAClassicChannelIsSkippedAlone) {
    // Slot 0's echo carries the FD flag but is a 20-byte frame, as a classic
    // channel's are; the four frames behind it arrive.
    Session s(
        "device 1d50:606f\nchunk 0\n"
        "rx-hex 000000002301000001000200AA0000000000000000000000\n"
        "rx 100#01\nrx 101#02\nrx 102#03\nrx 103#04\n");
    // The raw record is 24 bytes long. Sizing it by its FD flag would reach past those bytes and
    // swallow frames queued behind it, so all four arriving shows that the classic size was used.
    ASSERT_TRUE(s.worker);
    testing::internal::CaptureStderr();
    s.drain_adapter();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("gs_usb: skipped an echo frame with the FD flag on a Classic CAN channel: [00, 00, 00, 00, 23"),
              std::string::npos)
        << err;
    auto got = s.read(0);
    ASSERT_EQ(got.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].arb_id, 0x100 + i);
    EXPECT_FALSE(s.worker->fault());
}

TEST(GsUsbStream, OverflowIsReportedOnceAndBufferedFramesStillArrive) {
    Session s("device 1d50:606f\nflood 65537\ntimeout\nflood 5\n");
    ASSERT_TRUE(s.worker);
    // Stops at the scripted time-out between the floods. drain_adapter() would run on into the
    // second flood, and the count of 1, from 65537 frames into room for 65536, could not be
    // observed.
    while (s.worker->pump()) {}
    EXPECT_EQ(s.worker->buffer().dropped, 1u);
    EXPECT_EQ(s.error(req::ReadMessages{0, 256, 256}), "Native CAN RX overflow: 1 frames dropped");
    s.drain_adapter();  // five more: six dropped in all
    // The notice gives the running total, 1 + 5 = 6, and not just the frames lost since the last
    // notice.
    EXPECT_EQ(s.error(req::ReadMessages{0, 256, 256}), "Native CAN RX overflow: 6 frames dropped");
    // Then the buffered frames, oldest first, and no further notice. Each flood numbers
    // its frames from 0: the first lost its six oldest.
    std::uint64_t total = 0;
    for (;;) {
        auto got = s.read(0);
        if (got.empty()) break;
        for (const auto& m : got) {
            std::uint64_t seq = 0;
            // The sequence number fills the eight data bytes, low byte first, so the loop starts
            // at byte 7.
            for (int i = 7; i >= 0; --i) seq = seq << 8 | m.data[static_cast<std::size_t>(i)];
            // The first flood ran from 0 to 65536 and lost 0 to 5, which leaves 65531 frames:
            // record 0 must be 6 and record 65530 must be 65536. Record 65531 is then frame 0 of
            // the second flood.
            const std::uint64_t want = total < 65531 ? total + 6 : total - 65531;
            ASSERT_EQ(seq, want) << "record " << total;
            ++total;
        }
    }
    EXPECT_EQ(total, 65536u);
    EXPECT_FALSE(s.worker->fault());
    EXPECT_EQ(s.run(req::SendCanFrames{{frame(1, {})}, 0}).index(), 0u);  // sending goes on
}

TEST(GsUsbStream, Requests) {
    Session classic("device 1d50:606f\n", CanOpenOptions{250'000, std::nullopt, std::nullopt, false});
    Session fd("device 1d50:606f\n", CanOpenOptions{500'000, 2'000'000, std::nullopt, false});
    ASSERT_TRUE(classic.worker && fd.worker);
    // Turns an error reply into -1, which none of the expected rates can equal.
    auto integer = [](Session& s, Request r) -> std::int64_t {
        auto reply = s.run(std::move(r));
        if (reply.index() != 0) return -1;
        return std::get<data::Integer>(std::get<0>(reply)).value;
    };
    EXPECT_EQ(integer(classic, req::GetConfig{1}), 250000);
    // Without a data rate, parameter 0x805C falls back to the nominal 250000; on the FD channel it
    // gives the data rate of 2000000. GetDataRate answers the nominal 500000 even there.
    EXPECT_EQ(integer(classic, req::GetConfig{0x805C}), 250000);
    EXPECT_EQ(integer(fd, req::GetConfig{0x805C}), 2000000);
    EXPECT_EQ(integer(fd, req::GetDataRate{}), 500000);
    EXPECT_EQ(classic.error(req::GetConfig{2}), std::string(kErrUnsupported));
    for (Request r : {Request{req::ClearBuffers{}}, Request{req::SendMessage{}}, Request{req::OpenNativeCan{}},
                      Request{req::SetConfig{1, 1}}})
        EXPECT_EQ(classic.error(std::move(r)), std::string(kErrUnsupported));
    auto v = classic.run(req::ReadVersion{});
    ASSERT_EQ(v.index(), 0u);
    EXPECT_EQ(std::get<data::Version>(std::get<0>(v)).info, (VersionInfo{"not queried", "1.1.0", "native gs_usb"}));
}

TEST(GsUsbStream, CloseOnceThenNothing) {
    Session s("device 1d50:606f\n");
    ASSERT_TRUE(s.worker);
    bool ends = false;
    auto r = s.worker->handle(req::Close{}, ends);
    EXPECT_TRUE(ends);
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), ResponseData{data::None{}});
    auto before = testing_sim::trace_lines();
    // The channel is reset before the interface is released, and both are already done when the
    // Close reply arrives.
    EXPECT_TRUE(in_order(before, {testing_sim::kModeReset, "release 0 -> 0"}));
    // Shutdown after Close still succeeds. The trace is compared after the worker is destroyed
    // too, so its single extra line rules out a second reset or release by either step.
    auto again = s.worker->handle(req::Shutdown{}, ends);
    EXPECT_EQ(again.index(), 0u);
    s.worker.reset();
    auto after = testing_sim::trace_lines();
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.back(), "d0 close");
}

TEST(GsUsbStream, CloseAfterUnplugAnswersTheUsbText) {
    Session s("device 1d50:606f\nunplug\n");
    ASSERT_TRUE(s.worker);
    // The worker has to meet the unplug before Close is asked; Close then passes the USB error on
    // instead of reporting success.
    s.drain_adapter();
    EXPECT_EQ(s.error(req::Close{}), "No such device (it may have been disconnected)");
}

}  // namespace
}  // namespace passrelay::gs_usb
