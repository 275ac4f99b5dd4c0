/*
 * Checks how responses are turned into one-line JSON and read back, using GoogleTest. The writing
 * tests compare exact text for each payload kind, and also check the newline added on a descriptor
 * and the computed sizes. The reading tests show how a payload without a type tag is matched to a
 * kind by its shape, which fields may be absent, and the exact error texts. The last test runs
 * generated and hand-made lines through both read_response and read_response_general and demands
 * the same outcome. Expected strings are byte-exact, so a change to key order, number format or
 * error wording must be made here too.
 */
#include "protocol/response_reader.hpp"
#include "protocol/response_writer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>
#include <random>

#include "protocol/json.hpp"

namespace passrelay {
namespace {

// Returns the JSON without a line end, since append_response adds none; write_response is what
// supplies the newline. The string starts empty, so the result holds this one response and nothing
// else.
std::string line_of(std::uint64_t id, const Response& r) {
    std::string s;
    append_response(s, id, r);
    return s;
}

// Fields are given by position, so reordering CanMessage would silently shift values. The golden
// text shows the mapping in decimal: 0x18DAF110 becomes 417001744, 0x50 becomes 80, and 0x100
// becomes an rxStatus of 256.
CanMessage sample_message() {
    return CanMessage{123456789, 0x18DAF110, true, {0x02, 0x50, 0x03}, 0x18DAF110, 0x100, 7, 5};
}

// The quotes inside the name force escaping in the output. unavailable_reason, baud_rates and
// init_modes are left unset, so they are written as null, [] and [].
DeviceInfo sample_device() {
    DeviceInfo d;
    d.name = "Sim \"04\"";
    d.vendor = "Quorvane";
    d.dll_path = "/opt/sim/libsim.so";
    d.can_iso15765 = true;
    d.can_iso11898 = true;
    d.compatible = true;
    d.supports_can = true;
    d.supports_can_fd = false;
    d.supports_kline = true;
    d.bitness = 64;
    d.available = true;
    d.api_version = "04.04";
    d.supported_protocols = {"CAN", "ISO-TP"};
    return d;
}

// One row: a label shown on failure, the response to write, and the exact line expected for id 1.
struct Golden {
    const char* name;
    Response response;
    const char* line;
};

TEST(WriteResponse, GoldenLinesForEveryPayloadKind) {
    // Differs from the sample where that one is empty: a reason string instead of null, and filled
    // baudRates and initModes. Listing both devices in one response covers both forms of each
    // optional field, and the comma between elements.
    DeviceInfo unavailable = sample_device();
    unavailable.available = false;
    unavailable.unavailable_reason = "DLL not found";
    unavailable.bitness = 32;
    unavailable.baud_rates = {500000, 250000};
    unavailable.init_modes = {"fast"};
    const Golden cases[] = {
        {"NativeDevices",
         ok_response(data::NativeDevices{
             {NativeCanDeviceInfo{"gs_usb:1d50:606f:*", "canable", "", "gs_usb", true, false, true}}}),
         R"({"id":1,"status":"ok","data":{"native_devices":[{"selector":"gs_usb:1d50:606f:*","name":"canable","serial":"","backend":"gs_usb","supports_can_fd":true,"supports_listen_only":false,"supports_hardware_timestamps":true}]}})"},
        {"NativeDevices empty", ok_response(data::NativeDevices{}),
         R"({"id":1,"status":"ok","data":{"native_devices":[]}})"},
        {"None", ok_response(data::None{}), R"({"id":1,"status":"ok","data":null})"},
        {"DeviceList", ok_response(data::DeviceList{{sample_device(), unavailable}}),
         R"({"id":1,"status":"ok","data":[{"name":"Sim \"04\"","vendor":"Quorvane","dllPath":"/opt/sim/libsim.so","canIso15765":true,"canIso11898":true,"compatible":true,"supportsCan":true,"supportsCanFd":false,"supportsKline":true,"bitness":64,"available":true,"unavailableReason":null,"apiVersion":"04.04","supportedProtocols":["CAN","ISO-TP"],"baudRates":[],"initModes":[]},)"
         R"({"name":"Sim \"04\"","vendor":"Quorvane","dllPath":"/opt/sim/libsim.so","canIso15765":true,"canIso11898":true,"compatible":true,"supportsCan":true,"supportsCanFd":false,"supportsKline":true,"bitness":32,"available":false,"unavailableReason":"DLL not found","apiVersion":"04.04","supportedProtocols":["CAN","ISO-TP"],"baudRates":[500000,250000],"initModes":["fast"]}]})"},
        {"Connected", ok_response(data::Connected{}), R"({"id":1,"status":"ok","data":null})"},
        {"MessageList", ok_response(data::MessageList{{sample_message(), CanMessage{0, 0, false, {}, 0, 1, 4, 6}}}),
         R"({"id":1,"status":"ok","data":[{"timestampUs":123456789,"arbId":417001744,"extended":true,"data":[2,80,3],"rawArbId":417001744,"rxStatus":256,"dataSize":7,"protocolId":5},{"timestampUs":0,"arbId":0,"extended":false,"data":[],"rawArbId":0,"rxStatus":1,"dataSize":4,"protocolId":6}]})"},
        {"MessageList empty", ok_response(data::MessageList{}), R"({"id":1,"status":"ok","data":[]})"},
        {"KlineResult",
         ok_response(data::KlineResult{
             KlineInitResult{"slow", "iso9141", {8, 8}, true, {CanMessage{5, 0, false, {0x55}, 0, 0, 1, 3}}}}),
         R"({"id":1,"status":"ok","data":{"initMethod":"slow","detectedProtocol":"iso9141","keywordBytes":[8,8],"ccReceived":true,"initResponse":[{"timestampUs":5,"arbId":0,"extended":false,"data":[85],"rawArbId":0,"rxStatus":0,"dataSize":1,"protocolId":3}]}})"},
        {"RawIo", ok_response(data::RawIo{RawIoResult{-1, 3}}),
         R"({"id":1,"status":"ok","data":{"result":-1,"numMsgs":3}})"},
        {"Version", ok_response(data::Version{VersionInfo{"1.0", "2.0", "04.04"}}),
         R"({"id":1,"status":"ok","data":{"firmwareVersion":"1.0","dllVersion":"2.0","apiVersion":"04.04"}})"},
        {"Text", ok_response(data::Text{"no error \"x\""}), R"({"id":1,"status":"ok","data":"no error \"x\""})"},
        {"Integer", ok_response(data::Integer{4294967295u}), R"({"id":1,"status":"ok","data":4294967295})"},
        {"Float", ok_response(data::Float{12.0}), R"({"id":1,"status":"ok","data":12.0})"},
        {"Float fraction", ok_response(data::Float{12.345}), R"({"id":1,"status":"ok","data":12.345})"},
        {"Float NaN", ok_response(data::Float{std::nan("")}), R"({"id":1,"status":"ok","data":null})"},
        {"Bool", ok_response(data::Bool{true}), R"({"id":1,"status":"ok","data":true})"},
        {"Error", error_response("Not connected"), R"({"id":1,"status":"error","code":-1,"message":"Not connected"})"},
        {"Error -999", error_response("J2534 DLL caused panic: boom", -999),
         R"({"id":1,"status":"error","code":-999,"message":"J2534 DLL caused panic: boom"})"},
        {"Error escaped", error_response("a\"b\\c\nd\te\x01"),
         R"({"id":1,"status":"error","code":-1,"message":"a\"b\\c\nd\te\u0001"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(line_of(1, c.response), c.line) << c.name;
    // The largest 64-bit id must come out with all 20 digits, which fails if it passes through a
    // signed or floating type on the way.
    EXPECT_EQ(line_of(18446744073709551615ULL, ok_response(data::None{})),
              R"({"id":18446744073709551615,"status":"ok","data":null})");
}

