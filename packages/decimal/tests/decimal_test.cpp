/*
 * Compares the decimal writers with other sources of the same text: put_uint with std::to_chars
 * over edge values and seeded random ones, put_byte_items with literal lists and with
 * std::to_string. Since the writers return only an end pointer, the tests size their own buffers,
 * and those sizes probe how much room is used.
 */
#include "decimal/decimal.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

std::string uint_text(std::uint64_t v) {
    char buf[decimal::kUintMost + 1];
    buf[decimal::kUintMost] = '#';  // a guard the writer must leave alone
    char* end = decimal::put_uint(buf, v);
    EXPECT_EQ(buf[decimal::kUintMost], '#');
    return std::string(buf, end);
}

std::string reference(std::uint64_t v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Every digit count and the edges of the eight-digit runs, where a lost
// leading zero or a digit too many would show.
TEST(Decimal, UintMatchesTheStandardConversionAtEveryLength) {
    std::vector<std::uint64_t> values = {0, std::numeric_limits<std::uint64_t>::max(),
                                         std::numeric_limits<std::uint32_t>::max()};
    std::uint64_t p = 1;
    for (int digits = 1; digits <= 19; ++digits) {
        // For p = 100 this gives 99, 100, 101, 200 and 999. The largest, 10 * p - 1 at p = 10^18,
        // still fits in 64 bits.
        values.insert(values.end(), {p - 1, p, p + 1, p * 2, p * 9 + (p - 1)});
        p *= 10;
    }
    // 10^16 + 7 splits into 1, 00000000 and 00000007, so two padded runs follow a single digit.
    values.insert(values.end(),
                  {100'000'000ULL * 100'000'000ULL + 7, 1'700'000'000'123'456ULL, 10'000'000'000'000'000'000ULL});
    std::mt19937_64 rng(46);
    // Without the shift nearly all values would have 19 or 20 digits.
    for (int i = 0; i < 20000; ++i) values.push_back(rng() >> (rng() % 64));
    for (std::uint64_t v : values) ASSERT_EQ(uint_text(v), reference(v)) << v;
}

TEST(Decimal, ByteItemsCloseTheList) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    const Case cases[] = {
        {{}, "[]"},
        {{0}, "[0]"},
        {{255}, "[255]"},
        {{0, 9, 10, 99, 100, 255}, "[0,9,10,99,100,255]"},
    };
    for (const auto& c : cases) {
        // The extra byte holds the bracket of an empty list.
        std::string out(1 + 4 * c.bytes.size() + 1, '#');
        out[0] = '[';
        char* end = decimal::put_byte_items(out.data() + 1, c.bytes);
        out.resize(static_cast<std::size_t>(end - out.data()));
        EXPECT_EQ(out, c.text);
    }
    // All 256 values in one list.
    std::vector<std::uint8_t> all(256);
    std::string want = "[";
    for (int b = 0; b < 256; ++b) {
        all[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(b);
        want += std::to_string(b) + (b == 255 ? "]" : ",");
    }
    // No spare byte here: the last item "255," ends exactly at the buffer's end.
    std::string out(1 + 4 * all.size(), '#');
    out[0] = '[';
    out.resize(static_cast<std::size_t>(decimal::put_byte_items(out.data() + 1, all) - out.data()));
    EXPECT_EQ(out, want);
}

}  // namespace
