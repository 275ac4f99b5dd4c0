// The device list: every J2534 library registered in the file-backed registry
// (both versions, both views), then the gs_usb adapters the inventory finds,
// as one list sorted by name; and whether a bridge executable is installed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "j2534/registry.hpp"
#include "protocol/response.hpp"

namespace qv::j2534 {

struct J2534DeviceInfo {
    std::string name;
    std::string vendor;
    std::string dll_path;  // library path as registered, or a gs_usb selector
    bool can_iso15765 = false;
    bool can_iso11898 = false;
    bool compatible = true;
    bool supports_can = false;
    bool supports_can_fd = false;
    bool supports_listen_only = false;
    bool supports_kline = false;
    bool supports_termination = false;
    std::uint8_t bitness = 64;
    bool available = false;
    std::optional<std::string> unavailable_reason;
    std::string api_version;
    std::vector<std::string> supported_protocols;
    std::vector<std::uint32_t> baud_rates;
    std::vector<std::string> init_modes;
    std::uint8_t bridge_bitness = 64;  // not serialised: which bridge hosts it
};

// The 18 keys in order, without bridge_bitness.
nlohmann::ordered_json device_json(const J2534DeviceInfo& d);

using ApiVersionProbe = std::function<std::string(const std::string& library_path)>;
using NativeInventory = std::function<std::expected<std::vector<passrelay::NativeCanDeviceInfo>, std::string>()>;

// The record of one gs_usb adapter.
J2534DeviceInfo native_device_to_j2534_device(const passrelay::NativeCanDeviceInfo& n);

// The scan over `registry`; `inventory` may be empty (no USB part). A failing
// inventory writes "Native CAN inventory: <text>" to standard error.
std::vector<J2534DeviceInfo> enumerate_j2534_devices(const passrelay::j2534::Registry& registry,
                                                     const ApiVersionProbe& probe, const NativeInventory& inventory);
// The scan of this machine: the registry folders, the API-version cache and
// the gs_usb inventory.
std::vector<J2534DeviceInfo> enumerate_j2534_devices();

// Whether a bridge of either bitness is found (32, then 64; both searches run).
using BridgeFinder = std::function<std::expected<std::string, std::string>(std::uint8_t bitness)>;
bool check_bridge_installed(const BridgeFinder& find);

}  // namespace qv::j2534
