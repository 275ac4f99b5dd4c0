// The bridge side of requests: reads one line the desktop program wrote.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "protocol/request.hpp"

namespace passrelay {

// Reads one request line (already stripped of its "\n"/"\r\n", not empty).
// The error text ends with " at line {} column {}".
std::expected<Message, std::string> parse_message(std::string_view line);

}  // namespace passrelay
