// Opening adapters of the simulated libusb: the selector, device matching, the
// descriptors, the control requests in order, and what every failure leaves behind.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gs_usb/device.hpp"
#include "gs_usb/timing.hpp"
#include "protocol/can_rules.hpp"
#include "sim_session.hpp"

namespace passrelay::gs_usb {
namespace {

using testing_sim::in_order;
using testing_sim::kModeReset;

// Options without a data rate, which ask for a Classic CAN channel.
CanOpenOptions classic(std::uint32_t rate = 500'000, bool listen_only = false) {
    return CanOpenOptions{rate, std::nullopt, std::nullopt, listen_only};
}
// A data rate beside the nominal one is what asks for CAN FD.
CanOpenOptions fd(std::uint32_t nominal, std::uint32_t data) {
    return CanOpenOptions{nominal, data, std::nullopt, false};
}

// Computes the expected payload of a timing request with find_bit_timing itself, so the cases that
// use it check which request, clock and limits went in, not the solver's choice. The five words
// make 20 little-endian bytes. The result is dereferenced unchecked, so the rate must have an
// exact timing: 333333 at 40 MHz would not do, since 40000000 / 333333 is not a whole number.
std::string timing_words(std::uint8_t request, std::uint32_t clock, const GsUsbTimingLimits& l, std::uint32_t rate) {
    auto t = find_bit_timing(request, clock, pack_limits(l), rate);
    const std::uint32_t w[5] = {t->prop, t->phase1, t->phase2, t->sjw, t->brp};
    return testing_sim::hex(pack_u32_le(w));
}

constexpr const char* kOne = "device 1d50:606f\nserial 003A00\nproduct CAN adapter\n";

// One attempt to open: the script sets up the simulated adapters, then selector and options go to
// gs_usb_open. The members are filled by position.
struct OpenCase {
    const char* name;
    std::string script;
    std::string selector;
    CanOpenOptions options;
    std::string error;               // "" = opens
    // Pieces of trace lines, not whole ones, and other lines may lie between them; an empty list
    // expects nothing in particular. The blank at the end of "req=1 " keeps it from matching
    // req=10 or req=11.
    std::vector<std::string> trace;  // in this order
    bool claimed = false;            // a failure after the claim: reset, release, close last
};

// The selector is split at its first three colons, so gs_usb:1d50:606f:00:3A asks for serial
// 00:3A. The ids are hexadecimal and must fit 16 bits, with leading zeros and a plus sign
// accepted: +1D50 and 0606F name the same device as 1d50 and 606f, while 10000 is too large.
// Digits are taken from left to right and the first problem decides the error, which is why 10000z
// reports the size and 1dz0 the digit.
TEST(GsUsbOpen, Scenarios) {
    const std::string lim = " limits 1 16 1 8 4 1 1024 1\n";
    // A serial can only be read from an open device, so matching by serial opens and closes the
    // candidates that have one and then opens the chosen one again; with * the sole candidate is
    // opened once. The feature words are 0x5B3 with bits taken away: 0x5B2 lacks 0x1
    // (listen-only), 0x503 lacks 0x10 (time stamps), 0x4B3 lacks 0x100 (FD) and 0x1B3 lacks 0x400
    // (extended constants).
    const OpenCase cases[] = {
        {"three fields",
         kOne,
         "gs_usb:1d50:606f",
         classic(),
         "Use gs_usb:VID:PID:SERIAL from EnumerateNativeCanDevices",
         {}},
        {"colons after the third belong to the serial",
         kOne,
         "gs_usb:1d50:606f:00:3A",
         classic(),
         "Expected exactly one gs_usb 1d50:606f; found 0",
         {"d0 open -> 0", "d0 close"}},
        {"kind in capitals",
         kOne,
         "GS_USB:1d50:606f:*",
         classic(),
         "Use gs_usb:VID:PID:SERIAL from EnumerateNativeCanDevices",
         {}},
        {"empty vendor", kOne, "gs_usb::606f:*", classic(), "cannot parse integer from empty string", {}},
        {"lone plus", kOne, "gs_usb:+:606f:*", classic(), "invalid digit found in string", {}},
        {"minus sign", kOne, "gs_usb:-1:606f:*", classic(), "invalid digit found in string", {}},
        {"product too large", kOne, "gs_usb:1d50:10000:*", classic(), "number too large to fit in target type", {}},
        {"bad digit after good ones", kOne, "gs_usb:1dz0:606f:*", classic(), "invalid digit found in string", {}},
        {"too large before a bad digit",
         kOne,
         "gs_usb:1d50:10000z:*",
         classic(),
         "number too large to fit in target type",
         {}},
        {"vendor read before product", kOne, "gs_usb:x:10000:*", classic(), "invalid digit found in string", {}},
        {"vendor name present",
         kOne,
         "gs_usb:1d50:606f:*",
         CanOpenOptions{500000, std::nullopt, std::string(), false},
         "Native CAN selects the device using selector; omit the vendor device_name",
         {}},
        {"options checked first", kOne, "nonsense", classic(0), std::string(kErrBitrate), {}},
        {"plus and capitals in the ids", kOne, "gs_usb:+1D50:0606F:*", classic(), "", {"d0 open -> 0"}},
        {"serial matches byte for byte",
         kOne,
         "gs_usb:1d50:606f:003A00",
         classic(),
         "",
         {"d0 open -> 0", "d0 close", "d0 open -> 0", "d0 claim 0 -> 0"}},
        {"serial differs in case",
         kOne,
         "gs_usb:1d50:606f:003a00",
         classic(),
         "Expected exactly one gs_usb 1d50:606f; found 0",
         {"d0 open -> 0", "d0 close"}},
        {"two adapters and any serial",
         "device 1d50:606f\ndevice 1d50:606f\n",
         "gs_usb:1d50:606f:*",
         classic(),
         "Expected exactly one gs_usb 1d50:606f; found 2",
         {}},
        {"other ids do not count",
         "device 1d50:606f\ndevice 1d50:606d\n",
         "gs_usb:1d50:606f:*",
         classic(),
         "",
         {"d0 open -> 0"}},
        {"an adapter that cannot open is skipped for a serial",
         "device 1d50:606f\nserial AAA\nopen -3\ndevice 1d50:606f\nserial BBB\n",
         "gs_usb:1d50:606f:BBB",
         classic(),
         "",
         {"d0 open -> -3", "d1 open -> 0", "d1 close", "d1 open -> 0", "d1 claim 0 -> 0"}},
        {"an adapter without a serial string never matches one",
         "device 1d50:606f\nserial none\n",
         "gs_usb:1d50:606f:X",
         classic(),
         "Expected exactly one gs_usb 1d50:606f; found 0",
         {}},
        {"an unreadable serial never matches",
         "device 1d50:606f\nserial unreadable\n",
         "gs_usb:1d50:606f:X",
         classic(),
         "Expected exactly one gs_usb 1d50:606f; found 0",
         {"d0 open -> 0", "d0 close"}},
        {"any serial opens an adapter that fails the open",
         "device 1d50:606f\nopen -3\n",
         "gs_usb:1d50:606f:*",
         classic(),
         "Open gs_usb: Access denied (insufficient permissions); a compatible Windows USB driver is required",
         {"d0 open -> -3"}},
        {"a serial with colons is opened by its serial",
         "device 1d50:606f\nserial AB:CD\ndevice 1d50:606f\nserial AB\n",
         "gs_usb:1d50:606f:AB:CD",
         classic(),
         "",
         {"d0 open -> 0", "d0 close", "d1 open -> 0", "d1 close", "d0 open -> 0", "d0 claim 0 -> 0"}},
        {"no interface", "device 1d50:606f\nconfig none\n", "gs_usb:1d50:606f:*", classic(), "No USB interface", {}},
        {"no alternate-setting list",
         "device 1d50:606f\nconfig no-altsetting-list\n",
         "gs_usb:1d50:606f:*",
         classic(),
         "No USB interface",
         {}},
        {"no alternate setting",
         "device 1d50:606f\nconfig no-altsetting\n",
         "gs_usb:1d50:606f:*",
         classic(),
         "No USB interface descriptor",
         {}},
        {"no bulk IN", "device 1d50:606f\nendpoints 83/int 02\n", "gs_usb:1d50:606f:*", classic(), "No bulk-IN", {}},
        {"no bulk OUT", "device 1d50:606f\nendpoints 81 03/int\n", "gs_usb:1d50:606f:*", classic(), "No bulk-OUT", {}},
        {"configuration unreadable",
         "device 1d50:606f\nconfig fail=-1\n",
         "gs_usb:1d50:606f:*",
         classic(),
         "Input/Output Error",
         {}},
        {"first bulk endpoints win, interface number from the descriptor",
         "device 1d50:606f\ninterface 2\nendpoints 85/int 82 01 83 04\n",
         "gs_usb:1d50:606f:*",
         classic(),
         "",
         {"d0 claim 2 -> 0", "req=0 value=1 index=2 len=4 data=EFBE0000 -> 4", "bulk-in ep=82"}},
        {"claim refused",
         "device 1d50:606f\nclaim -6\n",
         "gs_usb:1d50:606f:*",
         classic(),
         "Resource busy",
         {"d0 claim 0 -> -6", "d0 close"}},
        {"host format short",
         "device 1d50:606f\ncontrol 0 short=2\n",
         "gs_usb:1d50:606f:*",
         classic(),
         "Short gs_usb control write",
         {"req=0 value=1 index=0 len=4 data=EFBE0000 -> 2"},
         true},
        {"mode reset fails",
         "device 1d50:606f\ncontrol 2 fail=-9 times=1\n",
         "gs_usb:1d50:606f:*",
         classic(),
         "Pipe error",
         {"req=2 value=0 index=0 len=8 data=0000000000000000 -> -9"},
         true},
        {"constants short",
         "device 1d50:606f\ncontrol 4 short=39\n",
         "gs_usb:1d50:606f:*",
         classic(),
         "Short gs_usb capability read: 39/40",
         {},
         true},
        {"listen-only unsupported",
         "device 1d50:606f\nfeatures 0x5B2\n",
         "gs_usb:1d50:606f:*",
         classic(500000, true),
         "gs_usb does not support listen-only",
         {"req=4"},
         true},
        {"listen-only started",
         "device 1d50:606f\nfeatures 0x5B3\n",
         "gs_usb:1d50:606f:*",
         classic(500000, true),
         "",
         {"req=2 value=0 index=0 len=8 data=0100000011000000 -> 8"}},
        {"no time stamps when not advertised",
         "device 1d50:606f\nfeatures 0x503\n",
         "gs_usb:1d50:606f:*",
         classic(),
         "",
         {"req=2 value=0 index=0 len=8 data=0100000000000000 -> 8"}},
        {"no timing for the rate",
         "device 1d50:606f\n",
         "gs_usb:1d50:606f:*",
         classic(333333),
         "No exact gs_usb timing for 333333",
         {"req=4"},
         true},
        {"stale input flushed before the start",
         "device 1d50:606f\nstale 123#01\nstale 124#02\nstale 125#03\n",
         "gs_usb:1d50:606f:*",
         classic(),
         "",
         {"req=1 ", "bulk-in ep=81 stale -> 0 60", "bulk-in ep=81 timeout=10 -> -7", "data=0100000010000000"}},
        {"FD open at 1M/5M",
         "device 1d50:606f\nfeatures 0x5B3\n",
         "gs_usb:1d50:606f:*",
         fd(1'000'000, 5'000'000),
         "",
         {"req=1 value=0 index=0 len=20 data=" + timing_words(1, 40'000'000, {1, 16, 1, 8, 4, 1, 1024, 1}, 1'000'000),
          "req=11 value=0 index=0 len=72 -> 72",
          "req=10 value=0 index=0 len=20 data=" + timing_words(10, 40'000'000, {1, 16, 1, 8, 4, 1, 1024, 1}, 5'000'000),
          "req=2 value=0 index=0 len=8 data=0100000010010000 -> 8"}},
        {"data phase from the extended block's own clock and limits",
         "device 1d50:606f\nclock 80000000\ndata-clock 40000000\ndata-limits 1 32 1 16 8 1 32 1\n",
         "gs_usb:1d50:606f:*",
         fd(500'000, 2'000'000),
         "",
         {"req=10 value=0 index=0 len=20 data=" +
          timing_words(10, 40'000'000, {1, 32, 1, 16, 8, 1, 32, 1}, 2'000'000)}},
        {"FD not advertised: the nominal timing was already written",
         "device 1d50:606f\nfeatures 0x4B3\n",
         "gs_usb:1d50:606f:*",
         fd(500'000, 2'000'000),
         "gs_usb does not advertise CAN FD",
         {"req=1 "},
         true},
        {"FD without extended constants",
         "device 1d50:606f\nfeatures 0x1B3\n",
         "gs_usb:1d50:606f:*",
         fd(500'000, 2'000'000),
         "Native gs_usb FD requires extended timing constants",
         {"req=1 "},
         true},
        {"legacy FD adapter without extended constants",
         "device 1d50:606f\nfeatures 0x5B3\nclock 40000000\ncontrol 11 fail=-9\n",
         "gs_usb:1d50:606f:*",
         fd(500'000, 2'000'000),
         "",
         {"req=11 value=0 index=0 len=72 -> -9",
          "req=10 value=0 index=0 len=20 data=" + timing_words(10, 40'000'000, kLegacyDataLimits, 2'000'000)}},
        {"the same adapter at 80 MHz",
         "device 1d50:606f\nfeatures 0x5B3\nclock 80000000\ncontrol 11 fail=-9\n",
         "gs_usb:1d50:606f:*",
         fd(500'000, 2'000'000),
         "Pipe error",
         {"req=11"},
         true},
        {"a short extended block on another product",
         "device 1d50:606d\nfeatures 0x5B3\ncontrol 11 short=40\n",
         "gs_usb:1d50:606d:*",
         fd(500'000, 2'000'000),
         "Short gs_usb capability read: 40/72",
         {"req=11"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_sim::load(c.script);
        {
            // The inner block ends the connection before the trace is read: after a successful
            // open, the reset, release and close are written only when conn is destroyed.
            auto conn = gs_usb_open(c.selector, c.options);
            if (c.error.empty()) {
                // A fatal assertion leaves the whole test, so the rows after a failing one are not
                // run.
                ASSERT_TRUE(conn.has_value()) << conn.error();
            } else {
                ASSERT_FALSE(conn.has_value());
                EXPECT_EQ(conn.error(), c.error);
            }
        }
        auto trace = testing_sim::trace_lines();
        EXPECT_TRUE(in_order(trace, c.trace));
        // A successful open and a failure after the claim must end alike, because in both the
        // interface is held and the mode may have been changed. For a failing row claimed must be
        // set by hand: without it, the check further down expects no control request at all.
        if (c.claimed || c.error.empty()) {
            // Whatever ends the connection after the claim: mode reset, release, close.
            ASSERT_GE(trace.size(), 3u);
            // Counted from the end, because the number of requests before it differs from row to
            // row. The size check above keeps the unsigned index from wrapping below zero.
            EXPECT_NE(trace[trace.size() - 3].find(kModeReset), std::string::npos) << trace[trace.size() - 3];
            EXPECT_NE(trace[trace.size() - 2].find("release"), std::string::npos);
            EXPECT_NE(trace.back().find("close"), std::string::npos);
        }
        // A refused claim belongs here as well: the device was opened and has to be closed, but no
        // control request may go out for an interface that is not held.
        if (!c.claimed && !c.error.empty()) {
            // Refused before the claim: no request reached the adapter.
            for (const auto& line : trace) EXPECT_EQ(line.find("ctrl-"), std::string::npos) << line;
        }
    }
}

// Compares the complete trace and the complete standard error of one classic open and close, where
// the table above checks selected lines, so an extra request or message fails here. The order is
// part of the contract: host format, mode reset, constants, timing, flush of old input, start.
TEST(GsUsbOpen, ExactSequenceAndDiagnostics) {
    testing_sim::load(kOne);
    testing::internal::CaptureStderr();
    {
        auto conn = gs_usb_open("gs_usb:1d50:606f:*", classic());
        ASSERT_TRUE(conn.has_value()) << conn.error();
        EXPECT_EQ((*conn)->ep_in, 0x81);
        EXPECT_EQ((*conn)->ep_out, 0x02);
        // The features 0x5B3 include 0x10, so hardware time stamps are on. FD stays off, although
        // 0x100 is set too, because no data rate was asked for.
        EXPECT_TRUE((*conn)->hw_timestamps);
        EXPECT_FALSE((*conn)->fd);
    }
    // Read after the block, so a message written while closing would be in it and fail the
    // comparison.
    const std::string err = testing::internal::GetCapturedStderr();
    // The timing line can be checked by hand: one sync quantum plus 3 + 4 + 2 makes 10 quanta per
    // bit, and 40000000 / (8 * 10) is 500000.
    EXPECT_EQ(err,
              "gs_usb 1d50:606f: features=0x5B3, clock=40000000 Hz\n"
              "gs_usb timing 500000: prop=3 phase1=4 phase2=2 sjw=2 brp=8\n");
    // The start request holds two little-endian words, mode 1 and flags 0x10 for time stamps. In
    // the table above the flags are 0x11 with listen-only added and 0x110 for FD with time stamps.
    // The last three lines are written when conn goes out of scope.
    const std::vector<std::string> want = {
        "d0 open -> 0",
        "d0 claim 0 -> 0",
        "d0 ctrl-out type=0x41 req=0 value=1 index=0 len=4 data=EFBE0000 -> 4",
        "d0 ctrl-out type=0x41 req=2 value=0 index=0 len=8 data=0000000000000000 -> 8",
        "d0 ctrl-in type=0xC1 req=4 value=0 index=0 len=40 -> 40",
        "d0 ctrl-out type=0x41 req=1 value=0 index=0 len=20 data=0300000004000000020000000200000008000000 -> 20",
        "d0 bulk-in ep=81 timeout=10 -> -7",
        "d0 ctrl-out type=0x41 req=2 value=0 index=0 len=8 data=0100000010000000 -> 8",
        "d0 ctrl-out type=0x41 req=2 value=0 index=0 len=8 data=0000000000000000 -> 8",
        "d0 release 0 -> 0",
        "d0 close",
    };
    EXPECT_EQ(testing_sim::trace_lines(), want);
}

// Request 11 fails with a pipe error and the release with a missing device, yet the open must
// succeed. The first failure falls back to fixed data-phase limits. The second happens while the
// connection is being destroyed, where no result can be returned, so it is reported on standard
// error.
TEST(GsUsbOpen, LegacyFallbackAndCloseFailureAreReported) {
    testing_sim::load("device 1d50:606f\nfeatures 0x5B3\ncontrol 11 fail=-9\nrelease -4\n");
    testing::internal::CaptureStderr();
    {
        // A data rate is needed here, as a classic open never sends request 11.
        auto conn = gs_usb_open("gs_usb:1d50:606f:*", fd(500'000, 2'000'000));
        ASSERT_TRUE(conn.has_value()) << conn.error();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Searched for and not compared whole, because an open also writes its feature and timing
    // lines.
    EXPECT_NE(err.find("legacy candleLightFD BT_CONST_EXT: Pipe error; using existing dunmarra data-phase limits\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("gs_usb close failed: No such device (it may have been disconnected)\n"), std::string::npos)
        << err;
    // The release is tried once, even though it failed.
    int releases = 0;
    // Counts over the whole trace, so a second attempt by a later cleanup step would make it 2.
    for (const auto& l : testing_sim::trace_lines()) releases += l.find("release") != std::string::npos;
    EXPECT_EQ(releases, 1);
}

}  // namespace
}  // namespace passrelay::gs_usb
