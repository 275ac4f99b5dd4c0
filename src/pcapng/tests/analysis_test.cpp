/*
 * Builds captures with PcapngWriter, runs the analysis on them as files and compares records, JSON
 * text, progress events and error texts with expected values. Several expectations rest on one
 * writer property: the same calls give the same bytes, so the size of a shorter capture is the
 * offset of the next block in a longer one. The analyse helper deletes its file after one run, so
 * tests that read a file twice call the analysis functions directly and remove it themselves. The
 * Oracle tests compare against tshark and skip when the tools are not installed.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>

#include "pcapng/analysis.hpp"
#include "pcapng/slicer.hpp"
#include "pcapng_writer.hpp"

using namespace qv::pcapng;
using namespace qv::pcapng::testing;

namespace {
// Address lists are expected in text order, where the address ending in .10 comes before the one
// ending in .2.
const Bytes kTester = ipv4({10, 0, 0, 2});
const Bytes kEcu = ipv4({10, 0, 0, 10});
// Microseconds since 1970, falling on a whole second, so that packets a few milliseconds later
// still format to the same second.
constexpr std::uint64_t kUs = 1'700'000'000'000'000ULL;

// Returns the path so that the call can be nested in analyse, which removes the file.
std::string write(const PcapngWriter& w, const std::string& name) {
    auto path = temp_path(name);
    w.write_to(path);
    return path;
}

// A request and the answer to it 1500 microseconds later, on swapped addresses and ports. The
// writer is returned unfinished, so a test can append packets of its own.
PcapngWriter doip_session(std::uint64_t t0 = kUs) {
    PcapngWriter w;
    w.section().interface(1, "eth0");
    w.packet(0, t0, tcp_frame(kTester, kEcu, 50000, 13400, doip_diag(0x0E80, 0x1001, {0x22, 0xF1, 0x90})));
    w.packet(0, t0 + 1500, tcp_frame(kEcu, kTester, 13400, 50000, doip_diag(0x1001, 0x0E80, {0x7F, 0x22, 0x78})));
    return w;
}

// `n` packets of one DoIP conversation, requests and responses in turn, one
// diagnostic message each.
PcapngWriter doip_packets(int n) {
    // With n = 0 this holds just the section and interface blocks, so its size is the offset of
    // the first packet block. In the same way doip_packets(16) is a byte prefix of
    // doip_packets(17).
    PcapngWriter w;
    w.section().interface(1, "eth0");
    for (int i = 0; i < n; ++i) {
        // Makes the messages differ from one another. The value repeats after 256 packets, far
        // above the 40 used here.
        const auto b = std::uint8_t(i);
        w.packet(0, kUs + std::uint64_t(i) * 1000,
                 i % 2 == 0 ? tcp_frame(kTester, kEcu, 50000, 13400, doip_diag(0x0E80, 0x1001, {0x22, 0xF1, b}))
                            : tcp_frame(kEcu, kTester, 13400, 50000, doip_diag(0x1001, 0x0E80, {0x62, 0xF1, b, 1})));
    }
    return w;
}

// Reads a length field back out of written bytes, which assumes little-endian output. The caller
// keeps at + 3 inside the buffer.
std::uint32_t le32_at(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
           (std::uint32_t(b[at + 3]) << 24);
}

struct Run {
    std::expected<PcapngResult, std::string> result;
    std::vector<PcapngProgress> progress;
};
Run analyse(const std::string& path) {
    Run r;
    // The callback appends to r while the analysis runs, so the events are kept in the order they
    // were sent.
    r.result = analyze_pcapng_file(path, [&](const PcapngProgress& p) { r.progress.push_back(p); });
    std::filesystem::remove(path);
    return r;
}

// Returns what the command writes to standard output. The exit status is dropped, so a failing
// command shows up as missing text, and a failed popen as an empty string.
std::string shell_out(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}
bool have(const char* tool) {
    // The shell's lookup exits with 0 only when it finds the tool; its output is discarded.
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}
}  // namespace

TEST(Analysis, SessionResultAndJsonKeyOrder) {
    auto w = doip_session();
    // A broadcast with the marker and 17 VIN characters. It supplies the VIN and a third packet
    // but no message, hence packetCount 3 beside messageCount 2.
    w.packet(0, kUs + 2000,
             udp_frame(kEcu, ipv4({255, 255, 255, 255}), 13400, 13400,
                       Bytes{'B', 'M', 'W', 'V', 'I', 'N', 'W', 'B', 'A', '1', '2', '3',
                             '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4'}));
    auto run = analyse(write(w, "session.pcapng"));
    ASSERT_TRUE(run.result) << run.result.error();
    const auto& r = *run.result;
    ASSERT_EQ(r.isotpMessages.size(), 2u);
    EXPECT_EQ(r.isotpMessages[0].direction, "request");
    EXPECT_EQ(r.isotpMessages[1].direction, "response");
    EXPECT_EQ(r.isotpMessages[1].timestamp_us, kUs + 1500);
    // Checked as text because nlohmann::json sorts object keys by default, so a parsed copy would
    // not show the order they were written in.
    const std::string json = to_json(r);
    // Addresses and data are written in decimal: 0x0E80 is 3712, 0x1001 is 4097, and 22 F1 90
    // becomes 34, 241, 144.
    EXPECT_TRUE(json.starts_with(
        "{\"isotpMessages\":[{\"timestamp_us\":1700000000000000,\"txId\":3712,\"rxId\":4097,\"direction\":\"request\","
        "\"data\":[34,241,144],\"frameCount\":1,\"complete\":true"))
        << json;
    EXPECT_NE(json.find("\"frameIndices\":[]}"), std::string::npos);
    // The ECU addresses are sorted as text too, so "0x1001" stands before "0xE80" although its
    // value is larger.
    EXPECT_NE(
        json.find(
            "],\"protocol\":\"doip\",\"packetCount\":3,\"metadata\":{\"protocol\":\"doip\",\"packetCount\":3,"
            "\"messageCount\":2,\"captureStart\":\"2023-11-14 22:13:20\",\"captureEnd\":\"2023-11-14 22:13:20\","
            "\"duration\":\"2 ms\",\"sourceIps\":[\"10.0.0.10\",\"10.0.0.2\"],\"destIps\":[\"10.0.0.10\",\"10.0.0.2\","
            "\"255.255.255.255\"],\"ecuAddresses\":[\"0x1001\",\"0xE80\"],\"interfaces\":[\"eth0\"],"
            "\"vin\":\"WBA12345678901234\"},\"linkTypes\":[{\"linkType\":1,\"packets\":3}],\"truncated\":null}"),
        std::string::npos)
        << json;
    // The checks above look at pieces of the text; this one confirms that the whole is well-formed
    // JSON.
    EXPECT_TRUE(nlohmann::json::accept(json));
}

// A section header with nothing after it is a capture without packets, not an error: counts are 0,
// lists are empty and the protocol is "unknown".
TEST(Analysis, EmptyCaptureAndNullsAreWritten) {
    PcapngWriter w;
    w.section();
    auto run = analyse(write(w, "empty.pcapng"));
    ASSERT_TRUE(run.result) << run.result.error();
    auto j = nlohmann::json::parse(to_json(*run.result));
    EXPECT_EQ(j["protocol"], "unknown");
    EXPECT_EQ(j["packetCount"], 0);
    for (const char* k : {"captureStart", "captureEnd", "duration", "vin"})
        EXPECT_TRUE(j["metadata"][k].is_null()) << k;
    for (const char* k : {"sourceIps", "destIps", "ecuAddresses", "interfaces"})
        EXPECT_TRUE(j["metadata"][k].empty()) << k;
    EXPECT_EQ(j["linkTypes"], nlohmann::json::array());
    EXPECT_TRUE(j["truncated"].is_null());
}

TEST(Analysis, RefusalsNameTheReaderError) {
    struct Case {
        std::string name;
        Bytes bytes;
        // The complete error text, compared for equality below.
        std::string expect_prefix;
    };
    // The 24-byte file header of the classic pcap format. It is longer than the 12 bytes the
    // reader first needs, so the refusal is about the header and not about missing bytes.
    Bytes legacy = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0};
    const Bytes full = doip_session().bytes();
    PcapngWriter big;
    // raw_block takes the total length, as the mismatch case shows with its 16. A block of 65,536
    // bytes fills the reader's buffer exactly and is refused, while
    // LargestBlockUnderTheBufferIsRead shows that 65,532 is accepted.
    big.section().interface(1).raw_block(0x0BAD, 65536);
    PcapngWriter badlen;
    badlen.section().raw_block(0x0BAD, 16);
    Bytes broken = badlen.bytes();
    // The trailing length is the last four bytes of the file, and its low byte comes first.
    broken[broken.size() - 4] = 20;  // trailing length disagrees
    // Damage inside a longer capture: the first packet's length made odd, or
    // made longer than the packet (the file goes on past it).
    const Bytes many = doip_packets(40).bytes();
    // Where the first packet block of `many` starts. Its type takes four bytes, so the total
    // length field begins 4 bytes further on.
    const std::size_t first_packet = doip_packets(0).bytes().size();
    Bytes odd = many, longer = many;
    // A valid length is a multiple of 4, so its low byte is at most 252 and adding 2 cannot carry.
    // The result breaks the multiple-of-4 rule.
    odd[first_packet + 4] += 2;
    // Adding 4 to the second byte adds 4 * 256 = 1024 and keeps a multiple of 4, so only the
    // comparison with the trailing length can catch it.
    longer[first_packet + 5] += 4;  // +1024 bytes
    const std::uint32_t packet_length = le32_at(many, first_packet + 4);
    // The 20-byte cut leaves enough to recognise a section header, which takes at least 28 bytes,
    // but not the whole of it. For the longer length, the value found where the trailing length
    // should be is ordinary data of a later packet, so it is read from the file bytes rather than
    // written out. Forty packets keep that position inside the file; beyond the end it would count
    // as a cut capture instead.
    for (const auto& c :
         {Case{"empty", {}, "Failed to create reader: Incomplete(12)"},
          Case{"legacy", legacy, "Failed to create reader: HeaderNotRecognized"},
          Case{"cut inside the section header", Bytes(full.begin(), full.begin() + 20),
               "Failed to create reader: UnexpectedEof"},
          Case{"huge block", big.bytes(), "Error while parsing: BufferTooSmall"},
          Case{"mismatch", broken, "Error while parsing: MismatchedBlockLength(16 != 20)"},
          Case{"odd length inside", odd, fmt::format("Error while parsing: InvalidBlockLength({})", packet_length + 2)},
          Case{"longer length inside", longer,
               fmt::format("Error while parsing: MismatchedBlockLength({} != {})", packet_length + 1024,
                           le32_at(many, first_packet + packet_length + 1024 - 4))}}) {
        auto path = temp_path(c.name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
        auto run = analyse(path);
        ASSERT_FALSE(run.result) << c.name;
        EXPECT_EQ(run.result.error(), c.expect_prefix) << c.name;
    }
    // The path fails before a reader exists, so the text names the metadata step and the system's
    // reason.
    auto missing = analyze_pcapng_file("/nonexistent/quorvane.pcapng");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to read file metadata: No such file or directory");
}

// A capture cut short inside its last block (a crash, a full disk) keeps every
// packet before that block and says where it was cut; cut between two blocks,
// or whole, it reads as it always did. Both ways of writing the result agree.
TEST(Analysis, CaptureCutInsideItsLastBlockKeepsTheWholePackets) {
    // The two captures agree byte for byte up to the 17th packet's block.
    const Bytes full = doip_packets(17).bytes();
    const std::size_t last = doip_packets(16).bytes().size();  // where the 17th packet's block starts
    struct Case {
        const char* what;
        std::size_t keep;
        std::size_t messages;
        std::optional<CutEnd> cut;
    };
    // In CutEnd the first number is the offset of the cut block and the second the bytes of it
    // that the file still holds. Keeping last + 8 bytes therefore gives 8, and keeping exactly
    // last leaves no part of a block, so no cut is reported.
    const Case cases[] = {
        {"whole", full.size(), 17, std::nullopt},
        {"20 bytes missing", full.size() - 20, 16, CutEnd{last, full.size() - 20 - last}},
        {"1 byte missing", full.size() - 1, 16, CutEnd{last, full.size() - 1 - last}},
        {"only the block's type and length", last + 8, 16, CutEnd{last, 8}},
        {"cut between two blocks", last, 16, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = temp_path("cut.pcapng");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(full.data()), std::streamsize(c.keep));
        std::vector<PcapngProgress> progress;
        auto records = analyze_pcapng_file(path, [&](const PcapngProgress& p) { progress.push_back(p); });
        // A second pass over the same file through the text writer, to be compared with the
        // records.
        auto text = analyze_pcapng_file_to_json(path);
        std::filesystem::remove(path);
        ASSERT_TRUE(records) << c.what << ": " << records.error();
        ASSERT_TRUE(text) << c.what << ": " << text.error();
        EXPECT_EQ(records->isotpMessages.size(), c.messages) << c.what;
        EXPECT_EQ(records->metadata.packetCount, c.messages) << c.what;
        EXPECT_EQ(records->metadata.messageCount, c.messages) << c.what;
        EXPECT_EQ(records->truncated, c.cut) << c.what;
        // The cut block adds nothing to the link type counts either.
        EXPECT_EQ(records->linkTypes, (std::vector<LinkTypeCount>{{1, c.messages}})) << c.what;
        EXPECT_EQ(*text, to_json(*records)) << c.what;
        const auto j = nlohmann::json::parse(*text);
        if (c.cut) {
            EXPECT_EQ(j["truncated"], (nlohmann::json{{"offset", c.cut->offset}, {"bytes", c.cut->bytes}})) << c.what;
        } else {
            EXPECT_TRUE(j["truncated"].is_null()) << c.what;
        }
        ASSERT_FALSE(progress.empty()) << c.what;
        // The final progress event counts whole packets, even when the file ends inside a block.
        EXPECT_EQ(progress.back().count, c.messages) << c.what;
    }
}

// The packets of every interface are counted by its link type across
// sections; an interface without packets, and a packet whose interface the
// section does not describe, add no entry.
TEST(Analysis, PacketsAreCountedByLinkType) {
    // Sixteen bytes in SocketCAN layout: identifier 0x7E0 in network order, length 8, three
    // padding bytes and eight data bytes.
    const Bytes can_frame = {0, 0, 0x07, 0xE0, 8, 0, 0, 0, 0x02, 0x3E, 0, 0, 0, 0, 0, 0};
    // Neither port nor payload belongs to a diagnostic protocol, so this Ethernet packet leaves
    // the protocol "unknown".
    const Bytes udp = udp_frame(kTester, kEcu, 5353, 5353, {1, 2, 3});
    PcapngWriter w;
    w.section()
        .interface(227, "can0")
        .interface(1, "eth0")
        .interface(227, "can1")
        .interface(113, "any")
        .interface(105, "wlan0");
    for (int i = 0; i < 3; ++i) w.packet(0, kUs + std::uint64_t(i), can_frame);
    // Interface 2 is a second one of link type 227, so its packets join those of interface 0 in
    // one entry.
    for (int i = 0; i < 2; ++i) w.packet(2, kUs + 10 + std::uint64_t(i), can_frame);
    w.packet(1, kUs + 20, udp);
    w.packet(3, kUs + 30, Bytes(20, 0));
    w.packet(7, kUs + 40, can_frame);  // no interface 7
    // A new section numbers its interfaces from 0 again; the packet below belongs to this one and
    // not to the earlier can0.
    w.section().interface(227, "can0");
    w.packet(0, kUs + 50, can_frame);
    auto run = analyse(write(w, "linktypes.pcapng"));
    ASSERT_TRUE(run.result) << run.result.error();
    const auto& r = *run.result;
    // The packet naming interface 7 is counted here but has no link type, so the entries below add
    // up to 8, not 9.
    EXPECT_EQ(r.metadata.packetCount, 9u);
    EXPECT_TRUE(r.isotpMessages.empty());
    EXPECT_EQ(r.metadata.protocol, "unknown");
    // Type 227 has 3 + 2 packets in the first section and 1 in the second. Type 105 has none and
    // is absent. Entries are in ascending order of link type.
    EXPECT_EQ(r.linkTypes, (std::vector<LinkTypeCount>{{1, 1}, {113, 1}, {227, 6}}));
    EXPECT_FALSE(r.truncated);
    EXPECT_TRUE(
        to_json(r).ends_with("},\"linkTypes\":[{\"linkType\":1,\"packets\":1},{\"linkType\":113,\"packets\":1},"
                             "{\"linkType\":227,\"packets\":6}],\"truncated\":null}"))
        << to_json(r);
}

TEST(Analysis, LargestBlockUnderTheBufferIsRead) {
    PcapngWriter w;
    // The largest multiple of 4 below the 65,536-byte buffer. The block's type is unknown to the
    // reader, so it is skipped and the capture ends normally.
    w.section().interface(1).raw_block(0x0BAD, 65532);
    auto run = analyse(write(w, "largest.pcapng"));
    ASSERT_TRUE(run.result) << run.result.error();
}

TEST(Analysis, InterfacesTimeResolutionAndSections) {
    PcapngWriter w;
    // One message serves every packet, so the results differ only by interface and timestamp.
    const Bytes msg = tcp_frame(kTester, kEcu, 1, 13400, doip_diag(0x0E80, 0x10, {0x3E, 0x00}));
    w.section()
        .interface(1, "ns", 9)             // nanoseconds
        .interface(1, "b2", 0xC0)          // 2^-64 s: no count can mean it, microseconds
        .interface(113, "cooked")          // counted, not analysed
        .interface(1, "offset", -1, 100);  // +100 s
    // Nanoseconds are divided by 1000 and the remainder is dropped, so the trailing 789 does not
    // appear in the result.
    w.packet(0, 1'700'000'000'123'456'789ULL, msg);
    w.packet(1, 5'000'000, msg);
    // This packet raises packetCount, but its link type keeps it out of the messages.
    w.packet(2, 7, msg);
    // One second in the default microseconds plus the interface's 100-second offset gives
    // 101,000,000.
    w.packet(3, 1'000'000, msg);
    w.section().interface(1, "second");
    w.packet(1, 9, msg);  // interface 1 no longer exists in this section
    w.packet(0, 10, msg);
    auto run = analyse(write(w, "interfaces.pcapng"));
    ASSERT_TRUE(run.result) << run.result.error();
    const auto& r = *run.result;
    EXPECT_EQ(r.metadata.packetCount, 6u);
    // Six packets less the one on the cooked interface and the one without an interface.
    ASSERT_EQ(r.isotpMessages.size(), 4u);
    EXPECT_EQ(r.isotpMessages[0].timestamp_us, 1'700'000'000'123'456ULL);
    EXPECT_EQ(r.isotpMessages[1].timestamp_us, 5'000'000ULL);
    EXPECT_EQ(r.isotpMessages[2].timestamp_us, 101'000'000ULL);
    EXPECT_EQ(r.isotpMessages[3].timestamp_us, 10ULL);
    // Names are gathered from both sections and sorted.
    EXPECT_EQ(r.metadata.interfaces, (std::vector<std::string>{"b2", "cooked", "ns", "offset", "second"}));
    // The last message is at 10 microseconds and the first in 2023, so no duration is given, while
    // start and end are still reported.
    EXPECT_EQ(r.metadata.duration, std::nullopt) << "last message earlier than the first";
    EXPECT_TRUE(r.metadata.captureStart && r.metadata.captureEnd);
}

// One interface per resolution, one packet each: the reported time is the
// packet's time in microseconds.
TEST(Analysis, TimeResolutionForms) {
    struct Case {
        // With the top bit set, the low seven bits are a negative power of 2; otherwise the value
        // is a negative power of 10. So 0x86 means 1/64 s, and 64 * 5 + 16 counts are 5.25 s.
        int tsresol;
        std::uint64_t ts;
        std::uint64_t expect_us;
    };
    // The 2^-63 row holds a count whose product with a million does not fit in 64 bits, so it
    // exposes a conversion that multiplies first in that width. For 10^-19 the divisor still fits
    // in 64 bits; for 10^-20 it no longer does, and the count is taken as microseconds.
    const Case cases[] = {
        {0x8A, 1'700'000'000ULL * 1024 + 512, 1'700'000'000'500'000ULL},  // 1/1024 s, late 2023
        {0x80, 1'700'000'000ULL, 1'700'000'000'000'000ULL},               // 2^0: whole seconds
        {0x86, 64 * 5 + 16, 5'250'000ULL},                                // 1/64 s
        {0x94, (1ULL << 20) * 3 + (1ULL << 19), 3'500'000ULL},            // 2^-20 s
        {0xBF, (1ULL << 63) + (1ULL << 62), 1'500'000ULL},                // 2^-63 s, the finest base-2 form
        {0xC0, 7, 7ULL},                                                  // 2^-64 s: no count can mean it
        {0xFF, 7, 7ULL},
        {0, 1'700'000'000ULL, 1'700'000'000'000'000ULL},      // whole seconds, base 10
        {3, 1'700'000'000'250ULL, 1'700'000'000'250'000ULL},  // milliseconds
        {19, 10'000'000'000'000'000'000ULL, 1'000'000ULL},    // 10^-19 s
        {20, 7, 7ULL},                                        // 10^-20 s: microseconds
    };
    PcapngWriter w;
    const Bytes msg = tcp_frame(kTester, kEcu, 1, 13400, doip_diag(0x0E80, 0x10, {0x3E, 0x00}));
    w.section();
    // Interfaces are added in the order of the cases, so an interface's number is also its case's
    // index.
    for (const auto& c : cases) w.interface(1, "", c.tsresol);
    for (std::size_t i = 0; i < std::size(cases); ++i) w.packet(std::uint32_t(i), cases[i].ts, msg);
    auto run = analyse(write(w, "resolutions.pcapng"));
    ASSERT_TRUE(run.result) << run.result.error();
    ASSERT_EQ(run.result->isotpMessages.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(run.result->isotpMessages[i].timestamp_us, cases[i].expect_us) << "if_tsresol " << cases[i].tsresol;
    // The start is the time of the first packet, not the smallest: later rows lie decades earlier.
    EXPECT_EQ(run.result->metadata.captureStart, format_capture_time(1'700'000'000'500'000ULL));
}

TEST(Analysis, MixedProtocolsVinPolicyAndProgress) {
    PcapngWriter w;
    w.section().interface(1, "eth0");
    auto marker = [](const std::string& vin) {
        std::string s = "BMWVIN" + vin;
        return Bytes(s.begin(), s.end());
    };
    // The prefix vin_from_diag_response looks for, with a VIN that differs from both markers so
    // that the winner can be told apart.
    Bytes resp = {0x62, 0xF1, 0x90};
    for (char c : std::string("WDD11111111111111")) resp.push_back(std::uint8_t(c));
    w.packet(0, kUs, udp_frame(kEcu, kTester, 6811, 6811, marker("WBA00000000000001")));
    // In HSFZ the tester is 0xF4, so this message from 0x10 is a response. Together with the DoIP
    // packets further down it makes the protocol "mixed".
    w.packet(0, kUs + 1, tcp_frame(kEcu, kTester, 6801, 50001, hsfz_message(1, 0x10, 0xF4, resp)));
    // Comes after both the first marker and the response, so it tests that a marker replaces
    // whatever VIN is known.
    w.packet(0, kUs + 2, udp_frame(kEcu, kTester, 6811, 6811, marker("WBA00000000000002")));
    w.packet(0, kUs + 3, tcp_frame(kEcu, kTester, 13400, 50002, doip_diag(0x1001, 0x0E80, {0x50, 0x01})));
    // Brings the capture to 304 packets, about a third of a percent each, so an event for every
    // packet would break the limit of 100 checked below.
    for (int i = 0; i < 300; ++i)
        w.packet(0, kUs + 10 + std::uint64_t(i),
                 tcp_frame(kTester, kEcu, 50002, 13400, doip_diag(0x0E80, 0x1001, {0x3E, 0x80})));
    auto run = analyse(write(w, "mixed.pcapng"));
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result->metadata.protocol, "mixed");
    EXPECT_EQ(run.result->metadata.vin, "WBA00000000000002")
        << "the later marker wins; a response never replaces a marker";
    ASSERT_FALSE(run.progress.empty());
    EXPECT_LE(run.progress.size(), 100u);
    for (std::size_t i = 0; i < run.progress.size(); ++i) {
        // Whole percents that start above 0 and strictly rise to 100 are what limits the number of
        // events to 100.
        EXPECT_GT(run.progress[i].percent, 0);
        if (i) {
            EXPECT_GT(run.progress[i].percent, run.progress[i - 1].percent);
        }
    }
    EXPECT_EQ(run.progress.back().percent, 100);
    // The rounded percent reaches 100 before the very last block; no event follows.
    EXPECT_LE(run.progress.back().count, 302u);
    EXPECT_GE(run.progress.back().count, 295u);
}

TEST(Analysis, ResponseVinAppliesOnlyWhileNoneIsKnown) {
    PcapngWriter w;
    w.section().interface(1);
    auto resp = [](const std::string& vin) {
        // Three prefix bytes and the 17-character VIN give 20, the shortest data
        // vin_from_diag_response accepts.
        Bytes r = {0x62, 0xF1, 0x90};
        r.insert(r.end(), vin.begin(), vin.end());
        return doip_diag(0x1001, 0x0E80, r);
    };
    w.packet(0, kUs, tcp_frame(kEcu, kTester, 13400, 5, resp("WDD11111111111111")));
    // The same kind of response with another VIN, later in the same stream direction. It must not
    // replace the first.
    w.packet(0, kUs + 1, tcp_frame(kEcu, kTester, 13400, 5, resp("WDD22222222222222")));
    auto run = analyse(write(w, "respvin.pcapng"));
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->metadata.vin, "WDD11111111111111");
}

// The messages of one DoIP and one HSFZ connection (both directions), cut
// into TCP segments of `seed`-chosen sizes: whole messages, several in one
// segment, or messages split anywhere; seed 0 sends one message a segment. A
// UDP marker VIN and an unused interface come along.
PcapngWriter segmented_capture(unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so a seed describes the same
    // capture on every platform. Taking the remainder below keeps that, whereas the standard
    // distributions may differ between libraries.
    std::mt19937 rng(seed);
    PcapngWriter w;
    w.section().interface(1, "eth0").interface(113, "cooked");
    // One side of a connection: its whole byte stream is built first and then cut into segments,
    // so the messages do not depend on the cutting.
    struct Direction {
        Bytes src, dst;
        std::uint16_t sport, dport;
        Bytes stream;
        std::vector<std::size_t> ends;  // where each message ends
    };
    const Bytes v6a = ipv6("fd00::2"), v6b = ipv6("fd00::10");
    // The first two entries are the DoIP connection over IPv4, the last two the HSFZ connection
    // over IPv6. Even entries are sent by the tester, odd ones by the ECU; the conditions on d
    // below rely on this order.
    std::vector<Direction> dirs = {{kTester, kEcu, 50000, 13400, {}, {}},
                                   {kEcu, kTester, 13400, 50000, {}, {}},
                                   {v6a, v6b, 50001, 6801, {}, {}},
                                   {v6b, v6a, 6801, 50001, {}, {}}};
    for (std::size_t d = 0; d < dirs.size(); ++d) {
        for (int i = 0; i < 40; ++i) {
            // Sizes run from 1 to 300: i = 8 gives 1 + 296 = 297 and i = 9 gives 1 + 33 = 34. The
            // fill bytes stay below 40 and so are no VIN characters, which leaves the marker as
            // the sole source of a VIN.
            Bytes data(std::size_t(1 + (i * 37) % 300), std::uint8_t(i));
            data[0] = std::uint8_t(d % 2 ? 0x62 : 0x22);
            // In each DoIP direction i = 3, 10, 17, 24, 31 and 38 are messages of another type,
            // and in each HSFZ direction every fifth message has control 2. They test that the
            // cutter steps over them without losing its place.
            Bytes m = d < 2 ? (i % 7 == 3 ? doip_message(0x8002, {0x10, 0x01, 0x0E, 0x80, 0x00})
                                          : doip_diag(d ? 0x1001 : 0x0E80, d ? 0x0E80 : 0x1001, data))
                            : hsfz_message(i % 5 == 4 ? 2 : 1, d == 2 ? 0xF4 : 0x10, d == 2 ? 0x10 : 0xF4, data);
            dirs[d].stream.insert(dirs[d].stream.end(), m.begin(), m.end());
            dirs[d].ends.push_back(dirs[d].stream.size());
        }
    }
    // For each direction, the bytes already sent and, for seed 0, the index of the next message
    // end.
    std::vector<std::size_t> sent(dirs.size()), next_end(dirs.size());
    std::uint64_t t = kUs;
    // Each round sends at most one segment per direction, which interleaves the four streams. The
    // loop ends after a round in which none had bytes left.
    for (bool more = true; more;) {
        more = false;
        for (std::size_t d = 0; d < dirs.size(); ++d) {
            auto& dir = dirs[d];
            if (sent[d] == dir.stream.size()) continue;
            more = true;
            // For seed 0 the distance to the next message end is exactly one message. Otherwise 1
            // to 700 bytes are taken, which may hold part of a message or several of them.
            std::size_t n = seed == 0 ? dir.ends[next_end[d]++] - sent[d] : 1 + rng() % 700;
            // Keeps the last random segment from running past the end of the stream.
            n = std::min(n, dir.stream.size() - sent[d]);
            const Bytes seg(dir.stream.begin() + std::ptrdiff_t(sent[d]),
                            dir.stream.begin() + std::ptrdiff_t(sent[d] + n));
            sent[d] += n;
            w.packet(0, t += 100, tcp_frame(dir.src, dir.dst, dir.sport, dir.dport, seg));
        }
    }
    const std::string marker = "BMWVINWBA12345678901234";
    w.packet(0, t += 100, udp_frame(kEcu, kTester, 6811, 6811, Bytes(marker.begin(), marker.end())));
    // Sixty zero bytes on interface 1 add a second link type without adding a message.
    w.packet(1, t += 100, Bytes(60, 0));
    return w;
}

// What parse_pcapng returns is written while the capture is read; it must be
// the text of the records, and segment boundaries must change no message.
TEST(Analysis, TextWrittenWhileReadingEqualsTheRecordsText) {
    // The results of seed 0. Timestamps are left out because the cutting changes which packet
    // completes a message, and so its time.
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string, Bytes>> first;
    // Seed 0 must come first: it fills the reference the other seeds are compared with.
    for (unsigned seed : {0u, 1u, 2u, 3u}) {
        const auto path = write(segmented_capture(seed), "segmented.pcapng");
        auto records = analyze_pcapng_file(path);
        auto text = analyze_pcapng_file_to_json(path);
        std::filesystem::remove(path);
        ASSERT_TRUE(records && text) << seed;
        EXPECT_EQ(*text, to_json(*records)) << seed;
        EXPECT_EQ(records->metadata.protocol, "mixed");
        EXPECT_EQ(records->metadata.vin, "WBA12345678901234");
        std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string, Bytes>> got;
        for (const auto& m : records->isotpMessages) got.emplace_back(m.txId, m.rxId, m.direction, m.data);
        std::sort(got.begin(), got.end());  // segments reorder messages between connections
        if (seed == 0) {
            // 160 messages less 6 in each DoIP direction and 8 in each HSFZ direction leave 132.
            EXPECT_EQ(got.size(), 4u * 40u - 2u * 6u - 2u * 8u) << "acknowledgements and HSFZ control 2 skipped";
            first = got;
        } else {
            EXPECT_EQ(got, first) << "seed " << seed;
        }
    }
    // A damaged file gives the same refusal either way.
    PcapngWriter w = doip_session();
    Bytes damaged = w.bytes();
    // doip_session begins with the same section and interface blocks as doip_packets, so the size
    // of the empty capture locates its first packet as well.
    damaged[doip_packets(0).bytes().size() + 4] += 2;  // the first packet's length made odd
    const auto path = temp_path("damaged.pcapng");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(damaged.data()), std::streamsize(damaged.size()));
    auto text = analyze_pcapng_file_to_json(path);
    std::filesystem::remove(path);
    ASSERT_FALSE(text);
    // Only the start is compared, as the number in brackets depends on the length the writer gave
    // the packet.
    EXPECT_TRUE(text.error().starts_with("Error while parsing: InvalidBlockLength(")) << text.error();
}

TEST(Analysis, NumbersAndBytesInTheText) {
    PcapngResult r;
    // Values on both sides of a change in the number of digits, up to the largest 64-bit value
    // with its 20 digits, where a hand-written number formatter would go wrong first.
    const std::uint64_t times[] = {
        0, 9, 10, 99, 100, 99'999'999, 100'000'000, 1'000'000'000, 1'700'000'000'000'000ULL, ~0ULL / 10, ~0ULL};
    // The identifiers are the low 32 bits of the time and their complement, so time 0 gives both 0
    // and 4,294,967,295. The data bytes cover one, two and three digits.
    for (std::uint64_t t : times)
        r.isotpMessages.push_back(
            IsoTpMessage{t, std::uint32_t(t), ~std::uint32_t(t), "request", {0, 9, 10, 99, 100, 255}});
    // A message without data must be written with an empty array.
    r.isotpMessages.push_back(IsoTpMessage{1, 2, 3, "response", {}});
    const auto j = nlohmann::json::parse(to_json(r));
    ASSERT_EQ(j["isotpMessages"].size(), std::size(times) + 1);
    for (std::size_t i = 0; i < std::size(times); ++i) {
        const auto& m = j["isotpMessages"][i];
        EXPECT_EQ(m["timestamp_us"].get<std::uint64_t>(), times[i]);
        EXPECT_EQ(m["txId"].get<std::uint32_t>(), std::uint32_t(times[i]));
        EXPECT_EQ(m["rxId"].get<std::uint32_t>(), ~std::uint32_t(times[i]));
        EXPECT_EQ(m["data"], nlohmann::json({0, 9, 10, 99, 100, 255}));
    }
    EXPECT_EQ(j["isotpMessages"].back()["data"], nlohmann::json::array());
    // Looks for the digits in the text itself, so the check does not depend on how the parser
    // stores large numbers.
    EXPECT_NE(to_json(r).find("\"timestamp_us\":18446744073709551615,"), std::string::npos);
}

TEST(Formatting, DurationsTimesAndAddresses) {
    struct D {
        double ms;
        const char* text;
    };
    // The unit is chosen before rounding, which is why 999.6 stays in milliseconds as "1000 ms"
    // and 59999 becomes "60.00 s". A tie goes to the even digit, so 0.5 gives "0 ms". From one
    // minute on, minutes and seconds are used, and an hour stays "60m".
    for (const D d : {D{0.5, "0 ms"}, D{999.6, "1000 ms"}, D{59999, "60.00 s"}, D{61500, "1m 1.5s"},
                      D{3'600'000, "60m 0.0s"}, D{1234, "1.23 s"}})
        EXPECT_EQ(format_capture_duration(d.ms), d.text) << d.ms;
    EXPECT_EQ(format_capture_time(0), "1970-01-01 00:00:00");
    // The fraction of 999,999 microseconds is dropped, not rounded up to the next second.
    EXPECT_EQ(format_capture_time(1'709'647'629'999'999ULL), "2024-03-05 14:07:09");
    // A time too large to be shown as a date falls back to the text for 0.
    EXPECT_EQ(format_capture_time(~0ULL), "1970-01-01 00:00:00");

    struct A {
        std::string in, out;
    };
    // Covers two zero runs of equal length, a longer run after a shorter one, a single zero group
    // that stays, the all-zero address and the mapped form. The dotted input without ffff is not a
    // mapped address, so its tail is written as the hex groups 102 and 304.
    for (const A& a : {A{"2001:db8::1", "2001:db8::1"}, A{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
                       A{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"}, A{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
                       A{"::", "::"}, A{"::1", "::1"}, A{"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
                       A{"::1.2.3.4", "::102:304"}, A{"fe80::abcd:0:0:1", "fe80::abcd:0:0:1"}}) {
        EXPECT_EQ(format_ipv6(ipv6(a.in).data()), a.out) << a.in;
    }
}

TEST(Slicer, VlanTagsIpv6AndJunk) {
    Bytes f = tcp_frame(ipv6("fd00::2"), ipv6("fd00::10"), 50000, 13400, {1, 2, 3});
    // The tag goes in after the 12 address bytes, in front of the original type, which then moves
    // from offset 12 to 16.
    Bytes tagged(f.begin(), f.begin() + 12);
    tagged.insert(tagged.end(), {0x81, 0x00, 0x00, 0x05});
    tagged.insert(tagged.end(), f.begin() + 12, f.end());
    // The tag must make no difference to what is sliced.
    for (const auto& frame : {f, tagged}) {
        auto s = slice_ethernet(frame);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->net, NetKind::Ipv6);
        EXPECT_EQ(s->transport, TransportKind::Tcp);
        EXPECT_EQ(s->dst_port, 13400);
        EXPECT_EQ(Bytes(s->payload.begin(), s->payload.end()), (Bytes{1, 2, 3}));
    }
    // Tries every shorter length. Each prefix is copied into a vector of its own, so that a memory
    // checker can notice a read beyond it.
    for (std::size_t n = 0; n < f.size(); ++n) {
        Bytes cut(f.begin(), f.begin() + std::ptrdiff_t(n));
        auto s = slice_ethernet(cut);  // never reads past the end
        // A prefix that still holds the three headers is accepted even though the IPv6 length
        // field promises more. Its payload is then whatever is left of the three bytes.
        if (s && s->transport == TransportKind::Tcp) {
            EXPECT_LE(s->payload.size(), 3u);
        }
    }
}

// Independent check: a capture written by text2pcap, dissected by tshark.
TEST(Oracle, MessagesAgreeWithTshark) {
    if (!have("text2pcap") || !have("tshark")) GTEST_SKIP() << "text2pcap or tshark is not installed";
    const std::string dir = temp_path("oracle");
    std::filesystem::create_directories(dir);
    // text2pcap reads an offset followed by hex bytes, and an offset of 0 starts a new packet.
    auto hexdump = [](const Bytes& b) {
        std::ostringstream s;
        s << "000000";
        // The cast matters: a byte would be printed as a character.
        for (auto x : b) s << ' ' << std::hex << (x < 16 ? "0" : "") << int(x);
        s << "\n";
        return s.str();
    };
    // Kept in separate files because a text2pcap run applies one pair of addresses and ports to
    // its whole input. Requests go over IPv4 and responses over IPv6, and mergecap joins the two.
    std::string req, rsp;
    for (int i = 0; i < 5; ++i) {
        req += hexdump(doip_diag(0x0E80, std::uint16_t(0x1000 + i), {0x22, 0xF1, std::uint8_t(0x80 + i)}));
        rsp += hexdump(doip_diag(std::uint16_t(0x1000 + i), 0x0E80, {0x62, 0xF1, std::uint8_t(0x80 + i), 0x01}));
    }
    std::ofstream(dir + "/req.txt") << req;
    std::ofstream(dir + "/rsp.txt") << rsp;
    const std::string cmd = "cd " + dir +
                            " && text2pcap -q -4 10.0.0.2,10.0.0.10 -T 50000,13400 req.txt req.pcapng"
                            " && text2pcap -q -6 fd00::2,fd00::10 -T 13400,50000 rsp.txt rsp.pcapng"
                            " && mergecap -w both.pcapng req.pcapng rsp.pcapng";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto ours = analyze_pcapng_file(dir + "/both.pcapng");
    ASSERT_TRUE(ours) << ours.error();
    const std::string theirs =
        shell_out("tshark -r " + dir +
                  "/both.pcapng -Y doip -T fields -e doip.source_address -e doip.target_address 2>/dev/null");
    // Rebuilds tshark's field output, with a tab between the two addresses and one line per
    // message, so the order is compared along with the values. The width is repeated because setw
    // applies to a single value, while hex and the fill character persist.
    std::ostringstream mine;
    for (const auto& m : ours->isotpMessages)
        mine << "0x" << std::hex << std::setw(4) << std::setfill('0') << m.txId << "\t0x" << std::setw(4) << m.rxId
             << "\n";
    EXPECT_EQ(mine.str(), theirs);
    // Guards against both sides agreeing on too few messages: five requests and five responses are
    // expected.
    EXPECT_EQ(ours->isotpMessages.size(), 10u);
    EXPECT_EQ(ours->metadata.sourceIps, (std::vector<std::string>{"10.0.0.2", "fd00::2"}));
    std::filesystem::remove_all(dir);
}

// The packet counts of a cut capture and of a SocketCAN capture, as tshark
// reads them: the cut one with its warning, the SocketCAN one written by
// text2pcap.
TEST(Oracle, PacketCountsAgreeWithTshark) {
    if (!have("text2pcap") || !have("tshark")) GTEST_SKIP() << "text2pcap or tshark is not installed";
    const std::string dir = temp_path("oracle-counts");
    std::filesystem::create_directories(dir);
    // Prints one frame number per line, so the number of newlines is the number of packets tshark
    // read.
    const auto tshark_packets = [&](const std::string& file) {
        const std::string out = shell_out("tshark -r " + dir + "/" + file + " -T fields -e frame.number 2>/dev/null");
        return std::size_t(std::count(out.begin(), out.end(), '\n'));
    };

    const Bytes full = doip_packets(17).bytes();
    // Leaves out the last 20 bytes, which cuts the 17th packet's block and keeps the 16 before it.
    std::ofstream(dir + "/cut.pcapng", std::ios::binary)
        .write(reinterpret_cast<const char*>(full.data()), std::streamsize(full.size() - 20));
    auto cut = analyze_pcapng_file(dir + "/cut.pcapng");
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(tshark_packets("cut.pcapng"), 16u);
    // The order of the redirections matters: standard error is pointed at the pipe first, and only
    // then is standard output discarded, so the search sees the warnings alone.
    EXPECT_NE(shell_out("tshark -r " + dir + "/cut.pcapng 2>&1 >/dev/null").find("cut short"), std::string::npos);
    EXPECT_EQ(cut->metadata.packetCount, 16u);
    EXPECT_EQ(cut->isotpMessages.size(), 16u);
    EXPECT_TRUE(cut->truncated);

    std::ostringstream frames;
    // The counter is the last data byte and makes each frame distinct; 100 is 64 in hex, so two
    // digits are enough. Every line starts at offset 0 and so becomes a packet of its own.
    for (int i = 0; i < 101; ++i) {
        // struct can_frame as the capture holds it: identifier (network order), length, padding, 8 data bytes.
        frames << "000000 00 00 07 e0 08 00 00 00 02 3e 00 00 00 00 00 " << std::hex << std::setw(2)
               << std::setfill('0') << i << std::dec << "\n";
    }
    std::ofstream(dir + "/can.txt") << frames.str();
    // Link type 227 is given to text2pcap explicitly, so it stores the bytes as they are, without
    // adding network headers.
    ASSERT_EQ(std::system(("cd " + dir + " && text2pcap -q -l 227 can.txt can.pcapng").c_str()), 0);
    auto can = analyze_pcapng_file(dir + "/can.pcapng");
    ASSERT_TRUE(can) << can.error();
    EXPECT_EQ(tshark_packets("can.pcapng"), 101u);
    EXPECT_EQ(can->metadata.packetCount, 101u);
    // The frames are counted under their link type, but no message is drawn from them.
    EXPECT_TRUE(can->isotpMessages.empty());
    EXPECT_EQ(can->linkTypes, (std::vector<LinkTypeCount>{{227, 101}}));
    EXPECT_FALSE(can->truncated);
    std::filesystem::remove_all(dir);
}
