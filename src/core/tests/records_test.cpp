// Golden JSON of the shared records, the packed frame batch read back column
// by column, and the column writer's allocations.
// The replaced operator new/delete below pair malloc with free; GCC cannot
// see that and warns at every inlined delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records.hpp"
#include "core/test_frames.hpp"

using namespace qv::core;

// Counts heap allocations of this thread while enabled.
namespace {
thread_local bool g_count_allocs = false;
// Keeps growing across measurements, so it is set to zero before each one.
thread_local std::size_t g_allocs = 0;
}  // namespace

// The static analyser pairs the library's delete with these replacements'
// malloc and reports a double free that cannot happen.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDelete)
void* operator new(std::size_t n) {
    // The count goes up before the allocation is tried, so a request that fails is counted too.
    if (g_count_allocs) ++g_allocs;
    // malloc may return null for a size of zero, while operator new must return a usable pointer;
    // asking for one byte keeps null as the sign of a real failure.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call this sized form instead of the plain one. Both must use free, because the
// memory comes from the malloc above.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// NOLINTEND(clang-analyzer-cplusplus.NewDelete)

namespace {

// The trailing flags are positional: extended, FD, K-Line, bit-rate switch, error state indicator.
// Swapped arguments still compile, so check the order when adding a frame.
CanFrame frame(std::uint64_t ts, std::uint32_t id, std::vector<std::uint8_t> data, bool ext = false, bool fd = false,
               bool kline = false, bool brs = false, bool esi = false) {
    CanFrame f;
    f.timestamp_us = ts;
    f.id = id;
    f.extended = ext;
    f.is_fd = fd;
    f.is_kline = kline;
    f.bitrate_switch = brs;
    f.error_state_indicator = esi;
    f.data = std::move(data);
    return f;
}

// Fills a counting pattern that wraps at 256, so a lost or shifted byte shows up: bytes(4, 254)
// gives FE FF 00 01.
std::vector<std::uint8_t> bytes(std::size_t n, int offset = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i + static_cast<std::size_t>(offset)) % 256);
    return v;
}

// Frames of every kind with random fields; timestamps below 2^timestamp_bits.
std::vector<CanFrame> random_frames(std::size_t n, std::uint64_t seed, int timestamp_bits) {
    // The standard fixes this generator's sequence for a given seed, so runs draw the same numbers
    // and a failure can be repeated.
    std::mt19937_64 rng(seed);
    std::vector<CanFrame> frames;
    for (std::size_t i = 0; i < n; ++i) {
        CanFrame f;
        // Keeps the top bits of a 64-bit draw: with 53 bits the shift is 11, giving values below
        // 2^53. The width must be 1 to 64, since a shift by 64 is undefined.
        f.timestamp_us = rng() >> (64 - timestamp_bits);
        f.id = static_cast<std::uint32_t>(rng());
        // Each flag is drawn on its own, so combinations such as a bit-rate switch on a non-FD
        // frame do occur.
        f.extended = rng() & 1;
        f.is_fd = rng() & 1;
        f.is_kline = rng() & 1;
        f.bitrate_switch = rng() & 1;
        f.error_state_indicator = rng() & 1;
        // Data lengths run from 0 to 255.
        f.data = bytes(rng() % 256, static_cast<int>(rng() % 256));
        frames.push_back(std::move(f));
    }
    return frames;
}

}  // namespace

