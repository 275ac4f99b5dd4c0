// The frame codec and the cutting of received bytes into records, without USB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gs_usb/frame.hpp"
#include "gs_usb/timing.hpp"

namespace passrelay::gs_usb {
namespace {

using Clock = std::chrono::steady_clock;

// A frame as the adapter would send it. The tests fill the members by position, so their order
// matters.
struct RxFrame {
    std::uint32_t echo_id = kEchoIdRx;
    std::uint32_t can_id = 0;
    std::uint8_t dlc = 0;
    std::uint8_t flags = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t ts = 0;
    std::size_t room = 0;  // payload bytes on the wire; 0: as the FD flag says
};

// Adapter-side bytes of one frame, written out field by field.
std::vector<std::uint8_t> wire(const RxFrame& f, bool stamped) {
    std::vector<std::uint8_t> b;
    auto u32 = [&](std::uint32_t v) {
        // Lowest byte first, whatever the host's own byte order: 0x123 becomes 23 01 00 00.
        for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    };
    u32(f.echo_id);
    u32(f.can_id);
    // These four bytes complete the 12-byte header, with dlc at offset 8 and the flags at offset
    // 10.
    b.insert(b.end(), {f.dlc, 0, f.flags, 0});
    // A nonzero room overrides the flag, which allows a frame that claims FD but carries 8 payload
    // bytes. A stamped frame is thus 12 + 8 + 4 = 24 bytes, or 12 + 64 + 4 = 80 with the FD flag.
    const std::size_t room = f.room ? f.room : (f.flags & kFlagFd) ? 64 : 8;
    for (std::size_t i = 0; i < room; ++i) b.push_back(i < f.data.size() ? f.data[i] : 0);
    if (stamped) u32(f.ts);
    return b;
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The slot goes out as the first word, the echo id, and an extended id gets bit 31 set: 0x18DAF110
// becomes 0x98DAF110, sent as 10 F1 DA 98. FD lengths turn into DLC codes, 12 bytes to 9 and 64
// bytes to 15. The size depends on the frame kind and not on the data: 12 + 8 = 20 for classic, 12
// + 64 = 76 for FD.
TEST(GsUsbFrame, HostFramesAreLaidOutByteForByte) {
    struct Case {
        const char* name;
        CanTxFrame frame;
        std::uint32_t slot;
        std::vector<std::uint8_t> head;  // first 12 bytes
        std::size_t size;
    };
    const Case cases[] = {
        {"classic 8 bytes",
         {0x123, {1, 2, 3, 4, 5, 6, 7, 8}, false, false, false},
         0,
         {0, 0, 0, 0, 0x23, 0x01, 0, 0, 8, 0, 0, 0},
         20},
        {"extended id in slot 9",
         {0x18DAF110, {0xAA}, true, false, false},
         9,
         {9, 0, 0, 0, 0x10, 0xF1, 0xDA, 0x98, 1, 0, 0, 0},
         20},
        {"FD 12 bytes with BRS",
         {0x7E0, std::vector<std::uint8_t>(12, 0x55), false, true, true},
         3,
         {3, 0, 0, 0, 0xE0, 0x07, 0, 0, 9, 0, 0x06, 0},
         76},
        {"FD 64 bytes without BRS",
         {0x10, std::vector<std::uint8_t>(64, 0x11), false, true, false},
         1,
         {1, 0, 0, 0, 0x10, 0, 0, 0, 15, 0, 0x02, 0},
         76},
    };
    for (const auto& c : cases) {
        auto b = encode_tx_frame(c.frame, c.slot);
        ASSERT_EQ(b.size(), c.size) << c.name;
        EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 12), c.head) << c.name;
        std::vector<std::uint8_t> payload(b.begin() + 12, b.end());
        std::vector<std::uint8_t> want = c.frame.data;
        want.resize(c.size - 12, 0);
        EXPECT_EQ(payload, want) << c.name;
    }
}

TEST(GsUsbFrame, HexListPutsABlankAfterEachComma) {
    const std::uint8_t b[] = {0x01, 0xAB, 0x00};
    EXPECT_EQ(hex_list(b), "[01, AB, 00]");
    EXPECT_EQ(hex_list({}), "[]");
}

// One decoding scenario: each entry of reads is appended to the same connection and decoded before
// the next, so counts needs one entry per read. An error is expected from the last decode alone.
struct DecodeCase {
    const char* name;
    bool fd;
    bool stamped;
    std::vector<std::vector<std::uint8_t>> reads;  // bytes appended before each decode
    std::vector<std::size_t> counts;               // records per decode (the last one's also before its error)
    std::string error;                             // of the last decode
    std::size_t left = 0;                          // bytes kept after the last decode
    std::string reported = "";                     // standard error
};

TEST(GsUsbFrame, DecodeTable) {
    const auto a = wire({kEchoIdRx, 0x100, 2, 0, {1, 2}, 10}, true);
    const auto b = wire({kEchoIdRx, 0x101, 3, 0, {3, 4, 5}, 20}, true);
    const auto fd = wire({kEchoIdRx, 0x102, 9, kFlagFd, std::vector<std::uint8_t>(12, 7), 30}, true);
    const auto echo = wire({4, 0x555, 1, 0, {9}, 40}, true);
    // What a classic channel's adapter sent with a stray FD flag: still 24 bytes.
    const auto fd_echo_on_classic = wire({0, 0x555, 1, kFlagFd, {9}, 40, 8}, true);
    // The cut falls right after the header, so the frame's size can be known while 12 of its 24
    // bytes are still to come.
    const std::vector<std::uint8_t> half_b(b.begin(), b.begin() + 12);
    const std::vector<std::uint8_t> rest_b(b.begin() + 12, b.end());
    // The left column shows what an error consumes. With a remote frame between a and b, both a
    // and the remote frame are gone and the 24 bytes of b stay. An FD frame on a classic channel
    // is cut at 24 of its 80 bytes, leaving 56. In the id word, 0x20000000 marks an error frame,
    // which fails even with echo id 2, and 0x40000000 marks a remote frame.
    const DecodeCase cases[] = {
        {"one and a half frames, then the rest", false, true, {join({a, half_b}), rest_b}, {1, 1}, "", 0},
        {"fewer than 12 bytes wait", false, true, {std::vector<std::uint8_t>(a.begin(), a.begin() + 11)}, {0}, "", 11},
        {"FD size read from the flags byte", true, true, {join({fd, a}), {}}, {2, 0}, "", 0},
        {"echoes are not records", false, true, {join({a, echo, b})}, {2}, "", 0},
        {"an echo with the FD flag on a classic channel is skipped alone",
         false,
         true,
         {join({a, fd_echo_on_classic, b, a, b, a})},
         {5},
         "",
         0,
         "gs_usb: skipped an echo frame with the FD flag on a Classic CAN channel: [00, 00, 00, 00, 55, 05, 00, 00, "
         "01, 00, 02, 00, 09, 00, 00, 00, 00, 00, 00, 00, 28, 00, 00, 00]\n"},
        {"error frame",
         false,
         true,
         {join({a, wire({kEchoIdRx, 0x20000000 | 0x5, 8, 0, {}, 1}, true)})},
         {1},
         "gs_usb overflow/error frame: [FF, FF, FF, FF, 05, 00, 00, 20, 08, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, "
         "00, 01, 00, 00, 00]"},
        {"overflow flag, no time stamps",
         false,
         false,
         {wire({kEchoIdRx, 0x7, 0, kFlagOverflow, {}, 0}, false)},
         {0},
         "gs_usb overflow/error frame: [FF, FF, FF, FF, 07, 00, 00, 00, 00, 00, 01, 00, 00, 00, 00, 00, 00, 00, 00, "
         "00]"},
        {"error frame echoed still fails",
         false,
         true,
         {wire({2, 0x20000000, 0, 0, {}, 0}, true)},
         {0},
         "gs_usb overflow/error frame: [02, 00, 00, 00, 00, 00, 00, 20, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, "
         "00, 00, 00, 00, 00]"},
        {"remote frame keeps the records before it",
         false,
         true,
         {join({a, wire({kEchoIdRx, 0x40000123, 0, 0, {}, 0}, true), b})},
         {1},
         "RTR frames are not represented by the bridge CAN API",
         24},
        {"dlc 16", true, true, {wire({kEchoIdRx, 0x1, 16, 0, {}, 0}, true)}, {0}, "Invalid gs_usb DLC"},
        {"classic dlc 9", false, true, {wire({kEchoIdRx, 0x1, 9, 0, {}, 0}, true)}, {0}, "Invalid gs_usb frame length"},
        {"FD frame on a classic channel is cut as a classic one",
         false,
         true,
         {join({a, fd})},
         {1},
         "FD packet on a Classic CAN channel",
         56},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection per case, but one for all its reads, so the half frame left by the
        // first decode is completed by the second.
        GsUsbConnection conn;
        conn.fd = c.fd;
        conn.hw_timestamps = c.stamped;
        testing::internal::CaptureStderr();
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            conn.rx_pending.insert(conn.rx_pending.end(), c.reads[i].begin(), c.reads[i].end());
            std::vector<CanMessage> out;
            auto got = decode_pending(conn, Clock::now(), out);
            const bool last = i + 1 == c.reads.size();
            if (last && !c.error.empty()) {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error(), c.error);
            } else {
                EXPECT_TRUE(got.has_value()) << got.error();
            }
            EXPECT_EQ(out.size(), c.counts[i]) << "decode " << i;
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.reported);
        // Bytes before rx_head are consumed but may still lie in the buffer, so what is left is
        // the difference and not the buffer's size.
        EXPECT_EQ(conn.rx_pending.size() - conn.rx_head, c.left);
    }
}

