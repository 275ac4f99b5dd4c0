// The registry of installed J2534 libraries, as a small file-backed key
// store that mirrors HKEY_LOCAL_MACHINE\SOFTWARE\PassThruSupport.04.04 and
// ...\PassThruSupport.05.00 in both registry views. Format and folders:
// packages/passrelay/README-registry.md. Part of passrelay_j2534_probe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace passrelay::j2534 {

enum class RegistryView { view64, view32 };

struct RegistryBinary {
    std::string raw;  // value of a type other than text and DWORD
    bool operator==(const RegistryBinary&) const = default;
};
using RegistryValue = std::variant<std::string, std::uint32_t, RegistryBinary>;

class Registry {
public:
    virtual ~Registry() = default;
    // The subkeys of `root` (e.g. "SOFTWARE\PassThruSupport.04.04") in one
    // view, in enumeration order; absent when the root key does not exist.
    virtual std::optional<std::vector<std::string>> subkeys(std::string_view root, RegistryView view) const = 0;
    // A value of root\subkey; absent when the key or the value is missing.
    virtual std::optional<RegistryValue> value(std::string_view root, RegistryView view, std::string_view subkey,
                                               std::string_view name) const = 0;
};

class FileRegistry final : public Registry {
public:
    // Reads every "*.ini" file of each folder (folders in order, files in
    // name order). A later definition of a value replaces an earlier one;
    // keys enumerate in order of first appearance.
    static FileRegistry load(const std::vector<std::filesystem::path>& folders);
    // System folder, then user folder (see registry_folders()).
    static FileRegistry load_default();
    // Adds the text of one file (exposed for tests).
    void add_text(std::string_view text);

    std::optional<std::vector<std::string>> subkeys(std::string_view root, RegistryView view) const override;
    std::optional<RegistryValue> value(std::string_view root, RegistryView view, std::string_view subkey,
                                       std::string_view name) const override;

private:
    struct Key {
        std::string name;  // as first written
        std::vector<std::pair<std::string, RegistryValue>> values;
    };
    struct Root {
        std::vector<Key> subkeys;
    };
    // Map key: view and lower-cased root path.
    std::map<std::pair<int, std::string>, Root> roots_;
};

// The roots that list installed libraries, in scan order: 04.04 before 05.00,
// each in the 64-bit view first. A library under a 05.00 root speaks API
// version 05.00, and its CAN and ISO 15765 flags default to on.
struct RegistryRoot {
    std::string_view key;
    RegistryView view;
    bool v0500;
};
inline constexpr std::array<RegistryRoot, 4> kRegistryRoots = {{
    {"SOFTWARE\\PassThruSupport.04.04", RegistryView::view64, false},
    {"SOFTWARE\\PassThruSupport.04.04", RegistryView::view32, false},
    {"SOFTWARE\\PassThruSupport.05.00", RegistryView::view64, true},
    {"SOFTWARE\\PassThruSupport.05.00", RegistryView::view32, true},
}};

// A library's text and DWORD values; absent when missing or of another type.
std::optional<std::string> registry_text(const Registry& registry, const RegistryRoot& root, std::string_view subkey,
                                         std::string_view name);
std::optional<std::uint32_t> registry_dword(const Registry& registry, const RegistryRoot& root, std::string_view subkey,
                                            std::string_view name);

// The labels of the protocols a library lists, in this order: CAN, ISO-TP,
// ISO 9141, ISO 14230, J1850 PWM, J1850 VPW, CAN-FD (GMW), CAN-FD, ISO-TP FD,
// SW-CAN, TP 2.0. A protocol is listed when its DWORD value (CAN, ISO15765,
// ISO9141, ISO14230, J1850PWM, J1850VPW, CAN_FD_PS, FD_CAN_PS, ISO15765_FD_PS,
// SW_CAN_PS, TP2_0_PS) is not 0; without the value only CAN and ISO 15765
// under a 05.00 root are.
std::vector<std::string> registry_protocol_labels(const Registry& registry, const RegistryRoot& root,
                                                  std::string_view subkey);

// $QUORVANE_PASSTHRU_SYSTEM_DIR (default /etc/quorvane/passthru), then
// $QUORVANE_PASSTHRU_USER_DIR (default $XDG_CONFIG_HOME/quorvane/passthru,
// XDG_CONFIG_HOME defaulting to ~/.config).
std::vector<std::filesystem::path> registry_folders();

// Bitness of a library file from its image header: a PE image (machine
// 0x8664/0xAA64 -> 64, 0x14C -> 32) or an ELF object (x86_64 62 and
// aarch64 183 with ELFCLASS64 -> 64, i386 3 with ELFCLASS32 -> 32).
// Absent when the file is missing, short, or anything else.
std::optional<std::uint8_t> library_file_bitness(const std::string& path);

// A registered name for display: the bitness/compatibility tags removed
// ("(64-bit)", "(32-bit)", "(64 bit)", "(32 bit)", "(incompatible)",
// "(compatible)", "(x64)", "(x86)", "(missing)"), then Unicode white space
// collapsed to single blanks and trimmed.
std::string clean_device_name(std::string name);

}  // namespace passrelay::j2534
