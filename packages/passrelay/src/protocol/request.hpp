// Bridge requests: the envelope `Message`, the 34 methods of `Request` in wire order,
// their parameter records and their debug text. The bridge reads request lines through
// request_reader.hpp; the desktop program writes them through request_writer.hpp.
//
// Wire form of one request line (compact JSON, keys in this order, then "\n"):
//   {"id":<u64>,"method":"<Name>","params":{...}}
// "params" is written for methods with parameters and left out otherwise.
// The reader (`parse_message`) accepts keys in any order, ignores unknown keys,
// refuses duplicates, accepts "method" also as {"<Name>":null} or {"<Name>":{}}, and
// accepts the records CanOpenOptions / CanTxFrame / BatchMessage also as arrays of
// their values in field order (only trailing defaulted fields may be left out).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace passrelay {

using Bytes = std::vector<std::uint8_t>;

struct CanOpenOptions {
    std::uint32_t nominal_bitrate = 0;
    std::optional<std::uint32_t> data_bitrate;
    std::optional<std::string> device_name;
    bool listen_only = false;
    bool operator==(const CanOpenOptions&) const = default;
};

struct CanTxFrame {
    std::uint32_t arb_id = 0;
    Bytes data;
    bool extended = false;
    bool is_fd = false;
    bool bitrate_switch = false;
    bool operator==(const CanTxFrame&) const = default;
};

// On the wire the identifier key is "arbId" (the only camelCase request key).
struct BatchMessage {
    std::uint32_t arb_id = 0;
    Bytes data;
    bool extended = false;
    bool operator==(const BatchMessage&) const = default;
};

enum class KlineInitMode : std::uint8_t { Fast, Slow, Auto };
std::string_view kline_init_mode_name(KlineInitMode m);  // "fast" / "slow" / "auto"

