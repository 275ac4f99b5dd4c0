/*
 * Turns one JSON line into a Message in two stages: json::parse builds a value tree, then the
 * decoders here copy it into typed request records. parse_message takes the id, looks the method
 * name up to get an index into the Request alternatives, and decode_by_index runs the decoder for
 * that alternative. Records are filled through the shared field lists, with the decode overload
 * chosen by each member's type, so nested records and lists recurse. A Dec carries the position to
 * report, and a decoding failure unwinds as DecodeError to parse_message.
 */
#include "protocol/request_reader.hpp"

#include <fmt/format.h>
#include <span>
#include <type_traits>

#include "protocol/json.hpp"
#include "protocol/request_fields.hpp"

namespace passrelay {

namespace {

using namespace detail;

// Decoding errors are raised as DecodeError inside this file only and turned
// into the error text by parse_message.
struct DecodeError {
    std::string message;
    // How many bytes of the line count as read at the failure; json::error_at derives the reported
    // place from it.
    std::size_t consumed;
};

struct Dec {
    std::string_view line;
    std::size_t pos;  // where errors of the flattened envelope part are noticed
    // Throws, so nothing after a call runs. The decoders rely on this instead of passing a status
    // back.
    [[noreturn]] void fail(std::string msg) const { throw DecodeError{std::move(msg), pos}; }
};

[[noreturn]] void invalid_type(const Dec& d, const json::Value& v, std::string_view expected) {
    d.fail(fmt::format("invalid type: {}, expected {}", json::describe(v), expected));
}

// The bound is checked before callers narrow the result, so their casts lose nothing. With max
// 255, `256` and `-1` both give "invalid value", while a string gives "invalid type".
std::uint64_t read_uint(const Dec& d, const json::Value& v, std::uint64_t max, std::string_view tname) {
    switch (v.kind) {
    case json::Kind::UInt:
        if (v.uint > max) d.fail(fmt::format("invalid value: integer `{}`, expected {}", v.text, tname));
        return v.uint;
    case json::Kind::NegInt:
        d.fail(fmt::format("invalid value: integer `{}`, expected {}", v.text, tname));
    default:
        invalid_type(d, v, tname);
    }
}

void decode(const Dec& d, const json::Value& v, std::uint32_t& out) {
    out = static_cast<std::uint32_t>(read_uint(d, v, 0xFFFFFFFFu, "u32"));
}
void decode(const Dec& d, const json::Value& v, bool& out) {
    if (v.kind != json::Kind::Bool) invalid_type(d, v, "a boolean");
    out = v.boolean;
}
void decode(const Dec& d, const json::Value& v, std::string& out) {
    if (v.kind != json::Kind::String) invalid_type(d, v, "a string");
    out = v.text;
}
void decode(const Dec& d, const json::Value& v, Bytes& out) {
    if (v.kind != json::Kind::Array) invalid_type(d, v, "a sequence");
    out.clear();
    out.reserve(v.items.size());
    for (const auto& item : v.items) out.push_back(static_cast<std::uint8_t>(read_uint(d, item, 255, "u8")));
}

std::optional<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string s = fmt::format("unknown variant `{}`, expected one of ", name);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += fmt::format("`{}`", names[i]);
    }
    return s;
}

// A variant given as "name" or as {"name": null} / {"name": {}}.
std::size_t read_unit_variant(const Dec& d, const json::Value& v, std::span<const std::string_view> names) {
    // Stays null until the string branch sets it; the object branch returns by itself and the last
    // branch throws, so the lookup at the end has a name.
    const std::string* name = nullptr;
    if (v.kind == json::Kind::String) {
        name = &v.text;
    } else if (v.kind == json::Kind::Object) {
        if (v.members.size() != 1) d.fail("invalid value: map, expected map with a single key");
        name = &v.members[0].first;
        auto idx = variant_index(*name, names);
        // The name is checked before its content, so {"warp":5} reports the unknown variant and
        // not the 5.
        if (!idx) d.fail(unknown_variant(*name, names));
        const json::Value& inner = v.members[0].second;
        bool empty_map = inner.kind == json::Kind::Object && inner.members.empty();
        if (!inner.is_null() && !empty_map) invalid_type(d, inner, "unit variant");
        return *idx;
    } else {
        invalid_type(d, v, "string or map");
    }
    auto idx = variant_index(*name, names);
    if (!idx) d.fail(unknown_variant(*name, names));
    return *idx;
}

