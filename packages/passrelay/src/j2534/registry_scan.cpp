// EnumerateDevices: one DeviceInfo per registered J2534 library.
#include <algorithm>
#include <cctype>

#include "j2534/api_version.hpp"
#include "j2534/j2534.hpp"
#include "j2534/registry.hpp"
#include "j2534/registry_scan.hpp"
#include "j2534/text.hpp"
#include "protocol/can_rules.hpp"

namespace passrelay::j2534 {

// Walks the registry roots in order and turns each subkey that names a function library into one
// DeviceInfo. The root's v0500 flag steers the version text, the default of the protocol flags and
// the name suffix, while the injected probe is asked only for libraries of the other roots whose
// file was found. The overload without parameters runs the same scan on the default file registry
// with the real version detection.
std::vector<DeviceInfo> scan_j2534_registry(const Registry& registry, const ApiVersionProbe& probe) {
    std::vector<DeviceInfo> list;
    for (const auto& root : kRegistryRoots) {
        auto subkeys = registry.subkeys(root.key, root.view);
        if (!subkeys) continue;
        for (const auto& sub : *subkeys) {
            auto text = [&](std::string_view name) { return registry_text(registry, root, sub, name); };
            std::string dll_path = text("FunctionLibrary").value_or("");
            if (dll_path.empty()) continue;
            // Paths are compared as exact text, and the first entry found keeps its place. A
            // library listed under two roots is described by the earlier root alone.
            if (std::any_of(list.begin(), list.end(), [&](const DeviceInfo& d) { return d.dll_path == dll_path; }))
                continue;

            DeviceInfo d;
            d.dll_path = dll_path;
            d.vendor = text("Vendor").value_or("");
            // A stored value counts as true when it is not 0. A missing value falls back to the
            // root: true under a 05.00 root, false elsewhere.
            auto flag = [&](std::string_view name) {
                auto v = registry_dword(registry, root, sub, name);
                return v ? *v != 0 : root.v0500;
            };
            d.can_iso15765 = flag("ISO15765");
            d.can_iso11898 = flag("CAN");
            d.supported_protocols = registry_protocol_labels(registry, root, sub);

            auto bitness = library_file_bitness(dll_path);
            if (bitness) {
                d.available = true;
                d.bitness = *bitness;
                d.api_version = root.v0500 ? "05.00" : probe(dll_path);
            } else {
                // The entry stays in the list with a reason, and the file is not probed.
                d.available = false;
                d.unavailable_reason = "DLL not found";
                d.bitness = 32;
                d.api_version = root.v0500 ? "05.00" : "04.04";
            }

            std::string name = clean_device_name(text("Name").value_or(sub));
            if (root.v0500 &&
                std::any_of(list.begin(), list.end(), [&](const DeviceInfo& e) { return e.name == name; }))
                name += " (v5.0)";
            d.name = std::move(name);

            auto has = [&](std::string_view label) {
                return std::find(d.supported_protocols.begin(), d.supported_protocols.end(), label) !=
                       d.supported_protocols.end();
            };
            d.supports_can = d.can_iso11898 || has("CAN");
            d.supports_kline = has("ISO 9141") || has("ISO 14230");
            // Reads the name, protocols and version, so it has to follow their assignment.
            d.supports_can_fd = is_can_fd_capable(d.name, d.supported_protocols, d.api_version);
            d.compatible = true;
            list.push_back(std::move(d));
        }
    }
    return list;
}

std::vector<DeviceInfo> scan_j2534_registry() {
    auto registry = FileRegistry::load_default();
    return scan_j2534_registry(registry, [](const std::string& path) { return detect_j2534_api_version(path); });
}

}  // namespace passrelay::j2534
