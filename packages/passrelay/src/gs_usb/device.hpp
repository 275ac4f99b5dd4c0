// Opening a gs_usb adapter: the selector, the vendor control requests and the open
// sequence up to a started CAN channel.
//
// Selector grammar (what the inventory produces):
//   gs_usb:VID:PID:SERIAL   exactly four ':'-separated fields, the first exactly "gs_usb";
//   VID, PID  optional '+', hexadecimal digits of either case, value <= 0xFFFF;
//   SERIAL    the adapter's serial string byte for byte, or "*" for any adapter.
// A serial containing ':' cannot be named; such an adapter is opened with "*".
//
// Control requests (vendor, recipient interface, 1000 ms each; 0x41 out, 0xC1 in):
//   0 host format (wValue 1, wIndex interface, EF BE 00 00)   2 mode (mode, flags)
//   4 BT_CONST (40 bytes in)   1 bit timing (5 words)
//   11 BT_CONST_EXT (72 bytes in)   10 data-phase bit timing (5 words)
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gs_usb/connection.hpp"
#include "protocol/request.hpp"

namespace passrelay::gs_usb {

inline constexpr unsigned kControlTimeoutMs = 1000;
inline constexpr std::uint8_t kRequestHostFormat = 0;
inline constexpr std::uint8_t kRequestMode = 2;
inline constexpr std::uint8_t kRequestBtConst = 4;
inline constexpr std::uint8_t kRequestBtConstExt = 11;
inline constexpr std::uint32_t kModeReset = 0;
inline constexpr std::uint32_t kModeStart = 1;
inline constexpr std::uint32_t kFeatureListenOnly = 0x1;
inline constexpr std::uint32_t kFeatureHwTimestamp = 0x10;
inline constexpr std::uint32_t kFeatureFd = 0x100;
inline constexpr std::uint32_t kFeatureBtConstExt = 0x400;

// Texts: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::expected<std::uint16_t, std::string> parse_hex_u16(std::string_view field);

// Whether a listed device is the adapter the ids and serial field name.
bool find_gs_usb_device(const UsbLib& usb, libusb_device* dev, std::uint16_t vid, std::uint16_t pid,
                        std::string_view serial);

std::expected<void, std::string> gs_usb_control_out(const UsbLib& usb, libusb_device_handle* h, std::uint8_t request,
                                                    std::uint16_t value, std::uint16_t index,
                                                    std::span<const std::uint8_t> payload);
std::expected<std::vector<std::uint8_t>, std::string> gs_usb_control_in(const UsbLib& usb, libusb_device_handle* h,
                                                                        std::uint8_t request, std::size_t length);

// Computes the timing, writes "gs_usb timing ..." to standard error and sends it.
std::expected<void, std::string> gs_usb_bit_timing(const UsbLib& usb, libusb_device_handle* h, std::uint8_t request,
                                                   std::uint32_t clock_hz, std::span<const std::uint8_t> limits,
                                                   std::uint32_t bitrate);

// The whole open sequence; on failure everything taken is given back.
std::expected<std::unique_ptr<GsUsbConnection>, std::string> gs_usb_open(std::string_view selector,
                                                                         const CanOpenOptions& options);

}  // namespace passrelay::gs_usb
