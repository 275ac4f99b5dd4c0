/*
 * Reads JSON text into a tree of values and supplies the pieces for writing JSON back out. A
 * recursive-descent parser walks the text with one shared position; its helpers return false after
 * filling a single error record, and each caller passes that false straight up to run(). Objects
 * and arrays go through one common loop that also spends and returns the nesting budget. The
 * writing helpers append to a string the caller owns, and the width and UTF-8 functions stand on
 * their own.
 */
#include "protocol/json.hpp"

#include <bit>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <limits>

namespace passrelay::json {

std::string Error::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

Error error_at(std::string_view text, std::size_t consumed, std::string message) {
    if (consumed > text.size()) consumed = text.size();
    Error e;
    e.message = std::move(message);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
        if (text[i] == '\n') {
            ++line;
            // If the last consumed byte is itself a newline, the result is column 0 of the
            // following line.
            line_start = i + 1;
        }
    }
    e.line = line;
    e.column = consumed - line_start;
    return e;
}

namespace {

// Single-use: pos_ only moves forward and err_ holds the one failure that stopped the parse. The
// text is viewed, not copied, so it must stay alive until run() returns. Each parse helper leaves
// pos_ just past what it read.
class Parser {
public:
    Parser(std::string_view text, int budget) : s_(text), budget_(budget) {}

    std::expected<Value, Error> run() {
        skip_ws();
        Value v;
        if (!parse_value(v)) return std::unexpected(err_);
        skip_ws();
        // One document holds one value, so "1 2" fails at the 2. The comma expression fills err_
        // before it is copied into the result.
        if (pos_ < s_.size()) return fail_peek("trailing characters"), std::unexpected(err_);
        return v;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
    int budget_;
    Error err_;

    // Error at the byte being looked at (counted as consumed), or at the end.
    bool fail_peek(std::string msg) {
        err_ = error_at(s_, pos_ < s_.size() ? pos_ + 1 : s_.size(), std::move(msg));
        return false;
    }
    bool fail_at(std::size_t consumed, std::string msg) {
        err_ = error_at(s_, consumed, std::move(msg));
        return false;
    }
    bool eof() const { return pos_ >= s_.size(); }

    void skip_ws() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                ++pos_;
            else
                break;
        }
    }

    // Takes one level of nesting from the budget before testing it, so a budget of 2 allows "[1]"
    // but refuses "[[1]]" at the second bracket. Scalars cost nothing. parse_sequence() gives the
    // level back when the container closes, which makes this a limit on depth and not on the
    // number of containers.
    bool enter(std::size_t at) {
        --budget_;
        if (budget_ <= 0) return fail_at(at + 1, "recursion limit exceeded");
        return true;
    }

    bool parse_value(Value& v) {
        if (eof()) return fail_peek("EOF while parsing a value");
        // begin and end are byte offsets into the source, with end one past the last byte. For a
        // string they include both quotes, while its text holds the decoded content.
        v.begin = pos_;
        char c = s_[pos_];
        switch (c) {
        case '{':
            return parse_object(v);
        case '[':
            return parse_array(v);
        case '"':
            v.kind = Kind::String;
            if (!parse_string(v.text)) return false;
            v.end = pos_;
            return true;
        case 't':
            return parse_literal(v, "true", Kind::Bool, true);
        case 'f':
            return parse_literal(v, "false", Kind::Bool, false);
        case 'n':
            return parse_literal(v, "null", Kind::Null, false);
        default:
            // The first byte alone picks the kind of value, so a leading '+' or '.' is refused
            // here and never reaches parse_number().
            if (c == '-' || (c >= '0' && c <= '9')) return parse_number(v);
            return fail_peek("expected value");
        }
    }