// A raw newline ends a response, so one inside a message must be escaped. Here "x\ny" travels as a
// backslash and an n, and the only real newline is the last byte. Closing the write end before
// reading means a missing write shows up as end of file instead of blocking the test.
TEST(WriteResponse, WritesOneLineToTheDescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_TRUE(write_response(fds[1], 8, error_response("x\ny")).has_value());
    ::close(fds[1]);
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    // Must stop the test here: a negative n cast to size_t would become a huge length for the
    // string below.
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
              "{\"id\":8,\"status\":\"error\",\"code\":-1,\"message\":\"x\\ny\"}\n");
}

TEST(WriteResponse, MessageSizeIsExact) {
    // The last message stresses width: a 20-digit timestamp, 10-digit ids and status, "false"
    // rather than the shorter "true", and 64 three-digit data bytes. The middle one starts from
    // defaults and gets its data in the loop below.
    std::vector<CanMessage> msgs = {
        sample_message(), CanMessage{},
        CanMessage{~0ULL, 0xFFFFFFFF, false, Bytes(64, 255), 0xFFFFFFFF, 0xFFFFFFFF, 68, 0x8011}};
    // Adds 0 to 254, so one-, two- and three-digit bytes are all counted. The bound stays below
    // 255 because a uint8_t wraps to 0 after 255, and b <= 255 would never end.
    for (std::uint8_t b = 0; b < 255; ++b) msgs[1].data.push_back(b);
    for (const auto& m : msgs) {
        std::string s;
        append_can_message(s, m);
        // The size is computed from the message alone and must equal the length of the text really
        // produced, not merely bound it.
        EXPECT_EQ(can_message_json_size(m), s.size()) << s;
    }
    std::string env;
    // The constant covers the widest envelope: the 20-digit id with an empty list takes 51 bytes,
    // and the line end makes 52.
    append_response(env, 18446744073709551615ULL, ok_response(data::MessageList{}));
    EXPECT_EQ(env.size() + 1, kMessageListEnvelopeBytes);  // "\n"
}

