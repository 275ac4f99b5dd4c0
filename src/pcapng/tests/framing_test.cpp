/*
 * Checks how a TCP byte stream is cut into diagnostic frames, how a VIN is found in several kinds
 * of bytes, and how a frame is labelled request or response. The framing tests append bytes to a
 * TcpStreamBuffer and call split_diag_frames, which returns the finished frames and leaves an
 * incomplete rest in the buffer. The buffer also carries the protocol decision from call to call,
 * so one buffer stands for one stream. The VIN and direction tests call plain functions and share
 * no state.
 */
#include <gtest/gtest.h>

#include <random>

#include "pcapng/framing.hpp"
#include "pcapng_writer.hpp"

using namespace qv::pcapng;
using qv::pcapng::testing::Bytes;
using qv::pcapng::testing::doip_diag;
using qv::pcapng::testing::doip_message;
using qv::pcapng::testing::hsfz_message;

namespace {
// Plays the arrival of one segment. Calls on the same buf continue the same stream, so a test can
// stop in the middle of a message and go on later.
std::vector<DiagFrame> feed(TcpStreamBuffer& buf, const Bytes& more) {
    buf.bytes.insert(buf.bytes.end(), more.begin(), more.end());
    return split_diag_frames(buf);
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A view without a copy: the string must outlive the span. Temporaries passed in the checks below
// live until the full expression ends, which is long enough.
std::span<const std::uint8_t> sv(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

TEST(Framing, DecidesFromTheFirstTwoBytesOnly) {
    struct Case {
        std::uint8_t a, b;
        StreamProtocol expect;
    };
    // In all six pairs the second byte is the bitwise inverse of the first, yet only those
    // starting with 1, 2 or 3 are DoIP. The inverse alone is therefore not enough to choose it.
    for (const Case c : {Case{0x02, 0xFD, StreamProtocol::Doip}, Case{0x01, 0xFE, StreamProtocol::Doip},
                         Case{0x03, 0xFC, StreamProtocol::Doip}, Case{0x04, 0xFB, StreamProtocol::Hsfz},
                         Case{0x00, 0xFF, StreamProtocol::Hsfz}, Case{0xFF, 0x00, StreamProtocol::Hsfz}}) {
        TcpStreamBuffer buf;
        EXPECT_TRUE(feed(buf, {c.a}).empty());
        EXPECT_EQ(buf.protocol, StreamProtocol::Undecided) << "a single byte decides nothing";
        feed(buf, {c.b});
        EXPECT_EQ(buf.protocol, c.expect) << int(c.a) << " " << int(c.b);
    }
}

TEST(Framing, DoipMessagesAcrossSegmentsAndAcknowledgementsSkipped) {
    const Bytes first = doip_diag(0x0E80, 0x1001, {0x22, 0xF1, 0x90});
    const Bytes ack = doip_message(0x8002, {0x10, 0x01, 0x0E, 0x80, 0x00});
    const Bytes second = doip_diag(0x1001, 0x0E80, {0x62, 0xF1, 0x90, 0x41});
    TcpStreamBuffer buf;
    // The message has 15 bytes: an 8-byte header, two 2-byte addresses and 3 data bytes. The first
    // cut, at 5, falls inside the header; the second, at 11, inside the addresses.
    EXPECT_TRUE(feed(buf, Bytes(first.begin(), first.begin() + 5)).empty());
    EXPECT_TRUE(feed(buf, Bytes(first.begin() + 5, first.begin() + 11)).empty());
    auto got = feed(buf, cat({Bytes(first.begin() + 11, first.end()), ack, second}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (DiagFrame{0x0E80, 0x1001, {0x22, 0xF1, 0x90}}));
    EXPECT_EQ(got[1], (DiagFrame{0x1001, 0x0E80, {0x62, 0xF1, 0x90, 0x41}}));
    // The acknowledgement yields no frame but must still be consumed, or it would stay here and
    // block what follows.
    EXPECT_TRUE(buf.bytes.empty());
}

TEST(Framing, PayloadLengthLimits) {
    TcpStreamBuffer a;
    EXPECT_TRUE(feed(a, doip_message(0x8001, {0x0E, 0x80, 0x10, 0x01})).empty()) << "length 4 carries no user data";
    EXPECT_TRUE(a.bytes.empty());
    TcpStreamBuffer b;
    // The payload length counts the four address bytes, so 5 is the smallest length that gives a
    // frame, here with the single byte 0x3E.
    auto one = feed(b, doip_message(0x8001, {0x0E, 0x80, 0x10, 0x01, 0x3E}));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].data, Bytes{0x3E});

    // An oversized length resets at once and drops frames cut earlier in the call.
    TcpStreamBuffer c;
    // The length field reads 0x02000001, one more than the largest accepted value, 0x02000000. The
    // header alone triggers the reset; no payload has to arrive.
    Bytes huge = {0x02, 0xFD, 0x80, 0x01, 0x02, 0x00, 0x00, 0x01};
    EXPECT_TRUE(feed(c, cat({doip_diag(1, 2, {0x10}), huge})).empty());
    EXPECT_TRUE(c.bytes.empty());
    EXPECT_EQ(c.protocol, StreamProtocol::Undecided);
    feed(c, hsfz_message(1, 0xF4, 0x10, {0x22}));
    EXPECT_EQ(c.protocol, StreamProtocol::Hsfz) << "decided afresh after a reset";

    TcpStreamBuffer d;
    Bytes limit = {0x02, 0xFD, 0x80, 0x01, 0x02, 0x00, 0x00, 0x00};
    EXPECT_TRUE(feed(d, limit).empty());
    EXPECT_EQ(d.bytes.size(), 8u) << "exactly the limit is accepted and waited for";
}

TEST(Framing, HsfzControlWordsAndShortTail) {
    TcpStreamBuffer buf;
    auto got =
        feed(buf, cat({hsfz_message(2, 0xF4, 0x10, {0x01, 0x02}), hsfz_message(1, 0xF4, 0x10, {0x22, 0xF1, 0x90})}));
    // Both messages are consumed, but only the one with control word 1 becomes a frame.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (DiagFrame{0xF4, 0x10, {0x22, 0xF1, 0x90}}));
    // A length-0 message at the very end waits until 8 bytes are buffered.
    EXPECT_TRUE(feed(buf, {0, 0, 0, 0, 0, 1}).empty());
    // The message is complete with its 6 header bytes, but is left alone for now. Two more bytes
    // make 8, the message is then dropped, and the 2 new bytes remain.
    EXPECT_EQ(buf.bytes.size(), 6u);
    EXPECT_TRUE(feed(buf, {0, 0}).empty());
    EXPECT_EQ(buf.bytes.size(), 2u);
}

TEST(Framing, SegmentationNeverChangesTheFrames) {
    Bytes stream;
    std::vector<DiagFrame> expected;
    for (int i = 0; i < 6; ++i) {
        // Data lengths run 1, 8, 15 up to 36, and the source address and fill byte change with i,
        // so a lost, swapped or merged frame shows up in the comparison. The interleaved 0x0008
        // messages must leave no trace.
        Bytes data(std::size_t(1 + i * 7), std::uint8_t(0x30 + i));
        stream = cat({stream, doip_diag(std::uint16_t(0x0E80 + i), 0x1001, data), doip_message(0x0008, {0x00})});
        expected.push_back(DiagFrame{std::uint32_t(0x0E80 + i), 0x1001, data});
    }
    // Tries each split into two segments, including an empty first or last one.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        TcpStreamBuffer buf;
        auto got = feed(buf, Bytes(stream.begin(), stream.begin() + std::ptrdiff_t(cut)));
        auto rest = feed(buf, Bytes(stream.begin() + std::ptrdiff_t(cut), stream.end()));
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_EQ(got, expected) << "cut at " << cut;
    }
    // The fixed seed makes a failing round repeatable. Pieces are 1 to 9 bytes long, so an 8-byte
    // header is often spread over several calls; the generator runs on between rounds, which
    // varies the cuts.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        TcpStreamBuffer buf;
        std::vector<DiagFrame> got;
        for (std::size_t pos = 0; pos < stream.size();) {
            const std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + rng() % 9);
            auto part =
                feed(buf, Bytes(stream.begin() + std::ptrdiff_t(pos), stream.begin() + std::ptrdiff_t(pos + n)));
            got.insert(got.end(), part.begin(), part.end());
            pos += n;
        }
        ASSERT_EQ(got, expected) << "round " << round;
    }
}

