// The gs_usb adapter inventory, shared by the bridge (EnumerateNativeCanDevices) and
// the desktop program: the attached adapters on the allow-list, each described by the
// selector that opens it.
//
// Allow-list (vendor:product): 1D50:606D 1D50:606F 1D50:6070 1CD2:606F 1209:0001
// 1209:2323 1209:CA01 16D0:10B8 16D0:0F30.
// An adapter that cannot be opened because it is in use (access denied or busy on the
// open, or busy on its BT_CONST request once opened) repeats the record of the previous
// inventory for the same bus number, device address, vendor and product id, so a
// connected adapter stays listed.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "protocol/response.hpp"

namespace passrelay::gs_usb {

bool gs_usb_allowed(std::uint16_t vid, std::uint16_t pid);

// Inventories in one process never overlap; one that ended by an exception leaves the
// lock unusable ("poisoned lock: another task failed inside").
std::expected<std::vector<NativeCanDeviceInfo>, std::string> enumerate_gs_usb_devices();

}  // namespace passrelay::gs_usb
