/*
 * Reads one response line into a ParsedResponse, by one of two routes. read_response first tries
 * fast_message_list, which scans the text directly with FastCursor and gives up at the first
 * departure from the expected form. Otherwise read_response_general parses a JSON tree, checks the
 * envelope and lets read_response_data find the payload kind by trying candidates in order. The
 * get_ helpers throw ReadError; attempt turns that into "try the next kind", and
 * read_response_general turns it into the error text. Both routes must give the same result for a
 * line the fast one accepts.
 */
#include "protocol/response_reader.hpp"

#include <bit>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <optional>

#include "protocol/device_fields.hpp"
#include "protocol/json.hpp"

namespace passrelay {

namespace {

// Carries no position: read_response_general reports these errors at the end of the root value.
struct ReadError {
    std::string message;
};

[[noreturn]] void fail(std::string m) { throw ReadError{std::move(m)}; }

[[noreturn]] void bad_type(const json::Value& v, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", json::describe(v), expected));
}

// Callers cast the result to narrower types, which is sound only because values above `max` are
// refused here.
std::uint64_t get_uint(const json::Value& v, std::uint64_t max, std::string_view tname) {
    if (v.kind == json::Kind::UInt) {
        if (v.uint > max) fail(fmt::format("invalid value: integer `{}`, expected {}", v.text, tname));
        return v.uint;
    }
    if (v.kind == json::Kind::NegInt) fail(fmt::format("invalid value: integer `{}`, expected {}", v.text, tname));
    bad_type(v, tname);
}
bool get_bool(const json::Value& v) {
    if (v.kind != json::Kind::Bool) bad_type(v, "a boolean");
    return v.boolean;
}
std::string get_string(const json::Value& v) {
    if (v.kind != json::Kind::String) bad_type(v, "a string");
    return v.text;
}
Bytes get_bytes(const json::Value& v) {
    if (v.kind != json::Kind::Array) bad_type(v, "a sequence");
    Bytes b;
    b.reserve(v.items.size());
    for (const auto& i : v.items) b.push_back(static_cast<std::uint8_t>(get_uint(i, 255, "u8")));
    return b;
}
std::vector<std::string> get_strings(const json::Value& v) {
    if (v.kind != json::Kind::Array) bad_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.items.size());
    for (const auto& i : v.items) out.push_back(get_string(i));
    return out;
}

// Key lookup on one object with duplicate detection.
class Obj {
public:
    // Throws when the value is not an object, so an Obj that exists can be searched without
    // another check.
    Obj(const json::Value& v, std::string_view what) : v_(v) {
        if (v.kind != json::Kind::Object) bad_type(v, what);
    }
    const json::Value* find(std::string_view key) const {
        const json::Value* found = nullptr;
        // Keeps scanning after a match, because a second one is an error. Only keys that are asked
        // for get this check; unknown keys and their repeats pass unnoticed.
        for (const auto& [k, val] : v_.members) {
            if (k != key) continue;
            if (found) fail(fmt::format("duplicate field `{}`", key));
            found = &val;
        }
        return found;
    }
    const json::Value& need(std::string_view key) const {
        const json::Value* f = find(key);
        if (!f) fail(fmt::format("missing field `{}`", key));
        return *f;
    }

private:
    // A reference, not a copy: the JSON value must outlive this object and the pointers it hands
    // out.
    const json::Value& v_;
};

CanMessage get_can_message(const json::Value& v) {
    Obj o(v, "struct CanMessage");
    CanMessage m;
    m.timestamp_us = get_uint(o.need("timestampUs"), ~0ULL, "u64");
    m.arb_id = static_cast<std::uint32_t>(get_uint(o.need("arbId"), 0xFFFFFFFFu, "u32"));
    m.extended = get_bool(o.need("extended"));
    m.data = get_bytes(o.need("data"));
    m.raw_arb_id = static_cast<std::uint32_t>(get_uint(o.need("rawArbId"), 0xFFFFFFFFu, "u32"));
    m.rx_status = static_cast<std::uint32_t>(get_uint(o.need("rxStatus"), 0xFFFFFFFFu, "u32"));
    m.data_size = static_cast<std::uint32_t>(get_uint(o.need("dataSize"), 0xFFFFFFFFu, "u32"));
    // Only an absent key gives the default of 5. An explicit null is found, and get_uint then
    // refuses it.
    if (const auto* p = o.find("protocolId"))
        m.protocol_id = static_cast<std::uint32_t>(get_uint(*p, 0xFFFFFFFFu, "u32"));
    else
        m.protocol_id = 5;
    return m;
}

std::vector<CanMessage> get_messages(const json::Value& v) {
    if (v.kind != json::Kind::Array) bad_type(v, "a sequence");
    std::vector<CanMessage> out;
    out.reserve(v.items.size());
    for (const auto& i : v.items) out.push_back(get_can_message(i));
    return out;
}

void get_member(const json::Value& v, std::string& out) { out = get_string(v); }
void get_member(const json::Value& v, bool& out) { out = get_bool(v); }
void get_member(const json::Value& v, std::uint8_t& out) { out = static_cast<std::uint8_t>(get_uint(v, 255, "u8")); }
void get_member(const json::Value& v, std::optional<std::string>& out) {
    // Null leaves `out` as it is, which means empty here because get_device starts from a fresh
    // record.
    if (!v.is_null()) out = get_string(v);
}
void get_member(const json::Value& v, std::vector<std::string>& out) { out = get_strings(v); }
void get_member(const json::Value& v, std::vector<std::uint32_t>& out) {
    if (v.kind != json::Kind::Array) bad_type(v, "a sequence");
    // Appends without clearing, so it counts on the empty list of a fresh record.
    for (const auto& i : v.items) out.push_back(static_cast<std::uint32_t>(get_uint(i, 0xFFFFFFFFu, "u32")));
}

// NativeCanDeviceInfo or DeviceInfo, read by its field list; `what` names it in errors.
template <class T>
T get_device(const json::Value& v, std::string_view what) {
    Obj o(v, what);
    T d;
    // The field list drives the read, and each member's type selects a get_member overload, so a
    // field of a new type needs an overload above. A field that is not Required keeps its
    // initialiser when its key is missing.
    device_fields(d, [&](std::string_view key, auto& member, detail::Presence p) {
        if (p == detail::Presence::Required)
            get_member(o.need(key), member);
        else if (const auto* f = o.find(key))
            get_member(*f, member);
    });
    return d;
}

template <class F>
bool attempt(F&& f) {
    // Only ReadError means "not this kind"; other exceptions, such as a failed allocation, pass
    // through.
    try {
        f();
        return true;
    } catch (const ReadError&) {
        return false;
    }
}

std::int32_t get_i32(const json::Value& v) {
    if (v.kind == json::Kind::UInt) {
        if (v.uint > 0x7FFFFFFFu) fail(fmt::format("invalid value: integer `{}`, expected i32", v.text));
        return static_cast<std::int32_t>(v.uint);
    }
    if (v.kind == json::Kind::NegInt) {
        // The lowest value, -2147483648, is still accepted; -2147483649 is not.
        if (v.neg < std::numeric_limits<std::int32_t>::min())
            fail(fmt::format("invalid value: integer `{}`, expected i32", v.text));
        return static_cast<std::int32_t>(v.neg);
    }
    bad_type(v, "i32");
}

// Fast path for the line the bridge writes most: an ok MessageList in the bridge's own
// exact form (compact, keys in order). Anything else, including every error, goes to
// the general reader below, which defines the result; this only skips building a tree.
class FastCursor {
public:
    // Keeps pointers into the caller's text, which must outlive the cursor. After a failed uint or
    // byte_list the position or the output may already have changed, so the caller has to abandon
    // the attempt; a failed lit leaves the cursor where it was, so alternatives can be tried in
    // turn.
    explicit FastCursor(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}
    // The literals are fixed texts: their length is known where they are compared.
    template <std::size_t N>
    bool lit(const char (&t)[N]) {
        // Leaves out the literal's terminating zero. The length test comes first so that memcmp
        // stays inside the line.
        constexpr std::size_t n = N - 1;
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, t, n) != 0) return false;
        p_ += n;
        return true;
    }
    bool uint(std::uint64_t max, std::uint64_t& out) {
        const char* start = p_;
        std::uint64_t v = 0;
        // Three loads of eight bytes need 24 readable bytes; nearer the end of the line the loop
        // below takes one digit at a time.
        if (end_ - p_ >= 24) {
            // Eight bytes at a time: a number's digits come in at most three loads.
            std::uint64_t w = load8(p_);
            unsigned n = leading_digits(w);
            v = digits_value(w, n);
            p_ += n;
            if (n == 8) {
                w = load8(p_);
                n = leading_digits(w);
                // Shifts the earlier digits left by the number of new ones. For 1234567890 the
                // first load gives 12345678 and the second has two digits, so v = 12345678 * 100 +
                // 90. Sixteen digits cannot overflow 64 bits.
                v = v * kPow10[n] + digits_value(w, n);
                p_ += n;
                if (n == 8) {
                    w = load8(p_);
                    n = leading_digits(w);
                    if (n > 4) return false;  // beyond 20 digits
                    // With 17 to 20 digits the result may pass 64 bits. 18446744073709551615 just
                    // fits: 1844674407370955 * 10000 + 1615.
                    if (__builtin_mul_overflow(v, kPow10[n], &v) || __builtin_add_overflow(v, digits_value(w, n), &v))
                        return false;
                    p_ += n;
                }
            }
        } else {
            // Nineteen digits cannot overflow; a twentieth is checked.
            while (p_ < end_ && is_digit(*p_) && p_ - start < 19) v = v * 10 + static_cast<std::uint64_t>(*p_++ - '0');
            if (p_ < end_ && is_digit(*p_)) {
                if (__builtin_mul_overflow(v, 10u, &v) ||
                    __builtin_add_overflow(v, static_cast<std::uint64_t>(*p_++ - '0'), &v))
                    return false;
                if (p_ < end_ && is_digit(*p_)) return false;
            }
        }
        const std::ptrdiff_t n = p_ - start;
        // Refuses an empty number and leading zeros such as `007`, while a lone `0` has n == 1 and
        // passes.
        if (n == 0 || (n > 1 && *start == '0') || v > max) return false;
        // A fraction or exponent means the digits so far are only part of a number, so the general
        // reader has to judge it.
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        out = v;
        return true;
    }
    bool u32(std::uint32_t& out) {
        std::uint64_t v;
        if (!uint(0xFFFFFFFFu, v)) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }
    bool at_end() const { return p_ == end_; }

    // "1,2,255]" after the opening bracket: decimal bytes without leading zeros.
    // Read into local room 64 bytes at a time and appended in one piece.
    bool byte_list(MessageBytes& out) {
        std::uint8_t local[64];
        std::size_t n = 0;
        const char* p = p_;
        for (;;) {
            // A digit is required at the start and after each comma, which refuses `1,]` and also
            // an empty list. The caller therefore tests for `]` before calling.
            if (p >= end_ || !is_digit(*p)) return false;
            unsigned v = static_cast<unsigned>(*p++ - '0');
            // A zero takes no further digits, so in `01` the 1 is neither comma nor bracket and
            // the list is refused.
            if (v != 0) {
                for (int k = 0; k < 2 && p < end_ && is_digit(*p); ++k) v = v * 10 + static_cast<unsigned>(*p++ - '0');
                // At most three digits are taken: `256` fails on its value, `1000` because a digit
                // still follows 100.
                if (v > 255 || (p < end_ && is_digit(*p))) return false;
            }
            // Flushed only when another byte needs the room, so the 65th byte triggers the first
            // append and the closing bracket appends the rest.
            if (n == sizeof local) {
                out.append(local, local + n);
                n = 0;
            }
            local[n++] = static_cast<std::uint8_t>(v);
            if (p >= end_) return false;
            if (*p == ',') {
                ++p;
                continue;
            }
            if (*p == ']') {
                p_ = p + 1;
                out.append(local, local + n);
                return true;
            }
            return false;
        }
    }

