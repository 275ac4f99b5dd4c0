// One open gs_usb adapter, owned by the worker thread for the life of the connection.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "gs_usb/usb_lib.hpp"

namespace passrelay::gs_usb {

inline constexpr std::size_t kTxSlots = 10;

struct GsUsbConnection {
    const UsbLib* usb = nullptr;
    libusb_device_handle* handle = nullptr;  // closed when the record goes
    std::uint8_t interface_number = 0;
    std::uint8_t ep_in = 0;
    std::uint8_t ep_out = 0;
    bool fd = false;
    bool listen_only = false;
    bool hw_timestamps = false;
    bool closed = false;
    bool claimed = false;  // the interface is still claimed
    std::array<bool, kTxSlots> tx_pending{};
    std::array<std::chrono::steady_clock::time_point, kTxSlots> tx_sent_at{};  // when each pending slot went out
    std::vector<std::uint8_t> rx_pending;  // bytes from rx_head on are not yet cut into frames
    std::size_t rx_head = 0;
    std::chrono::steady_clock::time_point epoch{};
    std::uint64_t ts_base = 0;
    std::uint32_t ts_last = 0;

    GsUsbConnection() = default;
    GsUsbConnection(const GsUsbConnection&) = delete;
    GsUsbConnection& operator=(const GsUsbConnection&) = delete;
    // Closes the channel when that has not happened ("gs_usb close failed: {}" on
    // standard error when it fails), releases a still-claimed interface, closes the
    // handle.
    ~GsUsbConnection();
};

// Mode reset, then the interface released, once; `closed` is set whatever happens.
// The result is the reset's failure, else the release's, else success.
std::expected<void, std::string> gs_usb_close(GsUsbConnection& c);

}  // namespace passrelay::gs_usb