TEST(ReadResponse, RoundTripOfEveryKindFollowsTheTrialOrder) {
    // Written and read differ where two kinds share the same JSON, since nothing in the text names
    // the kind.
    struct Case {
        ResponseData written;
        ResponseData read;
    };
    // The smallest 32-bit result is spelled -2147483647 - 1 because 2147483648 does not fit an int
    // literal.
    const Case cases[] = {
        {data::NativeDevices{{NativeCanDeviceInfo{"gs_usb:1:2:*", "n", "s", "gs_usb", true, true, false}}},
         data::NativeDevices{{NativeCanDeviceInfo{"gs_usb:1:2:*", "n", "s", "gs_usb", true, true, false}}}},
        {data::None{}, data::None{}},
        {data::Connected{}, data::None{}},  // null always reads as None
        {data::DeviceList{{sample_device()}}, data::DeviceList{{sample_device()}}},
        {data::MessageList{}, data::DeviceList{}},  // [] reads as an empty DeviceList
        {data::MessageList{{sample_message()}}, data::MessageList{{sample_message()}}},
        {data::KlineResult{KlineInitResult{"fast", "iso14230-fast", {}, false, {sample_message()}}},
         data::KlineResult{KlineInitResult{"fast", "iso14230-fast", {}, false, {sample_message()}}}},
        {data::RawIo{RawIoResult{-2147483647 - 1, 0}}, data::RawIo{RawIoResult{-2147483647 - 1, 0}}},
        {data::Version{VersionInfo{"a", "b", "c"}}, data::Version{VersionInfo{"a", "b", "c"}}},
        {data::Text{"t\u00e9xt"}, data::Text{"t\u00e9xt"}},
        {data::Integer{0}, data::Integer{0}},
        {data::Float{12.0}, data::Float{12.0}},
        {data::Float{-1.5}, data::Float{-1.5}},
        {data::Float{std::nan("")}, data::None{}},  // NaN is written null
        {data::Bool{false}, data::Bool{false}},
    };
    for (const auto& c : cases) {
        std::string line = line_of(42, ok_response(c.written));
        auto r = read_response(line);
        ASSERT_TRUE(r.has_value()) << line << ": " << r.error();
        EXPECT_EQ(r->id, 42u);
        // Needs to be fatal, as std::get on the next line throws if the variant holds an error.
        ASSERT_TRUE(std::holds_alternative<ResponseOk>(r->response)) << line;
        EXPECT_EQ(std::get<ResponseOk>(r->response).data, c.read) << line;
    }
    auto err = read_response(line_of(9, error_response("boom", -999)));
    ASSERT_TRUE(err.has_value());
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(std::get<ResponseError>(err->response), (ResponseError{-999, "boom"}));
}