    bool parse_literal(Value& v, std::string_view word, Kind kind, bool b) {
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (pos_ >= s_.size()) return fail_at(s_.size(), "EOF while parsing a value");
            if (s_[pos_] != word[i]) return fail_peek(i == 0 ? "expected value" : "expected ident");
            ++pos_;
        }
        v.kind = kind;
        v.boolean = b;
        v.end = pos_;
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the JSON number grammar by hand first, since from_chars() would also take forms JSON
    // forbids, such as "01" or "1.". Then it picks the narrowest fitting kind: unsigned, negative
    // integer, or floating point.
    bool parse_number(Value& v) {
        std::size_t start = pos_;
        bool negative = false;
        if (s_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        if (eof()) return fail_at(s_.size(), "EOF while parsing a value");
        if (s_[pos_] == '0') {
            ++pos_;
            // A leading zero must stand alone in the integer part: "0.5" goes on, "01" fails at
            // the 1.
            if (!eof() && digit(s_[pos_])) return fail_peek("invalid number");
        } else if (digit(s_[pos_])) {
            while (!eof() && digit(s_[pos_])) ++pos_;
        } else {
            return fail_peek("invalid number");
        }
        bool is_float = false;
        if (!eof() && s_[pos_] == '.') {
            is_float = true;
            ++pos_;
            if (eof()) return fail_at(s_.size(), "EOF while parsing a value");
            if (!digit(s_[pos_])) return fail_peek("invalid number");
            while (!eof() && digit(s_[pos_])) ++pos_;
        }
        if (!eof() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            is_float = true;
            ++pos_;
            if (!eof() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (eof()) return fail_at(s_.size(), "EOF while parsing a value");
            if (!digit(s_[pos_])) return fail_peek("invalid number");
            while (!eof() && digit(s_[pos_])) ++pos_;
        }
        std::string_view tok = s_.substr(start, pos_ - start);
        // The token is kept exactly as written, so describe() can quote a number without rounding
        // or reformatting it.
        v.text.assign(tok);
        v.end = pos_;
        // Integers too large for 64 bits fall out of this block without an error and become
        // floating point: 18446744073709551615 stays unsigned, 18446744073709551616 does not. A
        // fraction or exponent skips the block, so "1.0" is a float even though its value is
        // whole.
        if (!is_float) {
            if (!negative) {
                std::uint64_t u = 0;
                auto r = std::from_chars(tok.data(), tok.data() + tok.size(), u);
                if (r.ec == std::errc{} && r.ptr == tok.data() + tok.size()) {
                    v.kind = Kind::UInt;
                    v.uint = u;
                    v.real = static_cast<double>(u);
                    return true;
                }
            } else {
                std::int64_t i = 0;
                auto r = std::from_chars(tok.data(), tok.data() + tok.size(), i);
                if (r.ec == std::errc{} && r.ptr == tok.data() + tok.size()) {
                    if (i == 0) {  // "-0" is an unsigned zero
                        v.kind = Kind::UInt;
                        v.uint = 0;
                        // The integer field cannot hold the sign, so the double keeps it for
                        // readers that want a real number.
                        v.real = -0.0;
                        return true;
                    }
                    v.kind = Kind::NegInt;
                    v.neg = i;
                    v.real = static_cast<double>(i);
                    return true;
                }
            }
        }
        double d = 0;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
        if (r.ec == std::errc::result_out_of_range) {
            // from_chars leaves `d` alone here; strtod tells overflow (infinite) from
            // underflow (a tiny value or zero, which is fine).
            std::string copy(tok);
            d = std::strtod(copy.c_str(), nullptr);
        } else if (r.ec != std::errc{}) {
            return fail_at(pos_, "invalid number");
        }
        // "1e400" becomes infinite and is refused, while "1e-400" collapses to zero or a tiny
        // value and is accepted.
        if (!std::isfinite(d)) return fail_at(pos_, "number out of range");
        v.kind = Kind::Float;
        v.real = d;
        return true;
    }

    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Reads exactly four hex digits in either case, starting at pos_, and leaves pos_ after the
    // fourth. On a bad digit pos_ stays on it so that the error points there.
    bool hex4(std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (eof()) return fail_at(s_.size(), "EOF while parsing a string");
            char c = s_[pos_];
            std::uint32_t d;
            if (c >= '0' && c <= '9')
                d = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return fail_peek("invalid escape");
            out = out * 16 + d;
            ++pos_;
        }
        return true;
    }

    // Expects pos_ on the opening quote. The output is cleared first and receives decoded text, so
    // it can be shorter than the source range. Each round copies a run of ordinary bytes, then
    // deals with the one byte that ended it: a quote, a backslash or a control character.
    bool parse_string(std::string& out) {
        ++pos_;  // opening quote
        out.clear();
        for (;;) {
            // Copy the plain run in one go.
            std::size_t run = pos_;
            while (run < s_.size()) {
                // Without the unsigned cast, bytes of 0x80 and up would be negative where char is
                // signed and would look like control characters. They are copied through
                // unchanged.
                unsigned char c = static_cast<unsigned char>(s_[run]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++run;
            }
            out.append(s_.data() + pos_, run - pos_);
            pos_ = run;
            if (eof()) return fail_at(s_.size(), "EOF while parsing a string");
            char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c != '\\') return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
            ++pos_;
            if (eof()) return fail_at(s_.size(), "EOF while parsing a string");
            char e = s_[pos_++];
            switch (e) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                std::uint32_t cp;
                if (!hex4(cp)) return false;
                // A low surrogate means something only after a high one, and the pair is read as a
                // unit below, so one met here has no partner.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(pos_, "lone trailing surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                        return fail_at(pos_, "unexpected end of hex escape");
                    pos_ += 2;
                    std::uint32_t lo;
                    if (!hex4(lo)) return false;
                    if (lo < 0xDC00 || lo > 0xDFFF) return fail_at(pos_, "lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                put_utf8(out, cp);
                break;
            }
            default:
                return fail_at(pos_, "invalid escape");
            }
        }
    }

