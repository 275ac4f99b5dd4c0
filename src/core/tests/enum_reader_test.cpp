// The readings and refusals of CanBusMode and CanAccessMode, and the reader
// texts they are made of. Every refusal follows the JSON reader's wording;
// these cases pin it down, also where no caller matches the text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/command_table.hpp"
#include "core/json_text.hpp"
#include "core/records.hpp"

using namespace qv::core;
using nlohmann::json;

namespace {

// Readings and refusals share one column; the "ok:" prefix keeps a name that was read apart from
// an error text.
struct EnumCase {
    const char* input;     // JSON text
    const char* expected;  // "ok:<name>" or the refusal text
};

// The reader must return something that tests true when a value was read, gives that value by `*r`
// to a to_string overload, and otherwise has the refusal in error().
template <class E, class Reader>
void run_table(const std::vector<EnumCase>& table, Reader read) {
    for (const auto& c : table) {
        SCOPED_TRACE(c.input);
        // Parsing from text leaves the choice of number storage to the parser: 2.0 stays a
        // floating point number and is refused as one, not as the integer 2.
        auto r = read(json::parse(c.input));
        std::string got = r ? std::string("ok:") + to_string(*r) : r.error();
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace

// Two shapes are accepted: the bare name, or an object with that name as its single key and null
// as its value. Names are neither trimmed nor case-folded, so " fd" and "FD" are unknown variants.
// A known name with another value, as in {"fd":5}, is refused for the value.
TEST(EnumReader, CanBusModeTable) {
    run_table<CanBusMode>(
        {
            {R"("classic")", "ok:classic"},
            {R"("fd")", "ok:fd"},
            {R"({"fd":null})", "ok:fd"},
            {R"({"classic":null})", "ok:classic"},
            {R"("FD")", "unknown variant `FD`, expected `classic` or `fd`"},
            {R"("Classic")", "unknown variant `Classic`, expected `classic` or `fd`"},
            {R"("")", "unknown variant ``, expected `classic` or `fd`"},
            {R"(" fd")", "unknown variant ` fd`, expected `classic` or `fd`"},
            {R"({"FD":null})", "unknown variant `FD`, expected `classic` or `fd`"},
            {R"({})", "invalid value: map, expected map with a single key"},
            {R"({"fd":null,"classic":null})", "invalid value: map, expected map with a single key"},
            {R"({"fd":5})", "invalid type: integer `5`, expected unit"},
            {R"({"fd":"x"})", "invalid type: string \"x\", expected unit"},
            {R"({"fd":{}})", "invalid type: map, expected unit"},
            {R"(5)", "invalid type: integer `5`, expected enum CanBusMode"},
            {R"(-3)", "invalid type: integer `-3`, expected enum CanBusMode"},
            {R"(1.5)", "invalid type: floating point `1.5`, expected enum CanBusMode"},
            {R"(2.0)", "invalid type: floating point `2.0`, expected enum CanBusMode"},
            {R"(null)", "invalid type: null, expected enum CanBusMode"},
            {R"(true)", "invalid type: boolean `true`, expected enum CanBusMode"},
            {R"(false)", "invalid type: boolean `false`, expected enum CanBusMode"},
            {R"(["fd"])", "invalid type: sequence, expected enum CanBusMode"},
        },
        [](const json& v) { return read_can_bus_mode(v); });
}

// The two-key row contains the unknown name x and still gets the map refusal, so the number of
// keys is judged before the names. The name is spelled with an underscore; "listen-only" is
// unknown.
TEST(EnumReader, CanAccessModeTable) {
    run_table<CanAccessMode>(
        {
            {R"("normal")", "ok:normal"},
            {R"("listen_only")", "ok:listen_only"},
            {R"({"listen_only":null})", "ok:listen_only"},
            {R"("silent")", "unknown variant `silent`, expected `normal` or `listen_only`"},
            {R"("listen-only")", "unknown variant `listen-only`, expected `normal` or `listen_only`"},
            {R"("Normal")", "unknown variant `Normal`, expected `normal` or `listen_only`"},
            {R"({})", "invalid value: map, expected map with a single key"},
            {R"({"normal":null,"x":null})", "invalid value: map, expected map with a single key"},
            {R"({"normal":false})", "invalid type: boolean `false`, expected unit"},
            {R"(0)", "invalid type: integer `0`, expected enum CanAccessMode"},
            {R"(null)", "invalid type: null, expected enum CanAccessMode"},
            {R"([])", "invalid type: sequence, expected enum CanAccessMode"},
        },
        [](const json& v) { return read_can_access_mode(v); });
}

TEST(EnumReader, AsOptionalCommandArguments) {
    auto args = json::parse(R"({"interfaceName":"can0","canMode":"FD","accessMode":null})");
    Args a("connect_socketcan", &args);
    auto mode = a.optional<CanBusMode>("canMode");
    // The outer layer is false for a refusal. The reader's bare text gets the key and command name
    // put in front by Args.
    ASSERT_FALSE(mode);
    EXPECT_EQ(
        mode.error(),
        "invalid args `canMode` for command `connect_socketcan`: unknown variant `FD`, expected `classic` or `fd`");
    // The refusal of canMode leaves the Args usable: other keys can still be read from it.
    auto access = a.optional<CanAccessMode>("accessMode");
    ASSERT_TRUE(access);
    EXPECT_FALSE(access->has_value());  // null: none
    auto absent = a.optional<CanBusMode>("dataMode");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());  // absent: none

    auto fd_obj = json::parse(R"({"canMode":{"fd":null}})");
    auto m = Args("connect_socketcan", &fd_obj).optional<CanBusMode>("canMode");
    // Both layers are checked first, because `**m` below is valid only when a value was read and
    // is present.
    ASSERT_TRUE(m && m->has_value());
    EXPECT_EQ(**m, CanBusMode::fd);

    // Required (a record field such as J2534Config.canMode): null is refused.
    auto null_obj = json::parse(R"({"canMode":null})");
    auto req = Args("j2534_connect", &null_obj).required<CanBusMode>("canMode");
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error(),
              "invalid args `canMode` for command `j2534_connect`: invalid type: null, expected enum CanBusMode");
}

TEST(ReaderTexts, UnexpectedValues) {
    EXPECT_EQ(unexpected_text(json(nullptr)), "null");
    EXPECT_EQ(unexpected_text(json(true)), "boolean `true`");
    EXPECT_EQ(unexpected_text(json::parse("70000")), "integer `70000`");
    EXPECT_EQ(unexpected_text(json(5)), "integer `5`");  // signed storage, same text
    EXPECT_EQ(unexpected_text(json::parse("-1")), "integer `-1`");
    // The largest unsigned 64-bit number, 2^64 - 1. Reading it through a signed type would print
    // -1.
    EXPECT_EQ(unexpected_text(json::parse("18446744073709551615")), "integer `18446744073709551615`");
    EXPECT_EQ(unexpected_text(json::parse("\"2518\"")), "string \"2518\"");
    EXPECT_EQ(unexpected_text(json("a\"b\\c\nd\te\x01")), "string \"a\\\"b\\\\c\\nd\\te\\u{1}\"");
    // The literal is split because a hex escape takes in all hex digits that follow: without the
    // break, the letter e would become part of \x9F. The non-ASCII letters themselves pass through
    // unescaped.
    EXPECT_EQ(unexpected_text(json("Gr\xC3\xBC\xC3\x9F"
                                   "e")),
              "string \"Gr\xC3\xBC\xC3\x9F"
              "e\"");
    EXPECT_EQ(unexpected_text(json::array()), "sequence");
    EXPECT_EQ(unexpected_text(json::object()), "map");
}

// Whole numbers keep a ".0". Large values turn to exponent form between 1e15, written out, and
// 1e16; small ones between 1.25e-5, written out, and 1e-7. The exponent has no plus sign and no
// padding.
TEST(ReaderTexts, FloatsInTheReadersStyle) {
    const std::pair<double, const char*> table[] = {
        {1.5, "1.5"},
        {2.0, "2.0"},
        {0.0, "0.0"},
        {-0.5, "-0.5"},
        {0.001, "0.001"},
        {1e-7, "1e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1e20, "1e20"},
        {123456.789, "123456.789"},
        {1.25e-5, "0.0000125"},
        {6.02e23, "6.02e23"},
        {70000.5, "70000.5"},
        {-1e300, "-1e300"},
    };
    for (const auto& [d, text] : table) {
        SCOPED_TRACE(text);
        EXPECT_EQ(detail::float_text(d), text);
    }
}

TEST(ReaderTexts, UnknownVariantWording) {
    // One list for each wording: none at all, a single name, two joined by "or", and from three on
    // "one of" with commas.
    std::vector<std::string_view> none, one{"a"}, two{"a", "b"}, three{"a", "b", "c"};
    EXPECT_EQ(unknown_variant_text("x", none), "unknown variant `x`, there are no variants");
    EXPECT_EQ(unknown_variant_text("x", one), "unknown variant `x`, expected `a`");
    EXPECT_EQ(unknown_variant_text("x", two), "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(unknown_variant_text("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(ReaderTexts, JsonStringWriter) {
    EXPECT_EQ(json_string("plain"), "\"plain\"");
    EXPECT_EQ(json_string("q\"b\\s/\b\f\n\r\t\x1f"), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u001f\"");
    EXPECT_EQ(json_string("\xE2\x80\xA6"), "\"\xE2\x80\xA6\"");
    // Each of the two bad bytes becomes its own U+FFFD (EF BF BD), so the output is valid UTF-8
    // even when the input is not.
    EXPECT_EQ(json_string("\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");  // overlong: replaced
    // The round trip through the parser shows that the escapes mean the original text, also for
    // 0x7f and a four-byte character.
    for (const char* s : {"theme_dark", "a\"b", "\x7f", "\xF0\x9F\x98\x80"})
        EXPECT_EQ(json::parse(json_string(s)).get<std::string>(), s);
}