TEST(ReadResponse, NumbersDefaultsAndRefusals) {
    // Wraps a bare payload in a fixed "ok" envelope, so a success can be unpacked as ResponseOk
    // directly, and a failure passes on the reader's error text.
    auto data_of = [](std::string_view payload) -> std::expected<ResponseData, std::string> {
        std::string line = std::string(R"({"id":1,"status":"ok","data":)") + std::string(payload) + "}";
        auto r = read_response(line);
        if (!r) return std::unexpected(r.error());
        return std::get<ResponseOk>(r->response).data;
    };
    // Integer is an unsigned 32-bit value. 4294967295 still fits; one more, a negative number or a
    // written fraction falls through to Float.
    EXPECT_EQ(*data_of("4294967295"), ResponseData(data::Integer{4294967295u}));
    EXPECT_EQ(*data_of("4294967296"), ResponseData(data::Float{4294967296.0}));
    EXPECT_EQ(*data_of("-1"), ResponseData(data::Float{-1.0}));
    EXPECT_EQ(*data_of("12.0"), ResponseData(data::Float{12.0}));

    // CanMessage: protocolId defaults to 5; rawArbId is required.
    auto msg =
        data_of(R"([{"timestampUs":1,"arbId":2,"extended":false,"data":[],"rawArbId":2,"rxStatus":0,"dataSize":4}])");
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(std::get<data::MessageList>(*msg).messages.at(0).protocol_id, 5u);
    // protocolId is absent here as well, but the message above was accepted without it, so the
    // refusal comes from rawArbId.
    EXPECT_FALSE(
        data_of(R"([{"timestampUs":1,"arbId":2,"extended":false,"data":[],"rxStatus":0,"dataSize":4}])").has_value());

    // DeviceInfo: baudRates/initModes/supports*/unavailableReason default; bitness is required.
    std::string dev =
        R"({"name":"n","vendor":"v","dllPath":"p","canIso15765":false,"canIso11898":true,"compatible":true,"available":true,"apiVersion":"04.04","supportedProtocols":[])";
    // dev has no closing brace, which lets each case add bitness or leave it out before closing
    // the object.
    auto d = data_of("[" + dev + R"(,"bitness":32}])");
    ASSERT_TRUE(d.has_value()) << d.error();
    const auto& info = std::get<data::DeviceList>(*d).devices.at(0);
    EXPECT_EQ(info.bitness, 32);
    EXPECT_TRUE(info.baud_rates.empty());
    EXPECT_TRUE(info.init_modes.empty());
    EXPECT_FALSE(info.unavailable_reason.has_value());
    auto no_bitness = data_of("[" + dev + "}]");
    ASSERT_FALSE(no_bitness.has_value());
    // The column is the length of the whole line, not the place of the bad object: 29 bytes of
    // envelope, 160 of payload and the closing brace make 190. Editing dev changes this number.
    EXPECT_EQ(no_bitness.error(), "data did not match any variant of untagged enum ResponseData at line 1 column 190");

    // NativeCanDeviceInfo booleans default to false; unknown keys are ignored.
    auto nat = data_of(R"({"native_devices":[{"selector":"s","name":"n","serial":"","backend":"gs_usb","x":1}]})");
    ASSERT_TRUE(nat.has_value());
    EXPECT_FALSE(std::get<data::NativeDevices>(*nat).devices.at(0).supports_can_fd);

    // Valid JSON is still refused when no kind fits: an object with no known key, and a list whose
    // elements are not objects.
    EXPECT_FALSE(data_of(R"({"unknown":1})").has_value());
    EXPECT_FALSE(data_of(R"([1,2])").has_value());
}

