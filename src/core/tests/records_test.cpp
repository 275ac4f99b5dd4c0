// Golden JSON of the shared records, the frame invariants as a
// property test, the one-allocation batch writer, and the packed batch read
// back column by column.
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
thread_local std::size_t g_allocs = 0;
}  // namespace

void* operator new(std::size_t n) {
    if (g_count_allocs) ++g_allocs;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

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

std::string numbers(std::size_t n, int offset = 0) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ',';
        s += std::to_string((i + static_cast<std::size_t>(offset)) % 256);
    }
    return s;
}

std::vector<std::uint8_t> bytes(std::size_t n, int offset = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i + static_cast<std::size_t>(offset)) % 256);
    return v;
}

// Frames of every kind with random fields; timestamps below 2^timestamp_bits.
std::vector<CanFrame> random_frames(std::size_t n, std::uint64_t seed, int timestamp_bits) {
    std::mt19937_64 rng(seed);
    std::vector<CanFrame> frames;
    for (std::size_t i = 0; i < n; ++i) {
        CanFrame f;
        f.timestamp_us = rng() >> (64 - timestamp_bits);
        f.id = static_cast<std::uint32_t>(rng());
        f.extended = rng() & 1;
        f.is_fd = rng() & 1;
        f.is_kline = rng() & 1;
        f.bitrate_switch = rng() & 1;
        f.error_state_indicator = rng() & 1;
        f.data = bytes(rng() % 256, static_cast<int>(rng() % 256));
        frames.push_back(std::move(f));
    }
    return frames;
}

}  // namespace

TEST(RecordsGolden, TimestampAtU64Max) {
    auto f = frame(std::numeric_limits<std::uint64_t>::max(), 0x1FFFFFFF, {0xDE, 0xAD, 0x00, 0xFF}, true);
    EXPECT_EQ(can_frame_json(f),
              "{\"timestamp_us\":18446744073709551615,\"id\":536870911,\"extended\":true,\"is_fd\":false,"
              "\"is_kline\":false,\"bitrate_switch\":false,\"error_state_indicator\":false,\"dlc\":4,"
              "\"data\":[222,173,0,255]}");
}

TEST(RecordsGolden, EmptyDataIsAnEmptyArray) {
    auto f = frame(1700000000000000ull, 0x123, {});
    EXPECT_EQ(can_frame_json(f),
              "{\"timestamp_us\":1700000000000000,\"id\":291,\"extended\":false,\"is_fd\":false,"
              "\"is_kline\":false,\"bitrate_switch\":false,\"error_state_indicator\":false,\"dlc\":0,\"data\":[]}");
}

TEST(RecordsGolden, Fd64Bytes) {
    auto f = frame(42, 0x7E8, bytes(64, 200), false, true, false, true, true);
    EXPECT_EQ(can_frame_json(f),
              "{\"timestamp_us\":42,\"id\":2024,\"extended\":false,\"is_fd\":true,\"is_kline\":false,"
              "\"bitrate_switch\":true,\"error_state_indicator\":true,\"dlc\":64,\"data\":[" +
                  numbers(64, 200) + "]}");
}

TEST(RecordsGolden, KLine255Bytes) {
    auto f = frame(7, 0, bytes(255), false, false, true);
    EXPECT_EQ(can_frame_json(f),
              "{\"timestamp_us\":7,\"id\":0,\"extended\":false,\"is_fd\":false,\"is_kline\":true,"
              "\"bitrate_switch\":false,\"error_state_indicator\":false,\"dlc\":255,\"data\":[" +
                  numbers(255) + "]}");
}

TEST(RecordsGolden, BatchIsAlwaysAnArray) {
    EXPECT_EQ(can_frame_batch_json({}), "[]");
    std::vector<CanFrame> one{frame(1, 2, {3})};
    EXPECT_EQ(can_frame_batch_json(one),
              "[{\"timestamp_us\":1,\"id\":2,\"extended\":false,\"is_fd\":false,\"is_kline\":false,"
              "\"bitrate_switch\":false,\"error_state_indicator\":false,\"dlc\":1,\"data\":[3]}]");
    std::vector<CanFrame> two{frame(1, 2, {3}), frame(4, 5, {})};
    auto j = nlohmann::json::parse(can_frame_batch_json(two));
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[1]["timestamp_us"], 4);
    EXPECT_EQ(j[1]["data"], nlohmann::json::array());
}

TEST(RecordsGolden, ConnectionStatusDefaultsAndKeyOrder) {
    ConnectionStatus s;
    s.host = "192.168.4.1";
    s.port = 2518;
    EXPECT_EQ(connection_status_json(s),
              "{\"active\":false,\"connected\":false,\"host\":\"192.168.4.1\",\"port\":2518,"
              "\"frames_received\":0,\"bytes_received\":0,\"connection_type\":\"tcp\"}");
    s.active = s.connected = true;
    s.host = "PassThru \"Pro\"\n\xC3\xA4";
    s.port = 65535;
    s.frames_received = std::numeric_limits<std::uint64_t>::max();
    s.bytes_received = 123;
    s.connection_type = ConnectionType::j2534;
    EXPECT_EQ(connection_status_json(s),
              "{\"active\":true,\"connected\":true,\"host\":\"PassThru \\\"Pro\\\"\\n\xC3\xA4\",\"port\":65535,"
              "\"frames_received\":18446744073709551615,\"bytes_received\":123,\"connection_type\":\"j2534\"}");
}

