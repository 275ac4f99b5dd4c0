// The bridge side of responses: one compact line per answer, keys in wire order
// (the form is described in response.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "protocol/response.hpp"

namespace passrelay {

// Appends the compact response line (no "\n") to `out`.
void append_response(std::string& out, std::uint64_t id, const Response& r);
// Serialises into a buffer that starts at 128 bytes and writes it plus "\n" to `fd`
// (all bytes, retrying short writes and EINTR). Returns the system error text on failure;
// `error_number`, when given, receives the system's error number then.
std::expected<void, std::string> write_response(int fd, std::uint64_t id, const Response& r,
                                                int* error_number = nullptr);

void append_can_message(std::string& out, const CanMessage& m);
// Exact byte count append_can_message writes (used to keep response lines bounded).
std::size_t can_message_json_size(const CanMessage& m);

}  // namespace passrelay
