/*
 * Builds one device list from two sources. The registry scan goes root by root, drops entries that
 * cannot be used or are already listed, and fills a record from registry values and the library
 * file. USB adapters are then converted into the same record and added, and the whole list is
 * sorted by name. Registry, version probe and inventory are passed in, so the scan itself does not
 * depend on the machine; the overload without arguments supplies the real ones.
 */
#include "j2534/devices.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "gs_usb/inventory.hpp"
#include "j2534/api_version.hpp"
#include "j2534/registry_scan.hpp"
#include "protocol/can_rules.hpp"
#include "protocol/device_fields.hpp"

namespace qv::j2534 {

namespace pj = passrelay::j2534;

namespace {

template <class M>
nlohmann::ordered_json json_value(const M& member) {
    return member;
}
// Overload resolution prefers this to the template for an optional text. An empty one becomes JSON
// null, so its key stays in the object.
nlohmann::ordered_json json_value(const std::optional<std::string>& member) {
    return member ? nlohmann::ordered_json(*member) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json device_json(const J2534DeviceInfo& d) {
    nlohmann::ordered_json j;
    // The ordered object keeps insertion order, so the keys come out in the order in which
    // device_fields visits the members.
    passrelay::device_fields(d, [&](std::string_view key, const auto& member, auto) { j[key] = json_value(member); });
    return j;
}

J2534DeviceInfo native_device_to_j2534_device(const passrelay::NativeCanDeviceInfo& n) {
    J2534DeviceInfo d;
    // The serial tells equal adapters apart: name "A" with serial "7" becomes "A (7)", and without
    // a serial the name stays bare.
    d.name = n.serial.empty() ? n.name : n.name + " (" + n.serial + ")";
    d.vendor = "gs_usb";
    d.dll_path = n.selector;
    d.can_iso15765 = false;
    d.can_iso11898 = true;
    d.supports_can = true;
    d.supports_can_fd = n.supports_can_fd;
    d.supports_listen_only = n.supports_listen_only;
    d.bitness = 64;
    d.available = true;
    d.api_version = "native gs_usb";
    d.supported_protocols =
        n.supports_can_fd ? std::vector<std::string>{"CAN", "CAN-FD"} : std::vector<std::string>{"CAN"};
    d.bridge_bitness = 64;
    return d;
}

std::vector<J2534DeviceInfo> enumerate_j2534_devices(const pj::Registry& registry, const ApiVersionProbe& probe,
                                                     const NativeInventory& inventory) {
    std::vector<J2534DeviceInfo> list;
    for (const auto& root : pj::kRegistryRoots) {
        auto subkeys = registry.subkeys(root.key, root.view);
        // A root that cannot be read is skipped, and the scan goes on with the others.
        if (!subkeys) continue;
        for (const auto& sub : *subkeys) {
            auto text = [&](std::string_view name) { return pj::registry_text(registry, root, sub, name); };
            auto dword = [&](std::string_view name) { return pj::registry_dword(registry, root, sub, name); };
            auto path = text("FunctionLibrary");
            if (!path) continue;
            // A missing value counts as offered under a v0500 root and as not offered elsewhere.
            // An explicit 0 is kept in both cases.
            const std::uint32_t iso15765 = dword("ISO15765").value_or(root.v0500 ? 1 : 0);
            const std::uint32_t can = dword("CAN").value_or(root.v0500 ? 1 : 0);
            if (iso15765 == 0 && can == 0) continue;  // offers neither CAN nor ISO 15765
            // The same library can be registered under several roots; the first one found wins.
            // The comparison is exact, so paths differing only in letter case give two entries.
            if (std::any_of(list.begin(), list.end(), [&](const J2534DeviceInfo& d) { return d.dll_path == *path; }))
                continue;

            J2534DeviceInfo d;
            d.dll_path = *path;
            d.vendor = text("Vendor").value_or("");
            d.can_iso15765 = iso15765 != 0;
            d.can_iso11898 = can != 0;
            d.supported_protocols = pj::registry_protocol_labels(registry, root, sub);
            // No bitness means the file could not be used. The device is still listed, marked
            // unavailable with a reason and with default values.
            if (auto bits = pj::library_file_bitness(d.dll_path)) {
                d.available = true;
                d.bitness = *bits;
                // The probe runs only for a library that was found and is not under a v0500 root,
                // where the version is already known.
                d.api_version = root.v0500 ? "05.00" : probe(d.dll_path);
            } else {
                d.available = false;
                d.unavailable_reason = "DLL not found";
                d.api_version = "04.04";
                d.bitness = 64;
            }
            d.bridge_bitness = d.bitness;
            // Without a Name value, the subkey's own name is used.
            d.name = pj::clean_device_name(text("Name").value_or(sub));
            auto listed = [&](std::string_view label) {
                return std::find(d.supported_protocols.begin(), d.supported_protocols.end(), label) !=
                       d.supported_protocols.end();
            };
            d.supports_can = can != 0 || listed("CAN");
            d.supports_kline = listed("ISO 14230") || listed("ISO 9141");
            d.supports_can_fd = passrelay::is_can_fd_capable(d.vendor, d.supported_protocols, d.api_version);
            list.push_back(std::move(d));
        }
    }
    // An empty function tests false, which leaves out the USB part. If the inventory fails, the
    // registered devices are still returned.
    if (inventory) {
        auto usb = inventory();
        if (!usb)
            std::fprintf(stderr, "Native CAN inventory: %s\n", usb.error().c_str());
        else
            for (const auto& n : *usb) list.push_back(native_device_to_j2534_device(n));
    }
    // Stable, so devices with equal names keep their scan order, registered ones before USB
    // adapters. Names compare by byte value, which puts "Z" before "a".
    std::stable_sort(list.begin(), list.end(),
                     [](const J2534DeviceInfo& a, const J2534DeviceInfo& b) { return a.name < b.name; });
    return list;
}

std::vector<J2534DeviceInfo> enumerate_j2534_devices() {
    auto registry = pj::FileRegistry::load_default();
    return enumerate_j2534_devices(
        registry, [](const std::string& p) { return pj::detect_j2534_api_version(p); },
        [] { return passrelay::gs_usb::enumerate_gs_usb_devices(); });
}

bool check_bridge_installed(const BridgeFinder& find) {
    // Both results are stored first because || on the calls themselves would skip the second
    // search.
    bool found32 = find(32).has_value();
    bool found64 = find(64).has_value();
    return found32 || found64;
}

}  // namespace qv::j2534
