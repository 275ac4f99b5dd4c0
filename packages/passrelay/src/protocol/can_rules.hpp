// CAN open-option and frame rules shared by the bridge and the desktop program, so a
// bad input fails with the same text wherever it is caught.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/request.hpp"

namespace passrelay {

inline constexpr std::string_view kErrBitrate =
    "ERR_J2534_BITRATE: nominal bitrate must be positive and data bitrate must be at least nominal bitrate";
inline constexpr std::string_view kErrDeviceName = "ERR_J2534_DEVICE_NAME: embedded NUL";
inline constexpr std::string_view kErrListenOnly =
    "ERR_J2534_LISTEN_ONLY_UNSUPPORTED: loopback control does not silence the CAN controller";
inline constexpr std::string_view kErrCanId = "ERR_J2534_CAN_ID: arbitration ID exceeds selected width";
inline constexpr std::string_view kErrCanFlags =
    "ERR_J2534_CAN_FLAGS: FD requires an FD channel; BRS requires an FD frame";
inline constexpr std::string_view kErrCanLength =
    "ERR_J2534_CAN_LENGTH: use an exact CAN wire length (Classic 0..8; FD also 12,16,20,24,32,48,64)";

// J2534 transmit message a frame becomes: TxFlags and DataSize bytes (4-byte big-endian
// identifier followed by the payload).
struct CanTxMessage {
    std::uint32_t tx_flags = 0;
    Bytes data;
    bool operator==(const CanTxMessage&) const = default;
};

inline constexpr std::uint32_t kTxFlagCan29BitId = 0x100;
inline constexpr std::uint32_t kTxFlagBitrateSwitch = 0x80000;
inline constexpr std::uint32_t kTxFlagCanFd = 0x100000;

// gs_usb path: listen-only allowed.
std::expected<void, std::string> validate_can_options(const CanOpenOptions& o);
// J2534 path: listen-only refused before anything else.
std::expected<void, std::string> validate_j2534_can_options(const CanOpenOptions& o);
// The tests of build_can_tx_message alone, without building the message:
// identifier width, then kind (FD/BRS), then exact wire length.
std::expected<void, std::string> check_can_frame(std::uint32_t arb_id, bool extended, bool is_fd, bool bitrate_switch,
                                                 std::size_t length, bool fd_channel);
// Identifier width, then kind (FD/BRS), then exact wire length.
std::expected<CanTxMessage, std::string> build_can_tx_message(const CanTxFrame& f, bool fd_channel);
// "CAN-FD" label, or "peak" in the name with API "05.00" or the "CAN-FD (GMW)" label.
bool is_can_fd_capable(std::string_view name, const std::vector<std::string>& protocols, std::string_view api_version);

}  // namespace passrelay
