// The connect settings reader and the progress record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "j2534/records.hpp"

namespace qv::j2534 {
namespace {

using nlohmann::json;

// One input text and the exact error it must give, or none when the record is accepted.
struct DecodeCase {
    const char* name;
    const char* input;
    const char* error;  // nullptr: accepted
};

// The error texts are compared in full, so their wording is part of the behaviour. Numbers must be
// whole and fit 32 bits: 4294967296 is one more than the largest value. Enum names are
// case-sensitive and may also come as an object with one key whose content is null. The array form
// needs all 11 elements, including the optional ones.
TEST(J2534ConfigDecode, Table) {
    const DecodeCase cases[] = {
        {"minimal", R"({"deviceName":"Sim","baudRate":500000,"channel":0})", nullptr},
        {"no channel", R"({"deviceName":"Sim","baudRate":500000})", "missing field `channel`"},
        {"no device name", R"({"baudRate":500000,"channel":0})", "missing field `deviceName`"},
        {"null data rate", R"({"deviceName":"S","baudRate":1,"channel":0,"dataBaudRate":null})", nullptr},
        {"upper-case protocol", R"({"deviceName":"S","baudRate":1,"channel":0,"protocol":"KLINE"})",
         "unknown variant `KLINE`, expected `can` or `kline`"},
        {"bad access mode", R"({"deviceName":"S","baudRate":1,"channel":0,"accessMode":"silent"})",
         "unknown variant `silent`, expected `normal` or `listen_only`"},
        {"negative rate", R"({"deviceName":"S","baudRate":-1,"channel":0})",
         "invalid value: integer `-1`, expected u32"},
        {"u32 overflow", R"({"deviceName":"S","baudRate":4294967296,"channel":0})",
         "invalid value: integer `4294967296`, expected u32"},
        {"fraction", R"({"deviceName":"S","baudRate":1.5,"channel":0})",
         "invalid type: floating point `1.5`, expected u32"},
        {"name not text", R"({"deviceName":5,"baudRate":1,"channel":0})",
         "invalid type: integer `5`, expected a string"},
        {"one-key enum objects",
         R"({"deviceName":"S","baudRate":1,"channel":0,"canMode":{"fd":null},"protocol":{"kline":null},"accessMode":{"listen_only":null}})",
         nullptr},
        {"one-key enum with content", R"({"deviceName":"S","baudRate":1,"channel":0,"protocol":{"kline":1}})",
         "invalid type: integer `1`, expected unit"},
        {"array form", R"(["S",250000,"fd",2000000,false,0,"can","normal",true,"/x.so",null])", nullptr},
        {"short array", R"(["S",250000,"fd"])", "invalid length 3, expected struct J2534Config with 11 elements"},
        {"not an object", R"("S")", "invalid type: string \"S\", expected struct J2534Config"},
        // Null stands for "absent" only in the optional fields.
        {"null bus mode", R"({"deviceName":"S","baudRate":1,"channel":0,"canMode":null})",
         "invalid type: null, expected enum CanBusMode"},
        {"null protocol", R"({"deviceName":"S","baudRate":1,"channel":0,"protocol":null})",
         "invalid type: null, expected enum J2534Protocol"},
        {"null access mode", R"({"deviceName":"S","baudRate":1,"channel":0,"accessMode":null})",
         "invalid type: null, expected enum J2534AccessMode"},
        {"null keepalive", R"({"deviceName":"S","baudRate":1,"channel":0,"klineKeepalive":null})",
         "invalid type: null, expected a boolean"},
        {"null keepalive in the array form", R"(["S",250000,"fd",2000000,false,0,"can","normal",null,"/x.so",null])",
         "invalid type: null, expected a boolean"},
        {"null optional fields",
         R"({"deviceName":"S","baudRate":1,"channel":0,"termination":null,"dllPath":null,"openName":null})", nullptr},
    };
    for (const auto& c : cases) {
        auto r = decode_j2534_config(json::parse(c.input));
        if (c.error) {
            // Ends the test when a bad record is accepted, because `error()` must not be read from
            // a result that holds a value.
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        } else {
            // The message is built only when the check fails, so `error()` is not touched for an
            // accepted record.
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
        }
    }
}

// A parsed JSON object keeps one value per key and cannot show a repetition, so the repeated names
// are passed in separately. The config here holds `baudRate` once; the list alone causes the
// refusal.
TEST(J2534ConfigDecode, ARepeatedFieldRefusesTheRecord) {
    const auto config = json::parse(R"({"deviceName":"S","baudRate":1,"extra":1,"channel":0})");
    // The unknown key stands first in the list, which shows that it is passed over and that the
    // error names the first repeated field the record knows.
    const std::vector<std::string> field{"extra", "baudRate"}, other{"extra"};
    auto r = decode_j2534_config(config, field);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "duplicate field `baudRate`");
    // Keys the record does not have may repeat.
    EXPECT_TRUE(decode_j2534_config(config, other).has_value());
}

// The object form is read with only the required fields, to see the defaults. The unknown key
// "extra" is ignored.
TEST(J2534ConfigDecode, DefaultsAndArrayOrder) {
    auto m = decode_j2534_config(json::parse(R"({"deviceName":"Sim","baudRate":500000,"channel":7,"extra":1})"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->can_mode, core::CanBusMode::classic);
    EXPECT_EQ(m->protocol, J2534Protocol::can);
    EXPECT_EQ(m->access_mode, J2534AccessMode::normal);
    EXPECT_FALSE(m->kline_keepalive);
    // Absent optional fields stay empty instead of becoming 0 or false, so a caller can tell "not
    // given" from a chosen value.
    EXPECT_FALSE(m->data_baud_rate.has_value());
    EXPECT_FALSE(m->termination.has_value());

    // The array form has no keys, so position alone decides the field. Every element differs from
    // its default, and the two rates differ from each other, so a shifted or swapped element shows
    // up below.
    auto a = decode_j2534_config(
        json::parse(R"(["S",250000,"fd",2000000,false,3,"kline","listen_only",true,"/x.so","dev"])"));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->device_name, "S");
    EXPECT_EQ(a->baud_rate, 250000u);
    EXPECT_EQ(a->can_mode, core::CanBusMode::fd);
    EXPECT_EQ(a->data_baud_rate, 2000000u);
    // An empty optional does not equal false, so this checks both that the value was given and
    // what it is.
    EXPECT_EQ(a->termination, false);
    EXPECT_EQ(a->channel, 3u);
    EXPECT_EQ(a->protocol, J2534Protocol::kline);
    EXPECT_EQ(a->access_mode, J2534AccessMode::listen_only);
    EXPECT_TRUE(a->kline_keepalive);
    EXPECT_EQ(a->dll_path, "/x.so");
    EXPECT_EQ(a->open_name, "dev");
}

// The key order is fixed as step, status, message. Without a message the key stays and holds null,
// so a reader always finds all three.
TEST(J2534Progress, KeysInOrderAndNullMessage) {
    EXPECT_EQ(j2534_progress_json("open_device", "success", std::nullopt),
              R"({"step":"open_device","status":"success","message":null})");
    // Quotes and the line break in the message must come out escaped; the raw literal shows the
    // two characters backslash and n, not a real line break.
    EXPECT_EQ(j2534_progress_json("load_dll", "error", std::string("a \"b\"\n")),
              R"({"step":"load_dll","status":"error","message":"a \"b\"\n"})");
}

}  // namespace
}  // namespace qv::j2534