TEST(RecordsGolden, ConnectionStatusDefaultsAndKeyOrder) {
    ConnectionStatus s;
    s.host = "192.168.4.1";
    s.port = 2518;
    // The whole text is compared, not parsed values, so the key order is part of what is checked.
    EXPECT_EQ(connection_status_json(s),
              "{\"active\":false,\"connected\":false,\"host\":\"192.168.4.1\",\"port\":2518,"
              "\"frames_received\":0,\"bytes_received\":0,\"connection_type\":\"tcp\"}");
    s.active = s.connected = true;
    // Covers three cases in one host: quotes and the newline must be escaped, while the two-byte
    // UTF-8 character passes through unchanged.
    s.host = "PassThru \"Pro\"\n\xC3\xA4";
    s.port = 65535;
    // The largest 64-bit value must appear digit for digit; going through a double would round it
    // up to a number ending in 616.
    s.frames_received = std::numeric_limits<std::uint64_t>::max();
    s.bytes_received = 123;
    s.connection_type = ConnectionType::j2534;
    EXPECT_EQ(connection_status_json(s),
              "{\"active\":true,\"connected\":true,\"host\":\"PassThru \\\"Pro\\\"\\n\xC3\xA4\",\"port\":65535,"
              "\"frames_received\":18446744073709551615,\"bytes_received\":123,\"connection_type\":\"j2534\"}");
}

TEST(RecordsGolden, HostWithInvalidUtf8StaysValidJson) {
    ConnectionStatus s;
    // The literal is split because a \x escape takes every hex digit that follows, so the letter b
    // would become part of the number.
    s.host =
        "a\xFF"
        "b\x01";
    auto text = connection_status_json(s);
    // Parsing is a check in itself: it throws if the raw 0xFF byte or an unescaped control
    // character reached the text. The bad byte must come back as U+FFFD, bytes EF BF BD, and the
    // 0x01 as itself.
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["host"],
              "a\xEF\xBF\xBD"
              "b\x01");
}

TEST(RecordsGolden, ConnectionTypeTexts) {
    EXPECT_STREQ(to_string(ConnectionType::tcp), "tcp");
    EXPECT_STREQ(to_string(ConnectionType::socketcan), "socketcan");
    EXPECT_STREQ(to_string(ConnectionType::j2534), "j2534");
    EXPECT_STREQ(to_string(CanBusMode::classic), "classic");
    EXPECT_STREQ(to_string(CanBusMode::fd), "fd");
    EXPECT_STREQ(to_string(CanAccessMode::normal), "normal");
    EXPECT_STREQ(to_string(CanAccessMode::listen_only), "listen_only");
}

TEST(RecordsGolden, PlatformInfoOfThisBuild) {
    // Depends on the build machine: it holds only for a Linux x86_64 build. The next check passes
    // its own values and holds anywhere.
    EXPECT_EQ(platform_info_json(build_platform_info()), "{\"platform\":\"linux\",\"arch\":\"x86_64\"}");
    EXPECT_EQ(platform_info_json({"windows", "x86_64"}), "{\"platform\":\"windows\",\"arch\":\"x86_64\"}");
}

// ---- packed columns of "can-frame-batch" ---------------------------------------

// Reads a packed payload back the way the page does: the columns by offset.
using qv::core::testing::unpack;

