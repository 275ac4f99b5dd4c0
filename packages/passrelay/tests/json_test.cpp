/*
 * Checks the JSON reader and writer and the UTF-8 validator, mostly through tables of inputs with
 * exact expected results. Reader tests pin error texts with their columns, the nesting limit, the
 * kind given to each number and the order of object members. Writer tests append to a string and,
 * for strings and doubles, feed it back through `parse`, so the two halves must agree with each
 * other. The tests share no state and can run in any order.
 */
#include "protocol/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace passrelay::json {
namespace {

// The input is a C string and ends at its first zero byte, so a case with an embedded NUL cannot
// be written in this table.
struct SyntaxCase {
    const char* input;
    const char* error;  // full text, position included
};

// Positions count bytes consumed on the line: a problem noticed while looking at byte i
// (0-based) is reported at column i+1; end of input at the input length.
TEST(JsonReader, SyntaxErrorsNameTheProblemAndItsColumn) {
    // For `{"a":1,}` the closing brace is byte 7, so the column is 8. For `[1` the input ends
    // after two bytes, so the column is 2.
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"{\"a\":}", "expected value at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"nul!", "expected ident at line 1 column 4"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}{}", "trailing characters at line 1 column 3"},
        {"1e999", "number out of range at line 1 column 5"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.input);
        // Must stop the test here: `error()` may only be read when there is no value.
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().text(), c.error) << "input: " << c.input;
    }
}

// The 128th bracket is byte 127, so column 128 shows that the limit is applied when a level opens
// and not after the input has been read.
TEST(JsonReader, DepthBudgetAcceptsOneHundredTwentySevenLevels) {
    auto nested = [](int levels) {
        return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
    };
    EXPECT_TRUE(parse(nested(127)).has_value());
    auto r = parse(nested(128));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
    // The budget is about nesting, not the number of containers.
    std::string wide = "[";
    // 500 siblings make over a thousand containers but only three levels. A depth counter that is
    // not lowered when a list closes would fail here.
    for (int i = 0; i < 500; ++i) wide += (i ? ",[[]]" : "[[]]");
    wide += "]";
    EXPECT_TRUE(parse(wide).has_value());
}

// The spelling decides first: `25.0` and `1e3` are Float although their values are whole. Integers
// become Float only beyond 64 bits, so 2^64 - 1 is still UInt and 2^64 is not; on the negative
// side the last NegInt is -2^63. `-0` counts as UInt. The original text is kept in each case.
TEST(JsonReader, NumbersKeepTheirKind) {
    struct Case {
        const char* in;
        Kind kind;
    } cases[] = {
        {"0", Kind::UInt},
        {"-0", Kind::UInt},
        {"4294967295", Kind::UInt},
        {"18446744073709551615", Kind::UInt},
        {"18446744073709551616", Kind::Float},
        {"-1", Kind::NegInt},
        {"-9223372036854775808", Kind::NegInt},
        {"-9223372036854775809", Kind::Float},
        {"25.0", Kind::Float},
        {"1e3", Kind::Float},
    };
    for (const auto& c : cases) {
        auto r = parse(c.in);
        ASSERT_TRUE(r.has_value()) << c.in;
        EXPECT_EQ(r->kind, c.kind) << c.in;
        EXPECT_EQ(r->text, c.in);
    }
    EXPECT_EQ(parse("18446744073709551615")->uint, 18446744073709551615ULL);
}

// Members form a list, not a map: both "b" entries survive, and the second is found at index 2
// with value 3.
TEST(JsonReader, ObjectsKeepOrderAndDuplicates) {
    auto r = parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->members.size(), 3u);
    EXPECT_EQ(r->members[0].first, "b");
    EXPECT_EQ(r->members[2].second.uint, 3u);
}

