// Bridge responses: `Response`, the untagged `ResponseData` (12 kinds, in declaration
// order), the result records and the line-size rules both ends keep. The bridge writes
// them through response_writer.hpp; the desktop program reads them through
// response_reader.hpp.
//
// Wire form of one response line (compact JSON, keys in this order, then "\n"):
//   {"id":<u64>,"status":"ok","data":<payload>}
//   {"id":<u64>,"status":"error","code":<i32>,"message":"<text>"}
// The reader tries the payload kinds in declaration order: null -> None, [] -> DeviceList,
// 0..4294967295 -> Integer, any other number -> Float, objects by their required keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/message_bytes.hpp"
#include "protocol/request.hpp"

namespace passrelay {

// One received message; keys camelCase, in field order.
struct CanMessage {
    std::uint64_t timestamp_us = 0;  // "timestampUs"
    std::uint32_t arb_id = 0;        // "arbId"
    bool extended = false;           // "extended"
    MessageBytes data;               // "data"
    std::uint32_t raw_arb_id = 0;    // "rawArbId"
    std::uint32_t rx_status = 0;     // "rxStatus"
    std::uint32_t data_size = 0;     // "dataSize"
    std::uint32_t protocol_id = 5;   // "protocolId" (reader default 5)
    bool operator==(const CanMessage&) const = default;
};

// gs_usb adapter; the only snake_case result record.
struct NativeCanDeviceInfo {
    std::string selector;
    std::string name;
    std::string serial;
    std::string backend;
    bool supports_can_fd = false;
    bool supports_listen_only = false;
    bool supports_hardware_timestamps = false;
    bool operator==(const NativeCanDeviceInfo&) const = default;
};

struct DeviceInfo {
    std::string name;                               // "name"
    std::string vendor;                             // "vendor"
    std::string dll_path;                           // "dllPath"
    bool can_iso15765 = false;                      // "canIso15765"
    bool can_iso11898 = false;                      // "canIso11898"
    bool compatible = false;                        // "compatible"
    bool supports_can = false;                      // "supportsCan"
    bool supports_can_fd = false;                   // "supportsCanFd"
    bool supports_kline = false;                    // "supportsKline"
    std::uint8_t bitness = 64;                      // "bitness"
    bool available = false;                         // "available"
    std::optional<std::string> unavailable_reason;  // "unavailableReason"
    std::string api_version;                        // "apiVersion"
    std::vector<std::string> supported_protocols;   // "supportedProtocols"
    std::vector<std::uint32_t> baud_rates;          // "baudRates"
    std::vector<std::string> init_modes;            // "initModes"
    bool operator==(const DeviceInfo&) const = default;
};

struct KlineInitResult {
    std::string init_method;                // "initMethod"
    std::string detected_protocol;          // "detectedProtocol"
    Bytes keyword_bytes;                    // "keywordBytes"
    bool cc_received = false;               // "ccReceived"
    std::vector<CanMessage> init_response;  // "initResponse"
    bool operator==(const KlineInitResult&) const = default;
};

struct RawIoResult {
    std::int32_t result = 0;     // "result"
    std::uint32_t num_msgs = 0;  // "numMsgs"
    bool operator==(const RawIoResult&) const = default;
};

struct VersionInfo {
    std::string firmware_version;  // "firmwareVersion"
    std::string dll_version;       // "dllVersion"
    std::string api_version;       // "apiVersion"
    bool operator==(const VersionInfo&) const = default;
};

namespace data {
struct NativeDevices {
    std::vector<NativeCanDeviceInfo> devices;
    bool operator==(const NativeDevices&) const = default;
};
struct None {
    bool operator==(const None&) const = default;
};
struct DeviceList {
    std::vector<DeviceInfo> devices;
    bool operator==(const DeviceList&) const = default;
};
struct Connected {
    bool operator==(const Connected&) const = default;
};
struct MessageList {
    std::vector<CanMessage> messages;
    bool operator==(const MessageList&) const = default;
};
struct KlineResult {
    KlineInitResult result;
    bool operator==(const KlineResult&) const = default;
};
struct RawIo {
    RawIoResult result;
    bool operator==(const RawIo&) const = default;
};
struct Version {
    VersionInfo info;
    bool operator==(const Version&) const = default;
};
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
struct Integer {
    std::uint32_t value = 0;
    bool operator==(const Integer&) const = default;
};
struct Float {
    double value = 0;
    // NaN equals NaN here so that round-trip comparisons of records work.
    bool operator==(const Float& o) const { return value == o.value || (value != value && o.value != o.value); }
};
struct Bool {
    bool value = false;
    bool operator==(const Bool&) const = default;
};
}  // namespace data

using ResponseData =
    std::variant<data::NativeDevices, data::None, data::DeviceList, data::Connected, data::MessageList,
                 data::KlineResult, data::RawIo, data::Version, data::Text, data::Integer, data::Float, data::Bool>;

struct ResponseOk {
    ResponseData data;
    bool operator==(const ResponseOk&) const = default;
};
struct ResponseError {
    std::int32_t code = -1;
    std::string message;
    bool operator==(const ResponseError&) const = default;
};
using Response = std::variant<ResponseOk, ResponseError>;

inline Response ok_response(ResponseData d) { return ResponseOk{std::move(d)}; }
inline Response error_response(std::string message, std::int32_t code = -1) {
    return ResponseError{code, std::move(message)};
}

// The desktop program refuses response lines over this many bytes ("\n" included).
inline constexpr std::size_t kClientLineLimit = 1'048'576;
// A MessageList answer stops adding messages before its line would pass this many
// bytes, safely below the client's limit; the rest stays buffered for the next read.
inline constexpr std::size_t kMessageListLineBudget = 768 * 1024;
// Envelope bytes around a MessageList payload, "\n" included, for the largest id:
// {"id":18446744073709551615,"status":"ok","data":[ ... ]}\n
inline constexpr std::size_t kMessageListEnvelopeBytes = 52;

}  // namespace passrelay
