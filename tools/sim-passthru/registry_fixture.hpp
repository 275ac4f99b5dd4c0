// Test helper: writes a registry entry for a (simulated) PassThru library
// into a folder laid out as packages/passrelay/README-registry.md describes.
// Point QUORVANE_PASSTHRU_SYSTEM_DIR / QUORVANE_PASSTHRU_USER_DIR at the
// folder (the bridge inherits the environment).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace sim_passthru {

struct RegistryEntry {
    std::string subkey;         // e.g. "Sim 04"
    std::string api = "04.04";  // "04.04" or "05.00"
    bool view32 = false;        // WOW6432Node
    std::string name;           // empty: no Name value
    std::string vendor = "Quorvane Test";
    std::string function_library;  // the .so path
    std::vector<std::pair<std::string, std::uint32_t>> dwords{{"CAN", 1}, {"ISO15765", 1}};
};

inline void write_registry_entry(const std::filesystem::path& folder, const RegistryEntry& e) {
    std::filesystem::create_directories(folder);
    std::string file = e.subkey;
    for (auto& c : file)
        if (c == '/' || c == '\\') c = '_';
    std::ofstream out(folder / (file + ".ini"), std::ios::trunc);
    out << "[SOFTWARE\\" << (e.view32 ? "WOW6432Node\\" : "") << "PassThruSupport." << e.api << "\\" << e.subkey
        << "]\n";
    if (!e.name.empty()) out << "Name=\"" << e.name << "\"\n";
    out << "Vendor=\"" << e.vendor << "\"\n";
    out << "FunctionLibrary=\"" << e.function_library << "\"\n";
    for (auto& [k, v] : e.dwords) out << k << "=" << v << "\n";
}

}  // namespace sim_passthru