TEST(JsonReader, StringEscapesDecode) {
    auto r = parse(R"("q\" b\\ s\/ \b\f\n\r\t \u00e9 \ud83d\ude00")");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "q\" b\\ s/ \b\f\n\r\t \xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(JsonWriter, EscapesQuoteBackslashAndControls) {
    std::string out;
    // The explicit length counts the 15 bytes up to and including \xA9. In the result, 0x7F and
    // the two UTF-8 bytes pass through unescaped.
    append_string(out, std::string("a\"b\\c\b\f\n\r\t\x01\x1f\x7f\xC3\xA9", 15));
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"");
    // What the writer escapes reads back unchanged.
    std::string all;
    // Starts at 0, so the round trip also covers an embedded zero byte.
    for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
    std::string enc;
    append_string(enc, all);
    // An encoded string must stay on one line, since messages are exchanged line by line.
    EXPECT_EQ(enc.find('\n'), std::string::npos);
    auto back = parse(enc);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->text, all);
}

TEST(JsonWriter, DoublesAreShortestAndStayFloats) {
    auto text = [](double d) {
        std::string s;
        append_double(s, d);
        return s;
    };
    // Whole values keep ".0"; written as "12" they would read back as UInt instead of Float.
    EXPECT_EQ(text(12.0), "12.0");
    EXPECT_EQ(text(0.0), "0.0");
    EXPECT_EQ(text(-3.0), "-3.0");
    EXPECT_EQ(text(12.345), "12.345");
    EXPECT_EQ(text(0.1), "0.1");
    // JSON has no notation for NaN or infinity, so these become null and do not survive a round
    // trip.
    EXPECT_EQ(text(std::nan("")), "null");
    EXPECT_EQ(text(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(text(-std::numeric_limits<double>::infinity()), "null");
    std::string big = text(1e300);
    EXPECT_NE(big.find_first_of(".e"), std::string::npos) << big;

    // The fixed seed gives the same sequence in each run, so a failure can be repeated. Random bit
    // patterns reach very large, very small and negative values alike.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        std::string s = text(d);
        auto r = parse(s);
        ASSERT_TRUE(r.has_value()) << s;
        ASSERT_EQ(r->kind, Kind::Float) << s;
        // Compares bits, not values, because `==` would treat -0.0 and 0.0 as equal.
        ASSERT_EQ(std::memcmp(&r->real, &d, sizeof d), 0) << s;
    }
}

// `uint_width` must return exactly the number of digits `append_uint` writes. The values sit
// around powers of ten, where the digit count changes (99999 has 5, 100000 has 6), and around
// powers of two.
TEST(JsonWriter, IntegersAndWidths) {
    std::string s;
    append_int(s, -1);
    s += ' ';
    append_uint(s, 18446744073709551615ULL);
    EXPECT_EQ(s, "-1 18446744073709551615");
    std::vector<std::uint64_t> values = {0ULL, 9ULL, 10ULL, 99999ULL, 100000ULL, 18446744073709551615ULL};
    for (std::uint64_t p = 1; p <= 10000000000000000000ULL; p *= 10) {
        values.insert(values.end(), {p - 1, p, p + 1});
        // The loop condition cannot end this alone: 10^19 * 10 wraps in 64 bits to a value below
        // the bound, and the loop would go on with numbers that are not powers of ten.
        if (p == 10000000000000000000ULL) break;
    }
    for (int b = 1; b < 64; ++b) values.insert(values.end(), {(1ULL << b) - 1, 1ULL << b});
    for (std::uint64_t v : values) {
        std::string t;
        append_uint(t, v);
        EXPECT_EQ(uint_width(v), t.size()) << v;
    }
}

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
    EXPECT_TRUE(valid_utf8("plain ascii text that is longer than eight bytes"));
    // One character each of two, three and four bytes.
    EXPECT_TRUE(valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
    EXPECT_FALSE(valid_utf8("\xFF"));
    // C0 AF would be a two-byte spelling of "/", which has a one-byte form. Below, ED A0 80 would
    // be U+D800 and F4 90 80 80 would be U+110000, the first value past the range.
    EXPECT_FALSE(valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(valid_utf8("abc\xE2\x82"));       // cut short
}

}  // namespace
}  // namespace passrelay::json
