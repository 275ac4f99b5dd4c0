// Stand-in for the gs_usb driver in builds without one (the 32-bit bridge, and until
// the native driver lands): the option and selector checks of the open run as the
// driver's would, and with no USB access no adapter matches, so every open ends with
// "Expected exactly one gs_usb {:04x}:{:04x}; found 0". The inventory is empty.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/worker.hpp"

namespace passrelay {

// One selector field: optional '+', hexadecimal digits, value at most 0xFFFF.
std::expected<std::uint16_t, std::string> parse_hex_u16(std::string_view field);

void gs_usb_unavailable_worker(Receiver<WorkerCommand> requests, Sender<StartupResult> startup,
                               std::string selector, CanOpenOptions options);

std::expected<std::vector<NativeCanDeviceInfo>, std::string> enumerate_no_gs_usb_devices();

}  // namespace passrelay
