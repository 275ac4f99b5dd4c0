// Small JSON reader and writer helpers for the bridge wire protocol.
//
// Grammar accepted by `json::parse` (RFC 8259, strict):
//   value   = ws ( object / array / string / number / "true" / "false" / "null" ) ws
//   number  = [ "-" ] ( "0" / [1-9] *DIGIT ) [ "." 1*DIGIT ] [ ( "e" / "E" ) [ "+" / "-" ] 1*DIGIT ]
//   ws      = *( %x20 / %x09 / %x0A / %x0D )
// Extras over a generic reader, which the protocol needs:
//   - object members keep their order and duplicates (decoders report duplicate keys);
//   - integers keep their kind: unsigned (fits u64), negative (fits i64), or float
//     (fraction, exponent, or out of the integer ranges); the raw token is kept;
//   - a nesting budget: each '{' or '[' entered takes one from it, and an opening that
//     would bring it to zero is refused ("recursion limit exceeded"), so with the
//     default 128 at most 127 levels are accepted;
//   - every value remembers its byte range, so decoders can point at it.
// Errors carry the 1-based line and the column of the byte where the reader noticed
// the problem (0 for an empty input at its end), rendered as "{msg} at line L column C".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace passrelay::json {

enum class Kind : std::uint8_t { Null, Bool, UInt, NegInt, Float, String, Array, Object };

struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t uint = 0;                              // Kind::UInt
    std::int64_t neg = 0;                                // Kind::NegInt
    double real = 0;                                     // Kind::Float (also set for the integer kinds)
    std::string text;                                    // Kind::String: decoded text; numbers: the raw token
    std::vector<Value> items;                            // Kind::Array
    std::vector<std::pair<std::string, Value>> members;  // Kind::Object, in order
    std::size_t begin = 0;                               // byte offset of the first character
    std::size_t end = 0;                                 // byte offset just past the last character

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }
};

struct Error {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;
    std::string text() const;  // "{message} at line {line} column {column}"
};

inline constexpr int kDefaultDepthBudget = 128;

// Parses exactly one value; anything but whitespace after it is "trailing characters".
std::expected<Value, Error> parse(std::string_view text, int depth_budget = kDefaultDepthBudget);

// Line/column of a byte offset; `offset` counts bytes consumed (column = bytes since
// the last line feed), which is how every position in this module is reported.
Error error_at(std::string_view text, std::size_t consumed, std::string message);

// "unit value", "boolean `true`", "integer `5`", "floating point `2.5`",
// "string \"x\"", "sequence", "map": how a found value is named in type errors.
std::string describe(const Value& v);

// ---- writing ----

// Appends `s` as a JSON string (quotes included). Escapes quote, backslash and every
// control character below 0x20 (\b \f \n \r \t short, the rest \u00xx lower-case);
// other bytes are copied unchanged.
void append_string(std::string& out, std::string_view s);
void append_uint(std::string& out, std::uint64_t v);
void append_int(std::string& out, std::int64_t v);
// Shortest text that reads back as the same double; an integral value keeps ".0";
// NaN and infinities are written as null.
void append_double(std::string& out, double v);

// Byte count append_uint would write.
std::size_t uint_width(std::uint64_t v);

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, max U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace passrelay::json