    bool parse_array(Value& v) {
        return parse_sequence(v, Kind::Array, ']', "EOF while parsing a list", "expected `,` or `]`", [&] {
            // The element is added first and parsed in place, which avoids moving a finished
            // subtree. The reference stays valid because nested parsing grows only the new
            // element's own lists.
            v.items.emplace_back();
            return parse_value(v.items.back());
        });
    }

    bool parse_object(Value& v) {
        return parse_sequence(v, Kind::Object, '}', "EOF while parsing an object", "expected `,` or `}`", [&] {
            // This byte can be read without an end check because parse_sequence() calls the item
            // only when input remains.
            if (s_[pos_] != '"') return fail_peek("key must be a string");
            std::string key;
            if (!parse_string(key)) return false;
            skip_ws();
            if (eof()) return fail_at(s_.size(), "EOF while parsing an object");
            if (s_[pos_] != ':') return fail_peek("expected `:`");
            ++pos_;
            skip_ws();
            // The member is appended without looking for an equal key, so duplicates are all kept,
            // in source order; choosing between them is left to whoever reads the tree.
            v.members.emplace_back(std::move(key), Value{});
            return parse_value(v.members.back().second);
        });
    }

    // A list or an object: `item` reads one element (the position is at its
    // first character); elements are separated by commas, with none trailing.
    template <class Item>
    bool parse_sequence(Value& v, Kind kind, char close, const char* eof_text, const char* separator_text,
                        Item&& item) {
        if (!enter(pos_)) return false;
        ++pos_;
        v.kind = kind;
        skip_ws();
        // The empty container is settled before the loop, because the loop demands an element each
        // time round. It returns early and so has to give back its budget level itself.
        if (!eof() && s_[pos_] == close) {
            ++pos_;
            v.end = pos_;
            ++budget_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (eof()) return fail_at(s_.size(), eof_text);
            if (!item()) return false;
            skip_ws();
            if (eof()) return fail_at(s_.size(), eof_text);
            char c = s_[pos_];
            if (c == ',') {
                ++pos_;
                skip_ws();
                // A closing bracket right after a comma is caught here; otherwise the item would
                // report a less helpful "expected value" or "key must be a string". If the text
                // ends after the comma, the next round reports the end of input.
                if (!eof() && s_[pos_] == close) return fail_peek("trailing comma");
                continue;
            }
            if (c == close) {
                ++pos_;
                break;
            }
            return fail_peek(separator_text);
        }
        v.end = pos_;
        // Only the success paths restore the budget. A failure ends the whole parse, so its count
        // no longer matters.
        ++budget_;
        return true;
    }
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text, int depth_budget) { return Parser(text, depth_budget).run(); }

