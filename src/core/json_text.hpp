// Header-only helpers shared by the app and menu modules:
//  - a JSON string writer and the debug quoting of refusal texts (one walk,
//    two rules for control characters: append_quoted),
//  - the refusal texts of our JSON argument reader, so
//    every decoder words its errors the same way:
//      invalid type: <unexpected>, expected <what>
//      invalid value: <unexpected>, expected <what>
//      invalid length <n>, expected <what>
//      unknown variant `<name>`, expected `a` or `b`
//      missing field `<name>`
//    where <unexpected> is one of: null, boolean `true`, integer `5`,
//    integer `-5`, floating point `1.5`, string "text" (debug quoting, below),
//    sequence, map, byte array.
#pragma once

#include <array>
#include <charconv>
#include <expected>
#include <utility>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::core {

namespace detail {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = s.size() - i;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// Shortest round-trip text of a double, in the form that
// the refusal messages use: "1.5", "2.0", "1e20", "1e-7".
inline std::string float_text(double d) {
    if (d != d) return "NaN";
    if (d == 1.0 / 0.0) return "inf";
    if (d == -1.0 / 0.0) return "-inf";
    char sci[64];
    auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    std::string_view t(sci, static_cast<std::size_t>(r.ptr - sci));
    std::string out;
    if (!t.empty() && t.front() == '-') {
        out.push_back('-');
        t.remove_prefix(1);
    }
    auto epos = t.find('e');
    std::string digits;
    for (char c : t.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    std::from_chars(t.data() + epos + 1 + (t[epos + 1] == '+' ? 1 : 0), t.data() + t.size(), exp10);
    int len = static_cast<int>(digits.size());
    int kk = exp10 + 1;  // position of the decimal point after the first digit
    if (len <= kk && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - len), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (len == 1) {
        out += digits;
        out.push_back('e');
        out += std::to_string(kk - 1);
    } else {
        out += digits.substr(0, 1);
        out.push_back('.');
        out += digits.substr(1);
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace detail

// The two ways a text is quoted. Both walk the text alike (invalid UTF-8
// becomes U+FFFD; `"`, `\`, newline, return and tab get their short escapes)
// and differ only in the control characters, for a reason: JSON text must be
// read back by any JSON parser, so it uses the escapes JSON allows (\b, \f,
// \u00XX) and leaves DEL and the C1 controls as they are; debug quoting is
// the wording of our reader's refusal texts, which the interface shows and
// compares as they stand (\0, and \u{7f} for DEL and the C1 controls too).
enum class QuoteStyle { json, debug };

// Appends `s` in double quotes, escaped in `style`.
inline void append_quoted(std::string& out, std::string_view s, QuoteStyle style) {
    static constexpr char hex[] = "0123456789abcdef";
    const bool json = style == QuoteStyle::json;
    auto control = [&](unsigned v) {
        if (json) {
            if (v == '\b') {
                out += "\\b";
            } else if (v == '\f') {
                out += "\\f";
            } else {
                out += "\\u00";
                out.push_back(hex[v >> 4]);
                out.push_back(hex[v & 15]);
            }
            return;
        }
        if (v == 0) {
            out += "\\0";
            return;
        }
        out += "\\u{";
        if (v >= 16) out.push_back(hex[v >> 4]);
        out.push_back(hex[v & 15]);
        out.push_back('}');
    };
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = detail::utf8_sequence_length(s, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else if (!json && n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
                control(static_cast<unsigned char>(s[i + 1]));
                i += n;
            } else {
                out.append(s.data() + i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || (!json && c == 0x7f))
                control(c);
            else
                out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    out.push_back('"');
}

// Appends `s` as a JSON string literal.
inline void append_json_string(std::string& out, std::string_view s) { append_quoted(out, s, QuoteStyle::json); }

inline std::string json_string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_json_string(out, s);
    return out;
}

// A text in debug quoting (escaped, in double quotes): "a\"b\n".
inline std::string debug_quoted(std::string_view s) {
    std::string out;
    append_quoted(out, s, QuoteStyle::debug);
    return out;
}

// How the JSON reader names an unexpected value in its messages.
inline std::string unexpected_text(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
    case T::null:
        return "null";
    case T::boolean:
        return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned:
        return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case T::number_integer:
        return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case T::number_float:
        return "floating point `" + detail::float_text(v.get<double>()) + "`";
    case T::string:
        return "string " + debug_quoted(v.get_ref<const std::string&>());
    case T::array:
        return "sequence";
    case T::object:
        return "map";
    case T::binary:
        return "byte array";
    case T::discarded:
        return "null";
    }
    return "null";
}

inline std::string invalid_type_text(const nlohmann::json& v, std::string_view expected) {
    return "invalid type: " + unexpected_text(v) + ", expected " + std::string(expected);
}

// `unexpected` as unexpected_text words it, e.g. "integer `70000`".
inline std::string invalid_value_text(std::string_view unexpected, std::string_view expected) {
    return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

inline std::string invalid_length_text(std::size_t len, std::string_view expected) {
    return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}

inline std::string missing_field_text(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

// "unknown variant `FD`, expected `classic` or `fd`" (one: "expected `a`";
// three or more: "expected one of `a`, `b`, `c`").
inline std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> expected) {
    std::string out = "unknown variant `" + std::string(name) + "`, ";
    if (expected.empty()) return out + "there are no variants";
    if (expected.size() == 1) return out + "expected `" + std::string(expected[0]) + "`";
    if (expected.size() == 2)
        return out + "expected `" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
    out += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(expected[i]) + "`";
    }
    return out;
}

// Reads a unit-variant enum the way the JSON reader does: a string naming the
// variant, or a one-key object {"variant": null}.
template <class E, std::size_t N>
std::expected<E, std::string> read_unit_enum(const nlohmann::json& v, std::string_view enum_name,
                                             const std::array<std::pair<std::string_view, E>, N>& variants) {
    auto by_name = [&](std::string_view name) -> std::expected<E, std::string> {
        for (const auto& [n, e] : variants)
            if (n == name) return e;
        std::array<std::string_view, N> names{};
        for (std::size_t i = 0; i < N; ++i) names[i] = variants[i].first;
        return std::unexpected(unknown_variant_text(name, names));
    };
    if (v.is_string()) return by_name(v.get_ref<const std::string&>());
    if (v.is_object()) {
        if (v.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
        auto it = v.begin();
        auto e = by_name(it.key());
        if (!e) return e;
        // A unit variant carries no content: its value must be null.
        if (!it.value().is_null()) return std::unexpected(invalid_type_text(it.value(), "unit"));
        return e;
    }
    return std::unexpected(invalid_type_text(v, std::string("enum ").append(enum_name)));
}

}  // namespace qv::core
