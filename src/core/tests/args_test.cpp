// Value decoding with the JSON reader's wording.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/command_table.hpp"

using namespace qv::core;
using nlohmann::json;

namespace {

template <class T>
std::string decode_text(const char* json_text) {
    auto r = decode_value<T>(json::parse(json_text));
    if (!r) return r.error();
    return "ok";
}

}  // namespace

TEST(DecodeValue, Integers) {
    EXPECT_EQ(decode_text<std::uint16_t>("2518"), "ok");
    EXPECT_EQ(decode_text<std::uint16_t>("0"), "ok");
    EXPECT_EQ(decode_text<std::uint16_t>("65535"), "ok");
    EXPECT_EQ(decode_text<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(decode_text<std::uint16_t>("70000"), "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(decode_text<std::uint16_t>("-1"), "invalid value: integer `-1`, expected u16");
    EXPECT_EQ(decode_text<std::uint16_t>("\"2518\""), "invalid type: string \"2518\", expected u16");
    EXPECT_EQ(decode_text<std::uint16_t>("25.5"), "invalid type: floating point `25.5`, expected u16");
    EXPECT_EQ(decode_text<std::uint16_t>("2518.0"), "invalid type: floating point `2518.0`, expected u16");
    EXPECT_EQ(decode_text<std::uint16_t>("null"), "invalid type: null, expected u16");
    EXPECT_EQ(decode_text<std::uint16_t>("true"), "invalid type: boolean `true`, expected u16");
    EXPECT_EQ(decode_text<std::uint16_t>("[]"), "invalid type: sequence, expected u16");
    EXPECT_EQ(decode_text<std::uint16_t>("{}"), "invalid type: map, expected u16");
    EXPECT_EQ(decode_text<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(decode_text<std::uint32_t>("4294967295"), "ok");
    EXPECT_EQ(decode_text<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(decode_text<std::uint64_t>("18446744073709551615"), "ok");
    EXPECT_EQ(decode_text<std::uint64_t>("-5"), "invalid value: integer `-5`, expected u64");
    EXPECT_EQ(decode_text<std::int64_t>("-9223372036854775808"), "ok");
    EXPECT_EQ(decode_text<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(decode_text<std::int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32");
    EXPECT_EQ(decode_text<double>("5"), "ok");
    EXPECT_EQ(decode_text<double>("\"5\""), "invalid type: string \"5\", expected f64");
    EXPECT_EQ(*decode_value<std::uint16_t>(json(2518)), 2518);  // signed storage of a positive value
}

TEST(DecodeValue, TextsBooleansAndLists) {
    EXPECT_EQ(decode_text<std::string>("\"can0\""), "ok");
    EXPECT_EQ(decode_text<std::string>("5"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(decode_text<std::string>("null"), "invalid type: null, expected a string");
    EXPECT_EQ(decode_text<bool>("true"), "ok");
    EXPECT_EQ(decode_text<bool>("1"), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(decode_text<bool>("\"true\""), "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(decode_text<std::vector<std::uint8_t>>("[0,255,17]"), "ok");
    EXPECT_EQ(decode_text<std::vector<std::uint8_t>>("[0,256]"), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(decode_text<std::vector<std::uint8_t>>("[1,\"2\"]"), "invalid type: string \"2\", expected u8");
    EXPECT_EQ(decode_text<std::vector<std::uint8_t>>("\"AQI=\""), "invalid type: string \"AQI=\", expected a sequence");
    EXPECT_EQ(decode_text<std::vector<std::uint8_t>>("{}"), "invalid type: map, expected a sequence");
    EXPECT_EQ(decode_text<std::vector<std::string>>("[\"a\",\"b\"]"), "ok");
    EXPECT_EQ(decode_text<std::vector<std::string>>("[\"a\",null]"), "invalid type: null, expected a string");
    auto bytes = decode_value<std::vector<std::uint8_t>>(json::parse("[0,255,17]"));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0, 255, 17}));
}

TEST(Args, MissingPresentNullAndRawBytes) {
    auto obj = json::parse(R"({"host":"10.0.0.7","port":null,"unknown":{"deep":[1,2]}})");
    Args a("connect", &obj);
    EXPECT_EQ(*a.required<std::string>("host"), "10.0.0.7");
    EXPECT_EQ(a.required<std::uint16_t>("port").error(),
              "invalid args `port` for command `connect`: invalid type: null, expected u16");
    EXPECT_EQ(a.required<std::uint32_t>("bitrate").error(),
              "invalid args `bitrate` for command `connect`: command connect missing required key bitrate");
    EXPECT_FALSE(a.optional<std::uint16_t>("port")->has_value());
    EXPECT_FALSE(a.optional<std::uint16_t>("dataBitrate")->has_value());
    EXPECT_TRUE(a.required<Json>("unknown")->is_object());
    EXPECT_TRUE(a.required<Json>("port")->is_null());  // Json takes null as a value

    Args raw("connect", nullptr);
    EXPECT_EQ(raw.required<std::string>("host").error(),
              "invalid args `host` for command `connect`: command connect expected a value for key host but the IPC "
              "call used a bytes payload");
    EXPECT_EQ(raw.optional<std::string>("host").error(),
              "invalid args `host` for command `connect`: command connect expected a value for key host but the IPC "
              "call used a bytes payload");

    auto not_object = json::parse("[1,2]");
    EXPECT_EQ(Args("connect", &not_object).required<std::string>("host").error(),
              "invalid args `host` for command `connect`: command connect missing required key host");
    EXPECT_EQ(a.invalid("config", "missing field `baudRate`"),
              "invalid args `config` for command `connect`: missing field `baudRate`");
}

// The parse keeps the last value of a repeated key, as before, and names every
// repeat by its path; Args answers the repeats inside one argument.
TEST(Args, RepeatedKeysAreNotedByTheirPath) {
    std::vector<std::string> repeated;
    const json parsed = parse_json_noting_repeats(
        R"({"cmd":"c","args":{"config":{"a":1,"b":2,"a":3,"n":{"x":1,"x":2}},"k/~":1,"k/~":2,)"
        R"("list":[{"y":1,"y":2}],"config":{"a":4}}})",
        repeated);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(parsed["args"]["config"], json::parse(R"({"a":4})"));  // the last value, as a plain parse keeps
    EXPECT_EQ(repeated,
              (std::vector<std::string>{"/args/config/a", "/args/config/n/x", "/args/k~1~0", "/args/config"}));

    const std::vector<std::string> in_args{"/config/a", "/config/n/x", "/k~1~0", "/con~1fig/b"};
    const json object = parsed["args"];
    Args a("c", &object, &in_args);
    EXPECT_EQ(a.repeated_keys_in("config"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(a.repeated_keys_in("con/fig"), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(a.repeated_keys_in("list").empty());
    EXPECT_TRUE(Args("c", &object).repeated_keys_in("config").empty());

    std::vector<std::string> none;
    EXPECT_TRUE(parse_json_noting_repeats(R"({"a":)", none).is_discarded());
}