// Names a value for use inside an error message. Scalars show their content, numbers as spelled in
// the source and strings quoted and escaped again, while containers give only their kind, which
// keeps the message short.
std::string describe(const Value& v) {
    switch (v.kind) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::UInt:
    case Kind::NegInt:
        return fmt::format("integer `{}`", v.text);
    case Kind::Float:
        return fmt::format("floating point `{}`", v.text);
    case Kind::String: {
        std::string s = "string ";
        append_string(s, v.text);
        return s;
    }
    case Kind::Array:
        return "sequence";
    case Kind::Object:
        return "map";
    }
    return "value";
}

// Writes a quoted JSON string, copying unescaped stretches whole: run marks the start of the bytes
// not yet written and is flushed when one needs an escape. Only quotes, backslashes and bytes
// below 0x20 are escaped. Other bytes go out as they are, so the output is valid UTF-8 only if the
// input was.
void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default: {
            char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(buf, 6);
        }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void append_uint(std::string& out, std::uint64_t v) {
    // The longest 64-bit value has 20 digits, so to_chars() cannot run out of room and its error
    // code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_double(std::string& out, double v) {
    // JSON has no spelling for infinity or NaN, so both become null and do not read back as
    // numbers.
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    char buf[40];
    // Without a format argument to_chars() gives the shortest text that reads back as the same
    // double; even the longest, 24 characters, fits the buffer.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
    out.append(t);
    // A JSON reader must see a float: keep a fraction or an exponent.
    if (t.find_first_of(".eE") == std::string_view::npos) out.append(".0");
}

// Gives the number of decimal digits append_uint() would write, without formatting the value.
std::size_t uint_width(std::uint64_t v) {
    // Asked six times for every message a response carries: no division. The
    // bit length gives the digit count or one less.
    static constexpr std::uint64_t kPow10[20] = {1ULL,
                                                 10ULL,
                                                 100ULL,
                                                 1000ULL,
                                                 10000ULL,
                                                 100000ULL,
                                                 1000000ULL,
                                                 10000000ULL,
                                                 100000000ULL,
                                                 1000000000ULL,
                                                 10000000000ULL,
                                                 100000000000ULL,
                                                 1000000000000ULL,
                                                 10000000000000ULL,
                                                 100000000000000ULL,
                                                 1000000000000000ULL,
                                                 10000000000000000ULL,
                                                 100000000000000000ULL,
                                                 1000000000000000000ULL,
                                                 10000000000000000000ULL};
    // Setting the low bit cannot add a digit, because every power of ten above 1 is even and so is
    // never reached from the number below it by this step.
    const std::uint64_t u = v | 1;                                              // the same count, and 0 has one digit
    const auto t = static_cast<std::size_t>((std::bit_width(u) * 1233) >> 12);  // about log10(2) * bits
    // The table settles the doubtful case. 999 and 1000 both have 10 bits, so t = 12330 >> 12 = 3
    // for each; 999 is below kPow10[3] and keeps 3 digits, 1000 gets 4. The largest value has t =
    // 19, the last table index, and gives 20.
    return t + (u >= kPow10[t] ? 1 : 0);
}

// Accepts only well-formed UTF-8, and an empty string passes. It steps one sequence at a time,
// going back to the eight-byte scan after each, so mostly ASCII text stays quick.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Fast path over ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            // memcpy() allows a load from any alignment. The mask tests the top bit of every byte,
            // so byte order does not matter.
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // The lead byte's high bits give the sequence length and its low bits start the code
        // point. A stray continuation byte (0x80 to 0xBF) or 0xF8 and above matches no pattern and
        // is refused.
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before its missing bytes are read.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses overlong forms, where a value is spelled in more bytes than it needs: C0 80
        // decodes to 0, which belongs in one byte.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        // Four bytes can reach past the Unicode limit, as F4 90 80 80 does with 0x110000, and
        // three can spell a surrogate, which UTF-8 forbids.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace passrelay::json