// Key order is free and unknown keys are skipped, but a missing, repeated or out-of-range field is
// an error. In each row below the reported column equals the length of the line, even for the
// duplicate id near its start, so changing a line means recounting its column.
TEST(ReadResponse, EnvelopeRules) {
    auto keys_any_order = read_response(R"({"data":true,"status":"ok","extra":[],"id":3})");
    ASSERT_TRUE(keys_any_order.has_value());
    EXPECT_EQ(keys_any_order->id, 3u);
    struct Bad {
        const char* line;
        const char* error;
    } cases[] = {
        {R"({"status":"ok","data":null})", "missing field `id` at line 1 column 27"},
        {R"({"id":1,"status":"ok"})", "missing field `data` at line 1 column 22"},
        {R"({"id":1,"status":"error","code":-1})", "missing field `message` at line 1 column 35"},
        {R"({"id":1,"status":"fine","data":null})",
         "unknown variant `fine`, expected `ok` or `error` at line 1 column 36"},
        {R"({"id":1,"status":"error","code":4294967295,"message":"m"})",
         "invalid value: integer `4294967295`, expected i32 at line 1 column 57"},
        {R"({"id":1,"id":1,"status":"ok","data":null})", "duplicate field `id` at line 1 column 41"},
        {"{\"id\":1", "EOF while parsing an object at line 1 column 7"},
    };
    for (const auto& c : cases) {
        auto r = read_response(c.line);
        ASSERT_FALSE(r.has_value()) << c.line;
        EXPECT_EQ(r.error(), c.error);
    }
}

}  // namespace
}  // namespace passrelay

