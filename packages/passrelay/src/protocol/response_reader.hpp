// The desktop side of responses: reads one line the bridge wrote (the form is
// described in response.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "protocol/response.hpp"

namespace passrelay {

namespace json {
struct Value;
}

struct ParsedResponse {
    std::uint64_t id = 0;
    Response response;
};
// Reads one response line (without "\n"). Keys in any order, unknown keys ignored.
std::expected<ParsedResponse, std::string> read_response(std::string_view line);
// The same without the fast path for MessageList lines (the reference it must match).
std::expected<ParsedResponse, std::string> read_response_general(std::string_view line);
// Reads a payload by trying the kinds in declaration order.
std::expected<ResponseData, std::string> read_response_data(const json::Value& v);

}  // namespace passrelay
