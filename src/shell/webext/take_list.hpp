// The description of one take that the web-process extension hands its page
// script (page_extension.cpp) as a single JSON text, so that the take costs
// one string instead of a script value per name, count and payload:
//
//   [[name, count, size], [name, -1, "json text"], ...]   one entry per event, in order
//
// A frame batch carries its frame count and the size of its column block; any
// other event its JSON payload as a string, which the page parses on its own
// (text that is no JSON arrives as null). Header-only, like the JSON text
// helpers it writes strings with: the extension links nothing of the shell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace qv::shell::webext {

// Starts, continues and ends the take's list.
inline void begin_take_list(std::string& out) { out = '['; }

// A frame batch of `count` frames in a column block of `size` bytes.
inline void append_batch_entry(std::string& out, std::string_view name, std::int64_t count, std::uint64_t size) {
    if (out.size() > 1) out += ',';
    out += '[';
    core::append_json_string(out, name);
    out += ',';
    out += std::to_string(count);
    out += ',';
    out += std::to_string(size);
    out += ']';
}

// Any other event, its payload still as JSON text.
inline void append_text_entry(std::string& out, std::string_view name, std::string_view json) {
    if (out.size() > 1) out += ',';
    out += '[';
    core::append_json_string(out, name);
    out += ",-1,";
    core::append_json_string(out, json);
    out += ']';
}

inline void end_take_list(std::string& out) { out += ']'; }

}  // namespace qv::shell::webext
