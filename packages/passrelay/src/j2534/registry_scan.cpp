// EnumerateDevices: one DeviceInfo per registered J2534 library.
#include <algorithm>
#include <array>
#include <cctype>

#include "j2534/api_version.hpp"
#include "j2534/j2534.hpp"
#include "j2534/registry.hpp"
#include "j2534/registry_scan.hpp"
#include "j2534/text.hpp"
#include "protocol/can_rules.hpp"

namespace passrelay::j2534 {

std::vector<DeviceInfo> scan_j2534_registry(const Registry& registry, const ApiVersionProbe& probe) {
    struct RegistryRoot {
        const char* key;
        RegistryView view;
    };
    static constexpr RegistryRoot kRoots[] = {
        {"SOFTWARE\\PassThruSupport.04.04", RegistryView::view64},
        {"SOFTWARE\\PassThruSupport.04.04", RegistryView::view32},
        {"SOFTWARE\\PassThruSupport.05.00", RegistryView::view64},
        {"SOFTWARE\\PassThruSupport.05.00", RegistryView::view32},
    };
    static constexpr std::pair<const char*, const char*> kProtocols[] = {
        {"CAN", "CAN"},
        {"ISO15765", "ISO-TP"},
        {"ISO9141", "ISO 9141"},
        {"ISO14230", "ISO 14230"},
        {"J1850PWM", "J1850 PWM"},
        {"J1850VPW", "J1850 VPW"},
        {"CAN_FD_PS", "CAN-FD (GMW)"},
        {"FD_CAN_PS", "CAN-FD"},
        {"ISO15765_FD_PS", "ISO-TP FD"},
        {"SW_CAN_PS", "SW-CAN"},
        {"TP2_0_PS", "TP 2.0"},
    };

    std::vector<DeviceInfo> list;
    for (const auto& root : kRoots) {
        bool v0500 = std::string_view(root.key).find("05.00") != std::string_view::npos;
        auto subkeys = registry.subkeys(root.key, root.view);
        if (!subkeys) continue;
        for (const auto& sub : *subkeys) {
            auto text = [&](const char* name) -> std::optional<std::string> {
                auto v = registry.value(root.key, root.view, sub, name);
                if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
                return std::nullopt;
            };
            auto dword = [&](const char* name) -> std::optional<std::uint32_t> {
                auto v = registry.value(root.key, root.view, sub, name);
                if (v && std::holds_alternative<std::uint32_t>(*v)) return std::get<std::uint32_t>(*v);
                return std::nullopt;
            };
            std::string dll_path = text("FunctionLibrary").value_or("");
            if (dll_path.empty()) continue;
            if (std::any_of(list.begin(), list.end(), [&](const DeviceInfo& d) { return d.dll_path == dll_path; }))
                continue;

            DeviceInfo d;
            d.dll_path = dll_path;
            d.vendor = text("Vendor").value_or("");
            auto flag = [&](const char* name) {
                auto v = dword(name);
                return v ? *v != 0 : v0500;
            };
            d.can_iso15765 = flag("ISO15765");
            d.can_iso11898 = flag("CAN");
            for (const auto& [value, label] : kProtocols) {
                auto v = dword(value);
                bool on = v ? *v != 0 : (v0500 && (std::string_view(value) == "CAN" || std::string_view(value) == "ISO15765"));
                if (on) d.supported_protocols.emplace_back(label);
            }

            auto bitness = library_file_bitness(dll_path);
            if (bitness) {
                d.available = true;
                d.bitness = *bitness;
                d.api_version = v0500 ? "05.00" : probe(dll_path);
            } else {
                d.available = false;
                d.unavailable_reason = "DLL not found";
                d.bitness = 32;
                d.api_version = v0500 ? "05.00" : "04.04";
            }

            std::string name = clean_device_name(text("Name").value_or(sub));
            if (v0500 && std::any_of(list.begin(), list.end(), [&](const DeviceInfo& e) { return e.name == name; }))
                name += " (v5.0)";
            d.name = std::move(name);

            auto has = [&](std::string_view label) {
                return std::find(d.supported_protocols.begin(), d.supported_protocols.end(), label) !=
                       d.supported_protocols.end();
            };
            d.supports_can = d.can_iso11898 || has("CAN");
            d.supports_kline = has("ISO 9141") || has("ISO 14230");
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
