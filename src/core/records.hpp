// Records shared by every capture source and the interface, with their exact
// JSON form (key names and order fixed; the native side writes status, frames
// only as packed columns, and reads only the two CAN enums).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::core {

struct CanFrame {
    std::uint64_t timestamp_us = 0;
    std::uint32_t id = 0;
    bool extended = false;
    bool is_fd = false;
    bool is_kline = false;
    bool bitrate_switch = false;
    bool error_state_indicator = false;
    std::vector<std::uint8_t> data;  // `dlc` is written as data.size()
};

enum class ConnectionType { tcp, socketcan, j2534 };
enum class CanBusMode { classic, fd };
enum class CanAccessMode { normal, listen_only };

struct ConnectionStatus {
    bool active = false;
    bool connected = false;
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t frames_received = 0;
    std::uint64_t bytes_received = 0;
    ConnectionType connection_type = ConnectionType::tcp;
};

struct PlatformInfo {
    std::string platform;
    std::string arch;
};

const char* to_string(ConnectionType t);
const char* to_string(CanBusMode m);
const char* to_string(CanAccessMode m);

// Appends `data` as a JSON array of integers 0-255 ("[]" when empty).
void append_byte_array_json(std::string& out, std::span<const std::uint8_t> data);

// A "can-frame-batch" from a live source: the frames as columns, for pages
// that read them into typed arrays without an object per frame. (The page
// also takes the record form, a JSON array of frame objects, from plug-ins;
// the native side never writes it.)
//
// The columns are one little-endian buffer of the N frames in order:
//   [0, 8N)     timestamp_us as IEEE-754 float64 (exact up to 2^53 us)
//   [8N, 12N)   id as u32
//   [12N, 13N)  flags as u8: 1 extended, 2 is_fd, 4 bitrate_switch,
//               8 error_state_indicator, 16 is_kline (4 and 8 only on FD
//               frames)
//   [13N, 14N)  data length as u8 (= dlc, the byte count)
//   [14N, ...)  every frame's data bytes, concatenated in frame order
// Precondition: data.size() <= 255 (producers refuse more).
//
// Channels that carry bytes take the columns as they are; as text they are
//   {"packed":"columns-v1","count":N,"data":"<base64>"}
// with `data` standard base64 (with padding) of the buffer.

// The columns into a caller's buffer (cleared first, grown at most once).
void write_can_frame_columns(std::string& out, std::span<const CanFrame> frames);
std::size_t can_frame_columns_size(std::span<const CanFrame> frames);
// Appends the packed JSON text of columns written for `count` frames.
void write_packed_columns_json(std::string& out, std::size_t count, std::string_view columns);
// The packed JSON text of the frames.
std::string can_frame_batch_packed(std::span<const CanFrame> frames);

std::string connection_status_json(const ConnectionStatus& s);
std::string platform_info_json(const PlatformInfo& p);
// The build's own platform: {"platform":"linux","arch":"x86_64"} here.
PlatformInfo build_platform_info();

// Readers with the exact refusal texts. A string names the variant exactly
// (case-sensitive); a one-key object {"fd": null} names it too. Refusals:
//   "unknown variant `FD`, expected `classic` or `fd`"
//   "unknown variant `silent`, expected `normal` or `listen_only`"
//   "invalid value: map, expected map with a single key"   ({} or two keys)
//   "invalid type: integer `5`, expected unit"              ({"fd": 5})
//   "invalid type: integer `5`, expected enum CanBusMode"   (any other type;
//   "invalid type: null, expected enum CanAccessMode" etc.)
// Where the argument is optional, the caller maps absent/null to none before
// calling (Args::optional does).
std::expected<CanBusMode, std::string> read_can_bus_mode(const nlohmann::json& v);
std::expected<CanAccessMode, std::string> read_can_access_mode(const nlohmann::json& v);

}  // namespace qv::core
