// The records a pass-thru or gs_usb connection is made of: the settings the
// interface passes to `j2534_connect`, the start-up progress report, the
// K-Line wake-up kind and the element of the outgoing-frame queue.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/events.hpp"
#include "core/records.hpp"

namespace qv::j2534 {

enum class J2534Protocol { can, kline };
enum class J2534AccessMode { normal, listen_only };

// Diagnostic names: "Can", "Kline", "Normal", "ListenOnly".
const char* debug_name(J2534Protocol p);
const char* debug_name(J2534AccessMode m);

// The connection settings, keys in this order: deviceName, baudRate, canMode,
// dataBaudRate, termination, channel, protocol, accessMode, klineKeepalive,
// dllPath, openName. Required: deviceName, baudRate, channel.
struct J2534Config {
    std::string device_name;
    std::uint32_t baud_rate = 0;
    core::CanBusMode can_mode = core::CanBusMode::classic;
    std::optional<std::uint32_t> data_baud_rate;
    std::optional<bool> termination;
    std::uint32_t channel = 0;  // accepted, never used
    J2534Protocol protocol = J2534Protocol::can;
    J2534AccessMode access_mode = J2534AccessMode::normal;
    bool kline_keepalive = false;
    std::optional<std::string> dll_path;
    std::optional<std::string> open_name;
};

// Reads the object form (unknown keys ignored) or the array of all eleven
// values. The error is the reader's detail ("missing field `channel`",
// "unknown variant `KLINE`, expected `can` or `kline`", "duplicate field
// `baudRate`", ...); the command wraps it in its invalid-args text.
// `repeated_keys` names the keys the object's text repeated (its parse kept
// the last value); one of the record's fields among them refuses it.
std::expected<J2534Config, std::string> decode_j2534_config(const nlohmann::json& v,
                                                            std::span<const std::string> repeated_keys = {});

// {"step":..,"status":..,"message":..|null}, keys in this order.
std::string j2534_progress_json(std::string_view step, std::string_view status,
                                const std::optional<std::string>& message);
// Emits `j2534-progress`; a failure to deliver is ignored.
void emit_j2534_progress(core::EventSink& events, std::string_view step, std::string_view status,
                         std::optional<std::string> message = std::nullopt);

// How the K-Line wake-up reached the bus.
enum class KlineSessionKind { Iso9141, KwpFast, KwpSlow };
const char* kind_name(KlineSessionKind k);  // "Iso9141", "KwpFast", "KwpSlow"

struct OutgoingCanFrame {
    std::vector<std::uint8_t> data;
    std::uint32_t id = 0;
    bool extended = false;
    bool is_fd = false;
    std::optional<bool> bitrate_switch;  // absent: decided from the bit rates
};

}  // namespace qv::j2534