TEST(Vin, MarkerAnnouncementTextAndResponse) {
    const std::string vin = "WBA12345678901234";
    EXPECT_EQ(find_marker_vin(sv("xxBMWVIN" + vin + "tail")), vin);
    // Only 16 characters follow the marker, one short of a VIN.
    EXPECT_EQ(find_marker_vin(sv("BMWVIN" + vin.substr(0, 16))), std::nullopt);
    // The 17th character after the first marker is the letter O, which no VIN may contain. The
    // valid VIN behind the second marker is not tried.
    EXPECT_EQ(find_marker_vin(sv("BMWVINWBA1234567890123O4BMWVIN" + vin)), std::nullopt)
        << "only the first marker counts";

    auto announcement = [](const std::string& text) {
        Bytes p = {0x02, 0xFD, 0x00, 0x04, 0x00, 0x00, 0x00, 0x20};
        p.insert(p.end(), text.begin(), text.end());
        // Pads with zeros to the 32 payload bytes that the header announces; the VIN sits at the
        // start of the payload.
        p.resize(8 + 0x20, 0);
        return p;
    };
    EXPECT_EQ(vin_from_vehicle_announcement(announcement("wba12345678901234")), vin) << "upper-cased";
    EXPECT_EQ(vin_from_vehicle_announcement(announcement("WBA12345678-01234")), std::nullopt);

    // Text is accepted with a VIN label in front or with other characters around the number; 16
    // characters alone are too few.
    EXPECT_EQ(find_vin_in_text(sv("abcVIN" + vin)), vin);
    EXPECT_EQ(find_vin_in_text(sv("..." + vin + "...")), vin);
    EXPECT_EQ(find_vin_in_text(sv("WBA1234567890123")), std::nullopt);

    Bytes resp = {0x62, 0xF1, 0x90};
    resp.insert(resp.end(), vin.begin(), vin.end());
    EXPECT_EQ(vin_from_diag_response(resp), vin);
    // Index 5 is the third VIN character, after the three bytes 62 F1 90.
    resp[5] = 'a';
    EXPECT_EQ(vin_from_diag_response(resp), std::nullopt) << "responses are not upper-cased";
    EXPECT_FALSE(is_vin_char('I') || is_vin_char('O') || is_vin_char('Q') || is_vin_char('a'));
}