// One struct per method, fields in wire order.
namespace req {
struct EnumerateNativeCanDevices {
    bool operator==(const EnumerateNativeCanDevices&) const = default;
};
struct OpenNativeCan {
    std::string selector;
    CanOpenOptions options;
    bool operator==(const OpenNativeCan&) const = default;
};
struct OpenCan {
    std::string dll_path;
    CanOpenOptions options;
    bool operator==(const OpenCan&) const = default;
};
struct SendCanFrames {
    std::vector<CanTxFrame> frames;
    std::uint32_t timeout_ms = 0;
    bool operator==(const SendCanFrames&) const = default;
};
struct EnumerateDevices {
    bool operator==(const EnumerateDevices&) const = default;
};
struct Open {
    std::string dll_path;
    std::uint32_t protocol_id = 0;
    std::uint32_t baud_rate = 0;
    std::uint32_t connect_flags = 0;
    bool operator==(const Open&) const = default;
};
struct Close {
    bool operator==(const Close&) const = default;
};
struct SendMessage {
    std::uint32_t arb_id = 0;
    Bytes data;
    bool extended = false;
    bool operator==(const SendMessage&) const = default;
};
struct SendMessagesBatch {
    std::vector<BatchMessage> messages;
    bool operator==(const SendMessagesBatch&) const = default;
};
struct WriteMessagesRaw {
    std::vector<BatchMessage> messages;
    std::uint32_t timeout_ms = 0;
    bool operator==(const WriteMessagesRaw&) const = default;
};
struct ReadMessages {
    std::uint32_t timeout_ms = 0;
    std::uint32_t batch_size = 256;
    std::uint32_t max_drain_reads = 64;
    bool operator==(const ReadMessages&) const = default;
};
struct ReadMessagesWithLoopback {
    std::uint32_t timeout_ms = 0;
    bool operator==(const ReadMessagesWithLoopback&) const = default;
};
struct ReadMessagesRaw {
    std::uint32_t timeout_ms = 0;
    std::uint32_t max_msgs = 0;
    bool operator==(const ReadMessagesRaw&) const = default;
};
struct ClearBuffers {
    bool operator==(const ClearBuffers&) const = default;
};
struct ReadVersion {
    bool operator==(const ReadVersion&) const = default;
};
struct GetLastError {
    bool operator==(const GetLastError&) const = default;
};
struct ReadBatteryVoltage {
    bool operator==(const ReadBatteryVoltage&) const = default;
};
struct ReadProgrammingVoltage {
    bool operator==(const ReadProgrammingVoltage&) const = default;
};
struct FastInit {
    Bytes data;
    bool operator==(const FastInit&) const = default;
};
struct FiveBaudInit {
    Bytes data;
    bool operator==(const FiveBaudInit&) const = default;
};
struct KlineInit {
    KlineInitMode init_mode = KlineInitMode::Fast;
    std::optional<Bytes> fast_init_data;
    std::optional<Bytes> five_baud_address;
    std::optional<std::uint32_t> cc_timeout_ms;
    bool operator==(const KlineInit&) const = default;
};
struct StartPeriodicMessage {
    std::uint32_t arb_id = 0;
    Bytes data;
    std::uint32_t interval_ms = 0;
    bool extended = false;
    bool operator==(const StartPeriodicMessage&) const = default;
};
struct StopPeriodicMessage {
    std::uint32_t msg_id = 0;
    bool operator==(const StopPeriodicMessage&) const = default;
};
struct ClearPeriodicMessages {
    bool operator==(const ClearPeriodicMessages&) const = default;
};
struct AddFilter {
    std::string filter_type;
    Bytes mask;
    Bytes pattern;
    bool extended = false;
    bool operator==(const AddFilter&) const = default;
};
struct AddFilterRaw {
    std::string filter_type;
    Bytes mask;
    Bytes pattern;
    bool extended = false;
    bool operator==(const AddFilterRaw&) const = default;
};
struct RemoveFilter {
    std::uint32_t filter_id = 0;
    bool operator==(const RemoveFilter&) const = default;
};
struct ClearFilters {
    bool operator==(const ClearFilters&) const = default;
};
struct GetConfig {
    std::uint32_t parameter = 0;
    bool operator==(const GetConfig&) const = default;
};
struct SetConfig {
    std::uint32_t parameter = 0;
    std::uint32_t value = 0;
    bool operator==(const SetConfig&) const = default;
};
struct GetLoopback {
    bool operator==(const GetLoopback&) const = default;
};
struct SetLoopback {
    bool enabled = false;
    bool operator==(const SetLoopback&) const = default;
};
struct GetDataRate {
    bool operator==(const GetDataRate&) const = default;
};
struct Shutdown {
    bool operator==(const Shutdown&) const = default;
};
}  // namespace req

// The variant index is the method's wire index (0..33).
using Request =
    std::variant<req::EnumerateNativeCanDevices, req::OpenNativeCan, req::OpenCan, req::SendCanFrames,
                 req::EnumerateDevices, req::Open, req::Close, req::SendMessage, req::SendMessagesBatch,
                 req::WriteMessagesRaw, req::ReadMessages, req::ReadMessagesWithLoopback, req::ReadMessagesRaw,
                 req::ClearBuffers, req::ReadVersion, req::GetLastError, req::ReadBatteryVoltage,
                 req::ReadProgrammingVoltage, req::FastInit, req::FiveBaudInit, req::KlineInit,
                 req::StartPeriodicMessage, req::StopPeriodicMessage, req::ClearPeriodicMessages, req::AddFilter,
                 req::AddFilterRaw, req::RemoveFilter, req::ClearFilters, req::GetConfig, req::SetConfig,
                 req::GetLoopback, req::SetLoopback, req::GetDataRate, req::Shutdown>;

inline constexpr std::size_t kMethodCount = 34;
static_assert(std::variant_size_v<Request> == kMethodCount);

// Method names in wire order.
extern const std::array<std::string_view, kMethodCount> kMethodNames;
std::string_view method_name(const Request& r);

struct Message {
    std::uint64_t id = 0;
    Request request;
    bool operator==(const Message&) const = default;
};

// Diagnostics: "Open { dll_path: \"/x.so\", protocol_id: 5, ... }" style text.
std::string request_debug_text(const Request& r);

}  // namespace passrelay