TEST(RecordsGolden, HostWithInvalidUtf8StaysValidJson) {
    ConnectionStatus s;
    s.host =
        "a\xFF"
        "b\x01";
    auto text = connection_status_json(s);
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
    EXPECT_EQ(platform_info_json(build_platform_info()), "{\"platform\":\"linux\",\"arch\":\"x86_64\"}");
    EXPECT_EQ(platform_info_json({"windows", "x86_64"}), "{\"platform\":\"windows\",\"arch\":\"x86_64\"}");
}

TEST(RecordsProperty, DlcIsDataSizeAndBrsEsiOnlyOnFd) {
    const std::vector<CanFrame> frames = random_frames(2000, 20261216, 64);
    auto j = nlohmann::ordered_json::parse(can_frame_batch_json(frames));
    ASSERT_EQ(j.size(), frames.size());
    const std::vector<std::string> keys{
        "timestamp_us",          "id",  "extended", "is_fd", "is_kline", "bitrate_switch",
        "error_state_indicator", "dlc", "data"};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        const auto& o = j[i];
        std::vector<std::string> got;
        for (auto it = o.begin(); it != o.end(); ++it) got.push_back(it.key());
        ASSERT_EQ(got, keys);
        EXPECT_EQ(o["dlc"].get<std::size_t>(), o["data"].size());
        EXPECT_EQ(o["dlc"].get<std::size_t>(), f.data.size());
        EXPECT_EQ(o["timestamp_us"].get<std::uint64_t>(), f.timestamp_us);
        EXPECT_EQ(o["id"].get<std::uint32_t>(), f.id);
        EXPECT_EQ(o["is_fd"].get<bool>(), f.is_fd);
        if (!f.is_fd) {
            EXPECT_FALSE(o["bitrate_switch"].get<bool>());
            EXPECT_FALSE(o["error_state_indicator"].get<bool>());
        } else {
            EXPECT_EQ(o["bitrate_switch"].get<bool>(), f.bitrate_switch);
            EXPECT_EQ(o["error_state_indicator"].get<bool>(), f.error_state_indicator);
        }
        EXPECT_EQ(o["data"].get<std::vector<std::uint8_t>>(), f.data);
    }
}

TEST(RecordsPerformance, BatchOf4096FramesAllocatesOnce) {
    std::vector<CanFrame> classic(4096, frame(1'700'000'000'000'000ull, 0x18DAF110, bytes(8), true));
    std::vector<CanFrame> fd(
        4096, frame(std::numeric_limits<std::uint64_t>::max(), 0x7FF, bytes(64), false, true, false, true, true));
    for (const auto* batch : {&classic, &fd}) {
        g_allocs = 0;
        g_count_allocs = true;
        std::string out = can_frame_batch_json(*batch);
        g_count_allocs = false;
        EXPECT_EQ(g_allocs, 1u);
        EXPECT_EQ(out.front(), '[');
        EXPECT_EQ(out.back(), ']');
    }
}

TEST(RecordsPerformance, ReusedBufferWritesWithoutAllocating) {
    std::vector<CanFrame> batch(4096, frame(1, 0x123, bytes(8)));
    std::string buffer;
    write_can_frame_batch_json(buffer, batch);
    std::string first = buffer;
    g_allocs = 0;
    g_count_allocs = true;
    for (int i = 0; i < 10; ++i) write_can_frame_batch_json(buffer, batch);
    g_count_allocs = false;
    EXPECT_EQ(g_allocs, 0u);
    EXPECT_EQ(buffer, first);
    EXPECT_EQ(buffer, can_frame_batch_json(batch));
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
    EXPECT_EQ(can_frame_batch_packed(frames),
              "{\"packed\":\"columns-v1\",\"count\":3,"
              "\"data\":\"AAAAAAAA8D8AiYBgkCgYQwAAAAAAAAAAIwEAABDx2hjoBwAAAA8QAgMAESIBAgM=\"}");
    EXPECT_EQ(can_frame_batch_packed({}), "{\"packed\":\"columns-v1\",\"count\":0,\"data\":\"\"}");
}

TEST(PackedBatch, RoundTripKeepsEveryFrame) {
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
            f.bitrate_switch = f.is_fd && f.bitrate_switch;
            f.error_state_indicator = f.is_fd && f.error_state_indicator;
        }
        const std::string text = can_frame_batch_packed(c.frames);
        EXPECT_EQ(text.size(), can_frame_batch_packed_size(c.frames));
        // The raw columns (the binary channel's bytes) are what the text
        // carries: written back as text they give the same text.
        std::string columns = "left over";
        write_can_frame_columns(columns, c.frames);
        EXPECT_EQ(columns.size(), can_frame_columns_size(c.frames));
        std::string again;
        write_packed_columns_json(again, c.frames.size(), columns);
        EXPECT_EQ(again, text);
        const auto back = unpack(text);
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

TEST(PackedBatch, OneReservedStringAndNoneWhenReused) {
    std::vector<CanFrame> classic(4096, frame(1'700'000'000'000'000ull, 0x18DAF110, bytes(8), true));
    std::vector<CanFrame> fd(4096, frame(1, 0x7FF, bytes(64), false, true, false, true, true));
    for (const auto* batch : {&classic, &fd}) {
        g_allocs = 0;
        g_count_allocs = true;
        std::string out = can_frame_batch_packed(*batch);
        g_count_allocs = false;
        EXPECT_EQ(g_allocs, 1u);
        EXPECT_EQ(out.size(), can_frame_batch_packed_size(*batch));

        std::string buffer = out;
        g_allocs = 0;
        g_count_allocs = true;
        for (int i = 0; i < 3; ++i) write_can_frame_batch_packed(buffer, *batch);
        g_count_allocs = false;
        EXPECT_EQ(g_allocs, 0u);
        EXPECT_EQ(buffer, out);
    }
}