TEST(Direction, TesterAddressThenFirstByte) {
    struct Case {
        std::uint32_t src, dst;
        std::uint8_t first;
        StreamProtocol proto;
        const char* expect;
    };
    // Address 0x0E80 outranks the first byte: as source it gives a request despite 0x62, as
    // destination a response despite 0x22. In the other cases the first byte settles it. 0xC3
    // counts as a request although it has bit 0x40 set like 0x62, so that bit alone does not mark
    // a response.
    for (const Case c : {Case{0x0E80, 0x0010, 0x62, StreamProtocol::Doip, "request"},
                         Case{0x0010, 0x0E80, 0x22, StreamProtocol::Doip, "response"},
                         Case{0x10, 0x20, 0x62, StreamProtocol::Hsfz, "response"},
                         Case{0x10, 0x20, 0x22, StreamProtocol::Hsfz, "request"},
                         Case{0x10, 0x20, 0xC3, StreamProtocol::Hsfz, "request"},
                         Case{0x10, 0x20, 0x7F, StreamProtocol::Hsfz, "response"},
                         Case{0xF4, 0xF4, 0x50, StreamProtocol::Hsfz, "response"}}) {
        EXPECT_STREQ(message_direction(DiagFrame{c.src, c.dst, {c.first}}, c.proto), c.expect)
            << c.src << "->" << c.dst;
    }
}