namespace passrelay {
namespace {

// The MessageList fast path must give exactly what the general reader gives.
TEST(ReadResponse, FastPathMatchesTheGeneralReader) {
    // The fixed seed gives the same lines on every run, so a failure can be repeated. Adding or
    // removing a call to rng() changes all values after it.
    std::mt19937_64 rng(11);
    std::vector<std::string> lines;
    for (int round = 0; round < 200; ++round) {
        // Zero to four messages. The zero case matters because [] must read as an empty DeviceList
        // on both paths, not as a MessageList.
        std::vector<CanMessage> msgs(rng() % 5);
        for (auto& m : msgs) {
            // The random shift varies the number of digits: a shift of 60 leaves 0 to 15, while 0
            // keeps the full width. The modulo keeps it below 64, as shifting by the full width is
            // undefined.
            m.timestamp_us = rng() >> (rng() % 64);
            m.arb_id = static_cast<std::uint32_t>(rng());
            m.extended = rng() & 1;
            m.data.resize(rng() % 3 ? rng() % 65 : rng() % 300);  // beyond 64: K-Line, ISO 15765
            for (auto& b : m.data) b = static_cast<std::uint8_t>(rng());
            m.raw_arb_id = m.arb_id;
            m.rx_status = static_cast<std::uint32_t>(rng() >> 40);
            m.data_size = static_cast<std::uint32_t>(m.data.size() + 4);
            m.protocol_id = (rng() & 1) ? 5 : 0x8011;
        }
        std::string line;
        append_response(line, rng(), ok_response(data::MessageList{msgs}));
        lines.push_back(line);
    }
    // Near misses that must fall back and be judged by the general reader.
    const char* variants[] = {
        R"({"id":1,"status":"ok","data":[]})",
        R"({"id":1,"status":"ok","data":[] })",
        R"({"id":1,"status":"ok","data":[{"timestampUs":01,"arbId":2,"extended":false,"data":[],"rawArbId":2,"rxStatus":0,"dataSize":4,"protocolId":5}]})",
        R"({"id":1,"status":"ok","data":[{"timestampUs":1,"arbId":2,"extended":false,"data":[256],"rawArbId":2,"rxStatus":0,"dataSize":4,"protocolId":5}]})",
        R"({"id":1,"status":"ok","data":[{"timestampUs":1,"arbId":4294967296,"extended":false,"data":[],"rawArbId":2,"rxStatus":0,"dataSize":4,"protocolId":5}]})",
        R"({"id":1,"status":"ok","data":[{"timestampUs":1.5,"arbId":2,"extended":false,"data":[],"rawArbId":2,"rxStatus":0,"dataSize":4,"protocolId":5}]})",
        R"({"id":1,"status":"ok","data":[{"timestampUs":1,"arbId":2,"extended":false,"data":[],"rawArbId":2,"rxStatus":0,"dataSize":4}]})",
        R"({"id":1,"status":"ok","data":[{"timestampUs":1,"arbId":2,"extended":false,"data":[],"rawArbId":2,"rxStatus":0,"dataSize":4,"protocolId":5}]} x)",
        R"({"id":18446744073709551616,"status":"ok","data":[]})",
    };
    // Not all of these are errors: a message without protocolId is legal and gets 5. The test does
    // not state which are accepted; it only requires both readers to agree.
    for (const char* v : variants) lines.emplace_back(v);
    // Numbers of every length in the first of two messages, where the reader
    // takes them eight bytes at a time, and in the last field, where it cannot.
    const std::string numbers[] = {"0",
                                   "9",
                                   "10",
                                   "12345678",
                                   "123456789",
                                   "1234567890123456",
                                   "12345678901234567",
                                   "4294967295",
                                   "4294967296",
                                   "18446744073709551615",
                                   "18446744073709551616",
                                   "99999999999999999999",
                                   "100000000000000000000",
                                   "00",
                                   "012345678",
                                   "1.5",
                                   "1e3",
                                   "12345678E",
                                   "-1",
                                   "1234\xff"
                                   "5678",
                                   "12:3",
                                   "4?5"};
    const std::string second =
        R"({"timestampUs":1,"arbId":2,"extended":false,"data":[1],"rawArbId":2,"rxStatus":0,"dataSize":5,"protocolId":5})";
    // The values sit on both sides of the eight-byte steps (8, 9, 16 and 17 digits) and of the 32-
    // and 64-bit limits. ':' and '?' share their upper four bits with the digits, so a check of
    // those bits alone would let them through. The \xff literal is split because a hex escape
    // would otherwise swallow the digits after it.
    for (const auto& n : numbers) {
        for (const char* field : {"timestampUs", "arbId", "rxStatus", "protocolId"}) {
            std::string m =
                R"({"timestampUs":7,"arbId":7,"extended":true,"data":[0,255],"rawArbId":7,"rxStatus":7,"dataSize":6,"protocolId":7})";
            const std::string key = std::string("\"") + field + "\":7";
            // The opening quote in the key stops "arbId" from matching inside "rawArbId". Each of
            // the four fields holds 7 in the template, so the search succeeds; with "12:3" the
            // text becomes "arbId":12:3.
            m.replace(m.find(key), key.size(), std::string("\"") + field + "\":" + n);
            lines.push_back(R"({"id":3,"status":"ok","data":[)" + m + "," + second + "]}");
            // With the altered message last, only "}]}" follows its protocolId, so a short number
            // there has fewer than eight bytes left in the line.
            lines.push_back(R"({"id":3,"status":"ok","data":[)" + second + "," + m + "]}");
        }
    }
    for (const auto& line : lines) {
        auto a = read_response(line);
        auto b = read_response_general(line);
        // Fatal because the code below relies on both having the same state: after a failure in a,
        // b is known to hold an error too, and past the continue both hold values.
        ASSERT_EQ(a.has_value(), b.has_value()) << line;
        if (!a) {
            // Refused lines must also give the same text, including the reported position, so
            // callers cannot tell which path read the line.
            EXPECT_EQ(a.error(), b.error());
            continue;
        }
        EXPECT_EQ(a->id, b->id) << line;
        EXPECT_EQ(a->response, b->response) << line;
    }
}

}  // namespace
}  // namespace passrelay