private:
    // Characters below '0' wrap round to large unsigned values, so one comparison covers both ends
    // of the range.
    static bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
    static constexpr std::uint64_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    static std::uint64_t load8(const char* p) {
        std::uint64_t w;
        // Copied with memcpy because the text may start at any alignment.
        std::memcpy(&w, p, 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        return w;  // the first byte is the lowest
    }
    // How many of the eight bytes, from the first, are '0'..'9'. A byte is a
    // digit when its high nibble is 3 and adding 6 keeps it there; a carry out of
    // a byte of 0xFA and above only disturbs the bytes after that non-digit.
    static unsigned leading_digits(std::uint64_t w) {
        // Each digit byte becomes zero in both words, so the lowest set bit lies in the first
        // non-digit. '9' is 0x39 and 0x3F after adding 6, still nibble 3; ':' is 0x3A and becomes
        // 0x40. For `12,` the comma leaves bit 20 as the lowest, and 20 / 8 = 2 digits.
        const std::uint64_t high = (w & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL;
        const std::uint64_t low = ((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL;
        const std::uint64_t other = high | low;
        // Zero means eight digits, and has to be caught because __builtin_ctzll is undefined for
        // zero.
        return other ? static_cast<unsigned>(__builtin_ctzll(other)) / 8 : 8;
    }
    // The value of the first `n` digit bytes: moved to the top (the bytes below
    // become leading zeros), then pairs, quadruples and octets are combined.
    static std::uint64_t digits_value(std::uint64_t w, unsigned n) {
        // Without this the shift below would be by 64 bits, which is undefined.
        if (n == 0) return 0;
        std::uint64_t v = (w << (8 * (8 - n))) & 0x0F0F0F0F0F0F0F0FULL;
        // The multipliers are 10 * 2^8 + 1, 100 * 2^16 + 1 and 10000 * 2^32 + 1; each adds a
        // scaled left half to its right neighbour. 12345678 goes through 12, 34, 56, 78, then 1234
        // and 5678, then the whole number.
        v = (v * 2561) >> 8;
        v = ((v & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
        return ((v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
    }
    const char* p_;
    const char* end_;
};

std::optional<ParsedResponse> fast_message_list(std::string_view line) {
    FastCursor c(line);
    ParsedResponse pr;
    // An empty result from this function means "not this form", not an error; the caller starts
    // again from the beginning of the line.
    if (!c.lit("{\"id\":") || !c.uint(~0ULL, pr.id) || !c.lit(",\"status\":\"ok\",\"data\":[")) return std::nullopt;
    std::vector<CanMessage> msgs;
    if (c.lit("]}")) {
        if (!c.at_end()) return std::nullopt;
        pr.response = ResponseOk{data::DeviceList{}};  // [] reads as an empty DeviceList
        return pr;
    }
    msgs.reserve(line.size() / 112 + 1);  // no message is shorter
    for (;;) {
        CanMessage m;
        if (!c.lit("{\"timestampUs\":") || !c.uint(~0ULL, m.timestamp_us)) return std::nullopt;
        if (!c.lit(",\"arbId\":") || !c.u32(m.arb_id) || !c.lit(",\"extended\":")) return std::nullopt;
        if (c.lit("true"))
            m.extended = true;
        else if (c.lit("false"))
            m.extended = false;
        else
            return std::nullopt;
        // An empty list is matched as a literal, since byte_list insists on at least one number.
        if (!c.lit(",\"data\":[")) return std::nullopt;
        if (!c.lit("]") && !c.byte_list(m.data)) return std::nullopt;
        if (!c.lit(",\"rawArbId\":") || !c.u32(m.raw_arb_id)) return std::nullopt;
        if (!c.lit(",\"rxStatus\":") || !c.u32(m.rx_status)) return std::nullopt;
        if (!c.lit(",\"dataSize\":") || !c.u32(m.data_size)) return std::nullopt;
        if (!c.lit(",\"protocolId\":") || !c.u32(m.protocol_id) || !c.lit("}")) return std::nullopt;
        msgs.push_back(std::move(m));
        if (c.lit(",")) continue;
        // Bytes after the closing brace send the line to the general reader, which decides whether
        // they are an error.
        if (c.lit("]}") && c.at_end()) break;
        return std::nullopt;
    }
    pr.response = ResponseOk{data::MessageList{std::move(msgs)}};
    return pr;
}

}  // namespace

std::expected<ResponseData, std::string> read_response_data(const json::Value& v) {
    // Each attempt below assigns this as its last step, so a candidate that fails halfway leaves
    // nothing behind.
    ResponseData out;
    switch (v.kind) {
    case json::Kind::Null:
        // Null gives None in each case, so Connected never comes out of this function.
        return data::None{};
    case json::Kind::Bool:
        return data::Bool{v.boolean};
    case json::Kind::String:
        return data::Text{v.text};
    case json::Kind::UInt:
        // 4294967295 is the last Integer; 4294967296 becomes a Float, as negative integers do.
        if (v.uint <= 0xFFFFFFFFu) return data::Integer{static_cast<std::uint32_t>(v.uint)};
        return data::Float{v.real};
    case json::Kind::NegInt:
    case json::Kind::Float:
        return data::Float{v.real};
    case json::Kind::Array: {
        // Devices are tried before messages, so an empty array becomes an empty DeviceList. An
        // array mixing the two fails both attempts.
        if (attempt([&] {
                data::DeviceList l;
                l.devices.reserve(v.items.size());
                for (const auto& i : v.items) l.devices.push_back(get_device<DeviceInfo>(i, "struct DeviceInfo"));
                out = std::move(l);
            }))
            return out;
        if (attempt([&] { out = data::MessageList{get_messages(v)}; })) return out;
        break;
    }
    case json::Kind::Object: {
        // The order of these attempts matters because extra keys are ignored: an object that
        // satisfies two kinds becomes the earlier one. {"result":0,"numMsgs":2} fails on
        // native_devices, then on initMethod, and is taken as RawIo.
        if (attempt([&] {
                Obj o(v, "map");
                const auto& list = o.need("native_devices");
                if (list.kind != json::Kind::Array) bad_type(list, "a sequence");
                data::NativeDevices n;
                for (const auto& i : list.items)
                    n.devices.push_back(get_device<NativeCanDeviceInfo>(i, "struct NativeCanDeviceInfo"));
                out = std::move(n);
            }))
            return out;
        if (attempt([&] {
                Obj o(v, "map");
                KlineInitResult k;
                k.init_method = get_string(o.need("initMethod"));
                k.detected_protocol = get_string(o.need("detectedProtocol"));
                k.keyword_bytes = get_bytes(o.need("keywordBytes"));
                k.cc_received = get_bool(o.need("ccReceived"));
                k.init_response = get_messages(o.need("initResponse"));
                out = data::KlineResult{std::move(k)};
            }))
            return out;
        if (attempt([&] {
                Obj o(v, "map");
                RawIoResult r;
                r.result = get_i32(o.need("result"));
                r.num_msgs = static_cast<std::uint32_t>(get_uint(o.need("numMsgs"), 0xFFFFFFFFu, "u32"));
                out = data::RawIo{r};
            }))
            return out;
        if (attempt([&] {
                Obj o(v, "map");
                VersionInfo vi;
                vi.firmware_version = get_string(o.need("firmwareVersion"));
                vi.dll_version = get_string(o.need("dllVersion"));
                vi.api_version = get_string(o.need("apiVersion"));
                out = data::Version{std::move(vi)};
            }))
            return out;
        break;
    }
    }
    // The reasons the single candidates failed are dropped; the caller sees only this general
    // text.
    return std::unexpected(std::string("data did not match any variant of untagged enum ResponseData"));
}

std::expected<ParsedResponse, std::string> read_response(std::string_view line) {
    if (auto fast = fast_message_list(line)) return std::move(*fast);
    return read_response_general(line);
}

std::expected<ParsedResponse, std::string> read_response_general(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return std::unexpected(parsed.error().text());
    const json::Value& root = *parsed;
    // Reports a failure at the end of the root value, whichever field caused it. Syntax errors
    // from json::parse keep their own position.
    auto at_end = [&](std::string m) { return std::unexpected(json::error_at(line, root.end, std::move(m)).text()); };
    try {
        // Built inside the try block because a root that is not an object throws here.
        Obj o(root, "struct Message");
        ParsedResponse pr;
        pr.id = get_uint(o.need("id"), ~0ULL, "u64");
        std::string status = get_string(o.need("status"));
        if (status == "ok") {
            // Only the keys the status calls for are looked up, so an "ok" line may carry a stray
            // code or message. Payload errors come back as a value and are checked separately from
            // the catch below.
            auto d = read_response_data(o.need("data"));
            if (!d) return at_end(d.error());
            pr.response = ResponseOk{std::move(*d)};
        } else if (status == "error") {
            ResponseError e;
            e.code = get_i32(o.need("code"));
            e.message = get_string(o.need("message"));
            pr.response = std::move(e);
        } else {
            return at_end(fmt::format("unknown variant `{}`, expected `ok` or `error`", status));
        }
        return pr;
    } catch (const ReadError& e) {
        return at_end(e.message);
    }
}

}  // namespace passrelay