// The position of a name is cast straight to KlineInitMode, so this order must match the
// enumerator values.
constexpr std::array<std::string_view, 3> kKlineModeNames = {"fast", "slow", "auto"};

void decode(const Dec& d, const json::Value& v, KlineInitMode& out) {
    out = static_cast<KlineInitMode>(read_unit_variant(d, v, kKlineModeNames));
}

template <class T>
void decode(const Dec& d, const json::Value& v, std::optional<T>& out);
template <HasFields T>
void decode(const Dec& d, const json::Value& v, T& out);
template <HasFields T>
void decode(const Dec& d, const json::Value& v, std::vector<T>& out);

template <class T>
void decode(const Dec& d, const json::Value& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return;
    }
    // Decoded into a temporary, so `out` gets its value only once the inner decode has succeeded.
    T inner{};
    decode(d, v, inner);
    out = std::move(inner);
}

template <HasFields T>
void decode(const Dec& d, const json::Value& v, std::vector<T>& out) {
    if (v.kind != json::Kind::Array) invalid_type(d, v, "a sequence");
    out.clear();
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        T rec{};
        decode(d, item, rec);
        out.push_back(std::move(rec));
    }
}

// Reads the fields of `out` from an object (by key) or, for records, an array.
template <class T>
void decode_fields_object(const Dec& d, const json::Value& obj, T& out) {
    // Upper limit on the length of a field list. The first walk below stores keys without a bounds
    // check, so raise this before a record grows past eight fields.
    constexpr std::size_t kMax = 8;
    std::array<std::string_view, kMax> keys{};
    std::size_t n = 0;
    fields(out, [&](std::string_view key, std::string_view, auto&, Presence) { keys[n++] = key; });
    std::array<const json::Value*, kMax> found{};
    // Keys outside the field list match nothing and are skipped. A known key given twice fails
    // here, before missing or wrongly typed fields are noticed.
    for (const auto& [key, value] : obj.members) {
        for (std::size_t i = 0; i < n; ++i) {
            if (keys[i] != key) continue;
            if (found[i]) d.fail(fmt::format("duplicate field `{}`", key));
            found[i] = &value;
        }
    }
    std::size_t i = 0;
    // The second walk visits the fields in the same order as the first, which is what lets `i`
    // pair each member with its slot in `found`.
    fields(out, [&](std::string_view key, std::string_view, auto& member, Presence p) {
        const json::Value* v = found[i++];
        using M = std::remove_cvref_t<decltype(member)>;
        if (!v) {
            // An absent optional ends up empty, the same as an explicit null, even when its field
            // list entry says Required.
            if constexpr (is_optional<M>::value) {
                member.reset();
                return;
            } else {
                // The member keeps the value it had on entry, which is its initialiser because
                // callers pass a fresh record.
                if (p == Presence::Defaulted) return;
                d.fail(fmt::format("missing field `{}`", key));
            }
        }
        decode(d, *v, member);
    });
}

template <HasFields T>
void decode(const Dec& d, const json::Value& v, T& out) {
    constexpr std::string_view name = record_name<T>();
    if (v.kind == json::Kind::Object) {
        decode_fields_object(d, v, out);
        return;
    }
    if (v.kind != json::Kind::Array) invalid_type(d, v, fmt::format("struct {}", name));
    std::size_t total = 0;
    std::size_t min_len = 0;
    // min_len ends as the position of the last Required field, since an array can only leave off
    // its tail. CanTxFrame has two Required fields and then three Defaulted ones, so 2 to 5 items
    // are accepted. An optional member listed as Required still needs its place, filled with null.
    fields(out, [&](std::string_view, std::string_view, auto&, Presence p) {
        ++total;
        if (p == Presence::Required) min_len = total;
    });
    if (v.items.size() < min_len || v.items.size() > total)
        d.fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.items.size(), name, total));
    std::size_t i = 0;
    fields(out, [&](std::string_view, std::string_view, auto& member, Presence) {
        if (i < v.items.size()) decode(d, v.items[i], member);
        ++i;
    });
}

