// The desktop side of requests: one compact line per call.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/request.hpp"

namespace passrelay {

// The compact request line, without the trailing "\n". Every parameter key is
// written, absent optional values as null; parameterless methods omit "params".
std::string write_request(std::uint64_t id, const Request& r);

}  // namespace passrelay
