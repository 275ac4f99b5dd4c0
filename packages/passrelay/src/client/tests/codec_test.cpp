// The desktop side of the wire: response lines as the client reads them and
// requests as it writes and renders them.
#include <gtest/gtest.h>

#include "client/bridge_client.hpp"

namespace passrelay::client {
namespace {

// Checks the wire format in both directions, through plain function calls without a bridge
// process. Response lines go through the decoder, which has to give either a typed value or an
// error that names the cause and its position. Requests are compared as whole strings, so field
// order, spacing and escaping are fixed too, both in the JSON form and in the readable one.
TEST(Codec, ResponseLines) {
    struct Case {
        const char* line;
        const char* error_prefix;  // nullptr: read
    };
    // Field order, surrounding white space and an unneeded "data" in an error are accepted. Status
    // is case-sensitive, and an id must be an unsigned integer, so 1.0 is refused although its
    // value is whole. The last line lacks arbId, so its element fits no known kind of data.
    const Case cases[] = {
        {"{\"id\":5,\"status\":\"ok\",\"data\":null}", nullptr},
        {"  {\"status\":\"ok\",\"data\":[],\"id\":9}\r\n", nullptr},
        {"{\"id\":2,\"status\":\"error\",\"code\":-1,\"message\":\"Not connected\",\"data\":1}", nullptr},
        {"{\"id\":2,\"status\":\"OK\",\"data\":null}", "unknown variant `OK`, expected `ok` or `error`"},
        {"{\"id\":2,\"status\":\"error\",\"message\":\"x\"}", "missing field `code`"},
        {"{\"id\":2,\"data\":null}", "missing field `status`"},
        {"{\"id\":1,\"id\":1,\"status\":\"ok\",\"data\":null}", "duplicate field `id`"},
        {"{\"id\":-1,\"status\":\"ok\",\"data\":null}", "invalid value: "},
        {"{\"id\":1.0,\"status\":\"ok\",\"data\":null}", "invalid type: "},
        {"{\"id\":1,\"status\":\"ok\",\"data\":null} {}", "trailing characters"},
        {"{\"id\":9,\"status\":\"ok\",\"data\":[{\"timestampUs\":1,\"extended\":false,\"data\":[1],\"rawArbId\":1,"
         "\"rxStatus\":0,\"dataSize\":5}]}",
         "data did not match any variant of untagged enum ResponseData"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_response(c.line);
        if (!c.error_prefix) {
            EXPECT_TRUE(r.has_value()) << c.line << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.line;
        EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.line << " -> " << r.error();
        EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    }
    auto empty = deserialize_response("{\"status\":\"ok\",\"data\":[],\"id\":9}");
    EXPECT_EQ(empty->id, 9u);
    // An empty array would fit a message list just as well; the device list wins, so callers
    // expecting messages must allow for it.
    EXPECT_EQ(std::get<ResponseOk>(empty->response).data, ResponseData(data::DeviceList{}));
    auto msgs = deserialize_response(
        "{\"id\":9,\"status\":\"ok\",\"data\":[{\"timestampUs\":1,\"arbId\":291,\"extended\":false,\"data\":[1,2],"
        "\"rawArbId\":291,\"rxStatus\":0,\"dataSize\":6}]}");
    // A reference into msgs, which has to outlive it. The message was accepted with dataSize 6 and
    // only two data bytes, so the two are not held against each other.
    auto& list = std::get<data::MessageList>(std::get<ResponseOk>(msgs->response).data);
    EXPECT_EQ(list.messages.at(0).protocol_id, 5u) << "protocolId defaults to 5";
}

TEST(Codec, RequestsAsWrittenAndRendered) {
    // A request without fields has no "params" at all, not an empty object.
    EXPECT_EQ(serialize_request(12, req::Shutdown{}), R"({"id":12,"method":"Shutdown"})");
    // Bytes are written as decimal numbers: 0xC1 becomes 193.
    EXPECT_EQ(serialize_request(4, req::SendMessage{0, {0xC1, 0x33, 0xF1, 0x3E, 0x23}, false}),
              R"({"id":4,"method":"SendMessage","params":{"arb_id":0,"data":[193,51,241,62,35],"extended":false}})");
    // Options that are not set are written as null and not left out.
    EXPECT_EQ(serialize_request(2, req::OpenCan{"/x.so", {500000, std::nullopt, std::nullopt, false}}),
              R"({"id":2,"method":"OpenCan","params":{"dll_path":"/x.so","options":{"nominal_bitrate":500000,)"
              R"("data_bitrate":null,"device_name":null,"listen_only":false}}})");
    EXPECT_EQ(
        serialize_request(3, req::OpenCan{"/x.so", {1, std::nullopt, std::string("q\"b\\t\t\x01/\xc3\xa9"), false}}),
        "{\"id\":3,\"method\":\"OpenCan\",\"params\":{\"dll_path\":\"/x.so\",\"options\":{\"nominal_bitrate\":1,"
        "\"data_bitrate\":null,\"device_name\":\"q\\\"b\\\\t\\t\\u0001/\xc3\xa9\",\"listen_only\":false}}}");
    EXPECT_EQ(render_request(req::ReadMessages{25, 256, 64}),
              "ReadMessages { timeout_ms: 25, batch_size: 256, max_drain_reads: 64 }");
    EXPECT_EQ(render_request(req::FiveBaudInit{{0x33}}), "FiveBaudInit { data: [51] }");
    EXPECT_EQ(render_request(req::SetLoopback{false}), "SetLoopback { enabled: false }");
    // The readable form is not JSON: absent options show as None and the nested options carry
    // their type name.
    EXPECT_EQ(render_request(req::OpenCan{"/x.so", {500000, std::nullopt, std::nullopt, false}}),
              "OpenCan { dll_path: \"/x.so\", options: CanOpenOptions { nominal_bitrate: 500000, data_bitrate: None, "
              "device_name: None, listen_only: false } }");
}

}  // namespace
}  // namespace passrelay::client