template <std::size_t I>
Request decode_request(const Dec& d, const json::Value* params) {
    using T = std::variant_alternative_t<I, Request>;
    T r{};
    if constexpr (HasFields<T>) {
        // A request with a field list needs a params object even if each of its members could be
        // absent. Unlike nested records, params has no array form.
        if (!params) d.fail("missing field `params`");
        if (params->kind != json::Kind::Object)
            invalid_type(d, *params, fmt::format("struct variant Request::{}", kMethodNames[I]));
        decode_fields_object(d, *params, r);
    } else {
        // Parameterless requests accept a missing or null params; an empty object is refused.
        if (params && !params->is_null())
            invalid_type(d, *params, fmt::format("unit variant Request::{}", kMethodNames[I]));
    }
    return Request{std::in_place_index<I>, std::move(r)};
}

template <std::size_t... I>
Request decode_by_index(std::size_t idx, const Dec& d, const json::Value* params, std::index_sequence<I...>) {
    using Fn = Request (*)(const Dec&, const json::Value*);
    // One decoder per Request alternative, in variant order, so a runtime index can pick a
    // compile-time type. `idx` must be below the length of the sequence.
    static constexpr Fn table[] = {&decode_request<I>...};
    return table[idx](d, params);
}

std::uint64_t read_id(std::string_view line, const json::Value& v) {
    // An array or object is refused as soon as its bracket is read, so the error points just past
    // that; a scalar has to be read to its end first.
    Dec d{line, v.kind == json::Kind::Array || v.kind == json::Kind::Object ? v.begin + 1 : v.end};
    return read_uint(d, v, ~0ULL, "u64");
}

}  // namespace

std::expected<Message, std::string> parse_message(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return std::unexpected(parsed.error().text());
    const json::Value& root = *parsed;
    try {
        if (root.kind != json::Kind::Object) {
            std::size_t at = (root.kind == json::Kind::Array) ? root.begin + 1 : root.end;
            Dec{line, at}.fail(fmt::format("invalid type: {}, expected struct Message", json::describe(root)));
        }
        Message msg;
        bool have_id = false;
        // Points into root.members, which stays unchanged and alive until the function returns.
        std::vector<const std::pair<std::string, json::Value>*> kept;
        kept.reserve(root.members.size());
        for (const auto& member : root.members) {
            if (member.first == "id") {
                // A repeated key is noticed right after the key has been read.
                if (have_id) Dec{line, member.second.begin}.fail("duplicate field `id`");
                msg.id = read_id(line, member.second);
                have_id = true;
            } else {
                kept.push_back(&member);
            }
        }
        // The rest of the envelope is resolved once the object has been read.
        Dec d{line, root.end};
        if (!have_id) d.fail("missing field `id`");
        const json::Value* method = nullptr;
        const json::Value* params = nullptr;
        // Envelope keys other than these two are ignored, even when repeated.
        for (const auto* m : kept) {
            if (m->first == "method") {
                if (method) d.fail("duplicate field `method`");
                method = &m->second;
            } else if (m->first == "params") {
                if (params) d.fail("duplicate field `params`");
                params = &m->second;
            }
        }
        if (!method) d.fail("missing field `method`");
        // The index found in kMethodNames also selects the Request alternative, so both must list
        // the methods in the same order.
        std::size_t idx = read_unit_variant(d, *method, kMethodNames);
        msg.request = decode_by_index(idx, d, params, std::make_index_sequence<kMethodCount>{});
        return msg;
    } catch (const DecodeError& e) {
        return std::unexpected(json::error_at(line, e.consumed, e.message).text());
    }
}

}  // namespace passrelay