TEST(PackedBatch, GoldenVector) {
    // Bit-rate switch and error state indicator of the non-FD frame are not
    // written, as in the JSON form.
    const std::vector<CanFrame> frames{
        frame(1, 0x123, {0x11, 0x22}),
        frame(1'700'000'000'123'456ull, 0x18DAF110, {1, 2, 3}, true, true, false, true, true),
        frame(0, 0x7E8, {}, false, false, true, true, true),
    };
    // Each frame takes 14 bytes plus its data, so three frames with 2, 3 and 0 data bytes make 47.
    // That is two more than a multiple of three, hence the single pad at the end.
    EXPECT_EQ(can_frame_batch_packed(frames),
              "{\"packed\":\"columns-v1\",\"count\":3,"
              "\"data\":\"AAAAAAAA8D8AiYBgkCgYQwAAAAAAAAAAIwEAABDx2hjoBwAAAA8QAgMAESIBAgM=\"}");
    // An empty batch still has all three keys, with an empty data text.
    EXPECT_EQ(can_frame_batch_packed({}), "{\"packed\":\"columns-v1\",\"count\":0,\"data\":\"\"}");
}

TEST(PackedBatch, RoundTripKeepsEveryFrame) {
    // The first three cases cover each base64 remainder: 14, 15 and 16 bytes leave 2, 0 and 1
    // over. The others go to the limits, such as 2^53, up to which a float64 holds every integer
    // exactly.
    const struct {
        const char* name;
        std::vector<CanFrame> frames;
    } cases[] = {
        {"one frame without data (14 bytes: one pad)", {frame(5, 0x1, {})}},
        {"one byte of data (15 bytes: no pad)", {frame(5, 0x1, {0xFF})}},
        {"two bytes of data (16 bytes: two pads)", {frame(5, 0x1, {0xFF, 0x00})}},
        {"largest exact timestamp and id", {frame((1ull << 53), 0xFFFFFFFF, bytes(8), true)}},
        {"64-byte FD with both FD bits", {frame(7, 0x7FF, bytes(64, 3), false, true, false, true, true)}},
        {"255-byte K-Line", {frame(9, 0x10, bytes(255, 7), false, false, true)}},
        {"2000 random frames", random_frames(2000, 20261217, 53)},  // exact as float64
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CanFrame> expected = c.frames;
        for (auto& f : expected) {
            // The writer drops both FD bits from non-FD frames, so the expected copy drops them
            // too; the random frames would otherwise differ.
            f.bitrate_switch = f.is_fd && f.bitrate_switch;
            f.error_state_indicator = f.is_fd && f.error_state_indicator;
        }
        const std::string text = can_frame_batch_packed(c.frames);
        // The raw columns (the bytes of the extension's channel) are what the
        // text carries, appended after what the buffer held.
        std::string columns = "left over";
        write_can_frame_columns(columns, c.frames);
        // The size must match without the nine characters the buffer held before, so the column
        // writer replaces the contents.
        EXPECT_EQ(columns.size(), can_frame_columns_size(c.frames));
        std::string again = "[";
        write_packed_columns_json(again, c.frames.size(), columns);
        // The JSON writer, in contrast, appends: the bracket must still stand in front.
        EXPECT_EQ(again, "[" + text);
        const auto back = unpack(text);
        // The loop below indexes both lists by the same i, so a wrong count has to end the test
        // here.
        ASSERT_EQ(back.size(), expected.size());
        for (std::size_t i = 0; i < back.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(back[i].timestamp_us, expected[i].timestamp_us);
            EXPECT_EQ(back[i].id, expected[i].id);
            EXPECT_EQ(back[i].extended, expected[i].extended);
            EXPECT_EQ(back[i].is_fd, expected[i].is_fd);
            EXPECT_EQ(back[i].is_kline, expected[i].is_kline);
            EXPECT_EQ(back[i].bitrate_switch, expected[i].bitrate_switch);
            EXPECT_EQ(back[i].error_state_indicator, expected[i].error_state_indicator);
            EXPECT_EQ(back[i].data, expected[i].data);
        }
    }
}

TEST(PackedBatch, ColumnsAllocateOnceAndNotAtAllWhenReused) {
    std::vector<CanFrame> classic(4096, frame(1'700'000'000'000'000ull, 0x18DAF110, bytes(8), true));
    std::vector<CanFrame> fd(4096, frame(1, 0x7FF, bytes(64), false, true, false, true, true));
    for (const auto* batch : {&classic, &fd}) {
        std::string out;
        g_allocs = 0;
        // Counting is on only around the writer call, so the test's own allocations stay out of
        // the number.
        g_count_allocs = true;
        write_can_frame_columns(out, *batch);
        g_count_allocs = false;
        // One allocation means the full size is reserved before any column is written; growing
        // step by step to 90112 bytes for the classic batch would take several.
        EXPECT_EQ(g_allocs, 1u);
        // This copy allocates, which is why it is made while counting is off.
        const std::string first = out;
        g_allocs = 0;
        g_count_allocs = true;
        // The buffer already has the capacity, so repeated writes must not touch the heap, and the
        // check after them shows that they overwrite instead of piling up.
        for (int i = 0; i < 3; ++i) write_can_frame_columns(out, *batch);
        g_count_allocs = false;
        EXPECT_EQ(g_allocs, 0u);
        EXPECT_EQ(out, first);
    }
}
