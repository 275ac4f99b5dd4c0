/*
 * Turns parsed JSON connection settings into a J2534Config and builds the progress reports sent
 * while a connection starts. The decoder walks one key table by index for both input forms and
 * hands each value to read_field, whose switch uses the same index. The first value that fails
 * ends the decode with its error text, so a caller gets either a complete record or none.
 */
#include "j2534/records.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/command_table.hpp"
#include "core/json_text.hpp"

namespace qv::j2534 {
namespace {

constexpr std::array<std::pair<std::string_view, J2534Protocol>, 2> kProtocols{
    {{"can", J2534Protocol::can}, {"kline", J2534Protocol::kline}}};
constexpr std::array<std::pair<std::string_view, J2534AccessMode>, 2> kAccessModes{
    {{"normal", J2534AccessMode::normal}, {"listen_only", J2534AccessMode::listen_only}}};

// A key's position is its index in read_field, in required() and in the array form, so moving an
// entry means changing all three. A new key also changes the element count written in the length
// error.
constexpr std::array<std::string_view, 11> kKeys = {"deviceName",     "baudRate", "canMode",  "dataBaudRate",
                                                    "termination",    "channel",  "protocol", "accessMode",
                                                    "klineKeepalive", "dllPath",  "openName"};

// Field readers by index; each reads one value. Only the optional fields
// (dataBaudRate, termination, dllPath, openName) take null; the defaulted ones
// (canMode, protocol, accessMode, klineKeepalive) refuse it like any value of
// the wrong type.
std::expected<void, std::string> read_field(J2534Config& c, std::size_t i, const nlohmann::json& v) {
    // On an error the target keeps its old value. Assigning to an optional field also marks it as
    // present.
    auto set = [](auto& dst, auto r) -> std::expected<void, std::string> {
        if (!r) return std::unexpected(r.error());
        dst = std::move(*r);
        return {};
    };
    switch (i) {
    case 0:
        return set(c.device_name, core::decode_value<std::string>(v));
    case 1:
        return set(c.baud_rate, core::decode_value<std::uint32_t>(v));
    case 2:
        return set(c.can_mode, core::read_can_bus_mode(v));
    case 3:
        // Null leaves the optional empty, the same result as leaving the key out of an object.
        if (v.is_null()) return {};
        return set(c.data_baud_rate, core::decode_value<std::uint32_t>(v));
    case 4:
        if (v.is_null()) return {};
        return set(c.termination, core::decode_value<bool>(v));
    case 5:
        return set(c.channel, core::decode_value<std::uint32_t>(v));
    case 6:
        return set(c.protocol, core::read_unit_enum(v, "J2534Protocol", kProtocols));
    case 7:
        return set(c.access_mode, core::read_unit_enum(v, "J2534AccessMode", kAccessModes));
    case 8:
        return set(c.kline_keepalive, core::decode_value<bool>(v));
    case 9:
        if (v.is_null()) return {};
        return set(c.dll_path, core::decode_value<std::string>(v));
    case 10:
        if (v.is_null()) return {};
        return set(c.open_name, core::decode_value<std::string>(v));
    }
    // An index without a case counts as success and stores nothing, so a key added to the table
    // alone would be silently ignored.
    return {};
}

// Indexes of deviceName, baudRate and channel. Only the object form asks this; the array form must
// carry every position.
constexpr bool required(std::size_t i) { return i == 0 || i == 1 || i == 5; }

}  // namespace

const char* debug_name(J2534Protocol p) { return p == J2534Protocol::can ? "Can" : "Kline"; }
const char* debug_name(J2534AccessMode m) { return m == J2534AccessMode::normal ? "Normal" : "ListenOnly"; }

const char* kind_name(KlineSessionKind k) {
    switch (k) {
    case KlineSessionKind::Iso9141:
        return "Iso9141";
    case KlineSessionKind::KwpFast:
        return "KwpFast";
    case KlineSessionKind::KwpSlow:
        return "KwpSlow";
    }
    return "Iso9141";
}

std::expected<J2534Config, std::string> decode_j2534_config(const nlohmann::json& v,
                                                            std::span<const std::string> repeated_keys) {
    // Starts from the member defaults, which stay in place for optional keys that are left out.
    J2534Config c;
    // A field given twice refuses the record; other keys may repeat.
    for (const auto& k : repeated_keys)
        if (std::find(kKeys.begin(), kKeys.end(), k) != kKeys.end())
            return std::unexpected("duplicate field `" + k + "`");
    if (v.is_array()) {
        // The exact length keeps v[i] in range below. Ten values are refused even if the missing
        // one is optional; it has to be given as null.
        if (v.size() != kKeys.size())
            return std::unexpected(core::invalid_length_text(v.size(), "struct J2534Config with 11 elements"));
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            if (auto r = read_field(c, i, v[i]); !r) return std::unexpected(r.error());
        }
        return c;
    }
    if (!v.is_object()) return std::unexpected(core::invalid_type_text(v, "struct J2534Config"));
    // Goes in table order, not input order: with baudRate and channel both missing, the error
    // names baudRate.
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        auto it = v.find(std::string(kKeys[i]));
        if (it == v.end()) {
            if (required(i)) return std::unexpected(core::missing_field_text(kKeys[i]));
            continue;
        }
        if (auto r = read_field(c, i, *it); !r) return std::unexpected(r.error());
    }
    return c;
}

std::string j2534_progress_json(std::string_view step, std::string_view status,
                                const std::optional<std::string>& message) {
    // Written by hand to keep the key order; a default nlohmann::json object would sort the keys
    // to message, status, step.
    std::string out = "{\"step\":";
    core::append_json_string(out, step);
    out += ",\"status\":";
    core::append_json_string(out, status);
    out += ",\"message\":";
    if (message)
        core::append_json_string(out, *message);
    else
        out += "null";
    out += '}';
    return out;
}

// Called from the connecting thread as well as the receiver thread. The first load_dll report goes
// out before the receiver thread starts, so it precedes that thread's reports.
void emit_j2534_progress(core::EventSink& events, std::string_view step, std::string_view status,
                         std::optional<std::string> message) {
    events.emit("j2534-progress", j2534_progress_json(step, status, message));
}

}  // namespace qv::j2534