TEST(GsUsbFrame, RecordFields) {
    GsUsbConnection conn;
    conn.fd = true;
    conn.hw_timestamps = true;
    // The first frame sets bit 31 of the id and three flags at once. The second is a plain classic
    // frame, to show that the length is taken from each frame and not from the connection's fd
    // setting.
    auto bytes = join({wire({kEchoIdRx, 0x80000000u | 0x18DAF110, 15, kFlagFd | kFlagBrs | kFlagEsi,
                             std::vector<std::uint8_t>(64, 0xEE), 5},
                            true),
                       wire({kEchoIdRx, 0x7DF, 3, 0, {1, 2, 3}, 6}, true)});
    conn.rx_pending = bytes;
    std::vector<CanMessage> got;
    ASSERT_TRUE(decode_pending(conn, Clock::now(), got).has_value());
    ASSERT_EQ(got.size(), 2u);
    const CanMessage& f = got[0];
    EXPECT_EQ(f.arb_id, 0x18DAF110u);
    EXPECT_EQ(f.raw_arb_id, 0x18DAF110u);
    EXPECT_TRUE(f.extended);
    EXPECT_EQ(f.data, std::vector<std::uint8_t>(64, 0xEE));
    // data_size counts four bytes more than the payload: 64 + 4 here and 3 + 4 for the classic
    // frame below.
    EXPECT_EQ(f.data_size, 68u);
    EXPECT_EQ(f.protocol_id, 0x8011u);
    EXPECT_EQ(f.rx_status, 0x100u | 0x100000u | 0x80000u | 0x200000u);
    EXPECT_EQ(f.timestamp_us, 5u);
    // A classic frame on an FD channel: 24 bytes, FD protocol id, no FD bit.
    const CanMessage& c = got[1];
    EXPECT_EQ(c.data, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(c.data_size, 7u);
    EXPECT_EQ(c.protocol_id, 0x8011u);
    EXPECT_EQ(c.rx_status, 0u);
    EXPECT_FALSE(c.extended);
}

// The 32-bit counter is widened to 64 bits by comparing each value with the one before it. From
// 0xF0000000 back to 0x10 is a step of 0xEFFFFFF0, more than 0x80000000, so a second wrap is
// counted and the result is 0x200000010. The steps build on each other, so reordering them changes
// the expected values.
TEST(GsUsbFrame, HardwareTimeStampsUnwrap) {
    struct Step {
        std::uint32_t counter;
        std::uint64_t want;
    };
    const Step steps[] = {
        {0xFFFFFF00u, 0xFFFFFF00u},    {0x00000100u, 0x100000100ull},  // more than half the range back: wrapped
        {0x00000200u, 0x100000200ull}, {0x00000100u, 0x100000100ull},  // a small step back is taken as it is
        {0x80000100u, 0x180000100ull}, {0x00000100u, 0x100000100ull},  // exactly half the range back: no wrap
        {0xF0000000u, 0x1F0000000ull}, {0x00000010u, 0x200000010ull},
    };
    GsUsbConnection conn;
    conn.hw_timestamps = true;
    for (const auto& s : steps) {
        auto w = wire({kEchoIdRx, 0x1, 0, 0, {}, s.counter}, true);
        conn.rx_pending.insert(conn.rx_pending.end(), w.begin(), w.end());
    }
    std::vector<CanMessage> got;
    ASSERT_TRUE(decode_pending(conn, Clock::now(), got).has_value());
    ASSERT_EQ(got.size(), std::size(steps));
    for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(got[i].timestamp_us, steps[i].want) << i;
}

// Without hardware stamps the time is the receive time passed in, minus the connection's epoch, in
// microseconds.
TEST(GsUsbFrame, SoftwareTimeStampsCountFromTheOpen) {
    GsUsbConnection conn;
    conn.epoch = Clock::now();
    auto w = wire({kEchoIdRx, 0x1, 0, 0, {}, 0}, false);
    conn.rx_pending = join({w, w});
    std::vector<CanMessage> later;
    ASSERT_TRUE(decode_pending(conn, conn.epoch + std::chrono::microseconds(1234), later).has_value());
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].timestamp_us, 1234u);
    // The buffer is replaced by hand, so rx_head must go back to 0 too; otherwise it could point
    // past the new bytes.
    conn.rx_pending = w;
    conn.rx_head = 0;
    std::vector<CanMessage> earlier;
    // A receive time 5 ms before the epoch must give 0, and not a negative difference wrapped to a
    // huge unsigned value.
    ASSERT_TRUE(decode_pending(conn, conn.epoch - std::chrono::milliseconds(5), earlier).has_value());
    ASSERT_EQ(earlier.size(), 1u);
    EXPECT_EQ(earlier[0].timestamp_us, 0u);
}

TEST(GsUsbFrame, EchoesFreeTheirSlots) {
    GsUsbConnection conn;
    // Every slot starts as taken, so a slot freed by mistake shows up as well as one that was not
    // freed.
    conn.tx_pending.fill(true);
    conn.rx_pending = join({wire({3, 0x1, 0, 0, {}, 0}, false), wire({9, 0x1, 0, 0, {}, 0}, false),
                            wire({kEchoIdRx, 0x1, 0, 0, {}, 0}, false), wire({12, 0x1, 0, 0, {}, 0}, false)});
    std::vector<CanMessage> got;
    ASSERT_TRUE(decode_pending(conn, Clock::now(), got).has_value());
    // The three echoes make no records; the one received frame does. Echo id 12 must change no
    // slot in the expected array.
    EXPECT_EQ(got.size(), 1u);
    std::array<bool, kTxSlots> want;
    want.fill(true);
    want[3] = want[9] = false;
    EXPECT_EQ(conn.tx_pending, want);
}

}  // namespace
}  // namespace passrelay::gs_usb
