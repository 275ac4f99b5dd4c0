/*
 * Turns registry-style text into an in-memory key store and answers questions about the libraries
 * it lists. load_default picks the folders, load feeds the sorted files to add_text, and add_text
 * uses split_key for section headers and parse_value for values before storing both in roots_.
 * Later text overrides earlier text, so the order of folders and files decides which value wins.
 * Names are compared without regard to case, while the spelling first seen is kept for
 * enumeration. The registry_* helpers read through the Registry interface and treat a value of the
 * wrong type as absent. The last two functions stand apart from the store: one inspects a
 * library's image header, the other tidies a name for display.
 */
#include "j2534/registry.hpp"

#include <array>

#include "j2534/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace passrelay::j2534 {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes above 0x7F.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Returns a view into the argument, so the underlying text must outlive the result. Carriage
// return counts as blank because files are read in binary mode and may have CRLF line ends.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// "[HKEY_LOCAL_MACHINE\]SOFTWARE\[WOW6432Node\]PassThruSupport.xx.xx\Sub[\...]"
// -> view, root ("SOFTWARE\PassThruSupport.xx.xx"), subkey. Deeper keys
// still make their first level a subkey.
struct KeyPath {
    RegistryView view;
    std::string root;
    std::string subkey;
};

// Empty parts are dropped, so doubled, leading or trailing separators do no harm. For example
// HKLM\SOFTWARE\WOW6432Node\PassThruSupport.04.04\Foo\Bar gives view32, root
// SOFTWARE\PassThruSupport.04.04 and subkey Foo.
std::optional<KeyPath> split_key(std::string_view path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    std::size_t i = 0;
    if (i < parts.size() && (iequals(parts[i], "HKEY_LOCAL_MACHINE") || iequals(parts[i], "HKLM"))) ++i;
    if (i >= parts.size() || !iequals(parts[i], "SOFTWARE")) return std::nullopt;
    ++i;
    RegistryView view = RegistryView::view64;
    if (i < parts.size() && iequals(parts[i], "WOW6432Node")) {
        view = RegistryView::view32;
        ++i;
    }
    // Both a root and a subkey must remain; a header naming only the root yields nothing and so
    // creates no root entry.
    if (i + 1 >= parts.size()) return std::nullopt;
    // The WOW6432Node part is left out of the root because the view already carries it, which lets
    // both views share the key spelling used in kRegistryRoots.
    return KeyPath{view, "SOFTWARE\\" + parts[i], parts[i + 1]};
}

// The tests run from most to least specific, and the quoted form comes first so that "123" in
// quotes stays text while a bare 123 becomes a DWORD. Backslashes inside quotes are kept as
// written, with no escape handling.
RegistryValue parse_value(std::string_view v) {
    v = trim(v);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return std::string(v.substr(1, v.size() - 2));
    if (v.size() > 6 && lower(v.substr(0, 6)) == "dword:") {
        std::string hex(v.substr(6));
        char* end = nullptr;
        unsigned long long n = std::strtoull(hex.c_str(), &end, 16);
        // The whole remainder must parse as hex and fit 32 bits: dword:0000000a gives 10, while
        // dword:zz or dword:100000000 is kept as RegistryBinary.
        if (end && *end == '\0' && n <= 0xFFFFFFFFull && !hex.empty()) return static_cast<std::uint32_t>(n);
        return RegistryBinary{std::string(v)};
    }
    if (!v.empty() &&
        std::all_of(v.begin(), v.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        // Ten digits are enough for 4294967295, and the length limit keeps std::stoull from
        // throwing on long input. A number that is too large, such as 4294967296, becomes
        // RegistryBinary. Leading zeros do not mean octal: 010 is 10.
        if (v.size() <= 10) {
            unsigned long long n = std::stoull(std::string(v));
            if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
        }
        return RegistryBinary{std::string(v)};
    }
    // At most eight hex digits follow the prefix, so the result always fits 32 bits. A longer run
    // such as 0x123456789 falls through and ends up as text.
    if (v.size() > 2 && (v.substr(0, 2) == "0x" || v.substr(0, 2) == "0X") && v.size() <= 10 &&
        std::all_of(v.begin() + 2, v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return static_cast<std::uint32_t>(std::stoull(std::string(v.substr(2)), nullptr, 16));
    // Another "type:" prefix (hex:, qword:, multi_sz:, ...) is a value of another type.
    if (auto colon = v.find(':'); colon != std::string_view::npos && colon > 0 &&
                                  std::all_of(v.begin(), v.begin() + colon,
                                              [](char c) {
                                                  // Upper-case letters fail this test, so an unquoted
                                                  // path starting with C: stays text.
                                                  return std::islower(static_cast<unsigned char>(c)) || c == '_' ||
                                                         std::isdigit(static_cast<unsigned char>(c));
                                              }) &&
                                  colon <= 10)
        return RegistryBinary{std::string(v)};
    return std::string(v);
}

}  // namespace

void FileRegistry::add_text(std::string_view text) {
    // Local to the call, so a section never carries over from one file into the next.
    std::optional<KeyPath> current;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        std::string_view l = trim(line);
        if (l.empty() || l.front() == ';' || l.front() == '#') continue;
        if (l.front() == '[') {
            // Cleared before the header is checked, so values below a malformed or unrelated
            // header are dropped instead of landing in the previous section.
            current.reset();
            if (l.back() != ']') continue;
            current = split_key(l.substr(1, l.size() - 2));
            if (current) {
                Root& root = roots_[{static_cast<int>(current->view), lower(current->root)}];
                auto it = std::find_if(root.subkeys.begin(), root.subkeys.end(),
                                       [&](const Key& k) { return iequals(k.name, current->subkey); });
                // The key is added as soon as its header is seen, so it enumerates even without
                // values. A repeated header, in any case, reuses the existing entry.
                if (it == root.subkeys.end()) root.subkeys.push_back(Key{current->subkey, {}});
            }
            continue;
        }
        if (!current) continue;
        // Only the first equals sign splits the line, so a value may contain further ones.
        auto eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(trim(l.substr(0, eq)));
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        RegistryValue value = parse_value(l.substr(eq + 1));
        Root& root = roots_[{static_cast<int>(current->view), lower(current->root)}];
        // Always finds an entry, because the header branch inserted this subkey when it set
        // current; the result is therefore used without a check.
        auto key = std::find_if(root.subkeys.begin(), root.subkeys.end(),
                                [&](const Key& k) { return iequals(k.name, current->subkey); });
        auto v =
            std::find_if(key->values.begin(), key->values.end(), [&](const auto& p) { return iequals(p.first, name); });
        if (v != key->values.end())
            v->second = std::move(value);
        else
            key->values.emplace_back(std::move(name), std::move(value));
    }
}

FileRegistry FileRegistry::load(const std::vector<std::filesystem::path>& folders) {
    FileRegistry reg;
    for (const auto& folder : folders) {
        // With the error code overload a missing or unreadable folder does not throw; the loop is
        // simply skipped and the other folders still load.
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".ini" && it->is_regular_file(ec)) files.push_back(it->path());
        }
        // Directory order is unspecified, so sorting is what makes overrides predictable: b.ini
        // replaces values set in a.ini.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            if (!in) continue;
            std::stringstream ss;
            ss << in.rdbuf();
            reg.add_text(ss.str());
        }
    }
    return reg;
}

std::vector<std::filesystem::path> registry_folders() {
    std::vector<std::filesystem::path> out;
    const char* sys = std::getenv("QUORVANE_PASSTHRU_SYSTEM_DIR");
    out.emplace_back(sys && *sys ? sys : "/etc/quorvane/passthru");
    // The first usable variable wins, and empty ones count as unset. A relative XDG_CONFIG_HOME is
    // passed over in favour of HOME, and if nothing fits the system folder stands alone. The user
    // folder comes last so that its values override the system ones.
    if (const char* user = std::getenv("QUORVANE_PASSTHRU_USER_DIR"); user && *user) {
        out.emplace_back(user);
    } else if (const char* cfg = std::getenv("XDG_CONFIG_HOME"); cfg && cfg[0] == '/') {
        out.emplace_back(std::filesystem::path(cfg) / "quorvane" / "passthru");
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        out.emplace_back(std::filesystem::path(home) / ".config" / "quorvane" / "passthru");
    }
    return out;
}

FileRegistry FileRegistry::load_default() { return load(registry_folders()); }

// A root enters the map together with its first subkey, so a present result is never an empty
// list.
std::optional<std::vector<std::string>> FileRegistry::subkeys(std::string_view root, RegistryView view) const {
    auto it = roots_.find({static_cast<int>(view), lower(root)});
    if (it == roots_.end()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& k : it->second.subkeys) names.push_back(k.name);
    return names;
}

std::optional<RegistryValue> FileRegistry::value(std::string_view root, RegistryView view, std::string_view subkey,
                                                 std::string_view name) const {
    auto it = roots_.find({static_cast<int>(view), lower(root)});
    if (it == roots_.end()) return std::nullopt;
    for (const auto& k : it->second.subkeys) {
        if (!iequals(k.name, subkey)) continue;
        for (const auto& [n, v] : k.values)
            if (iequals(n, name)) return v;
        // Subkey names are unique within a root regardless of case, so no later entry could match.
        return std::nullopt;
    }
    return std::nullopt;
}

// No conversion takes place: a bare Name=5 was stored as a DWORD and therefore reads as absent
// here.
std::optional<std::string> registry_text(const Registry& registry, const RegistryRoot& root, std::string_view subkey,
                                         std::string_view name) {
    auto v = registry.value(root.key, root.view, subkey, name);
    if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
    return std::nullopt;
}

std::optional<std::uint32_t> registry_dword(const Registry& registry, const RegistryRoot& root, std::string_view subkey,
                                            std::string_view name) {
    auto v = registry.value(root.key, root.view, subkey, name);
    if (v && std::holds_alternative<std::uint32_t>(*v)) return std::get<std::uint32_t>(*v);
    return std::nullopt;
}

std::vector<std::string> registry_protocol_labels(const Registry& registry, const RegistryRoot& root,
                                                  std::string_view subkey) {
    static constexpr std::pair<std::string_view, std::string_view> kProtocols[] = {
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
    std::vector<std::string> labels;
    for (const auto& [value, label] : kProtocols) {
        auto v = registry_dword(registry, root, subkey, value);
        // An explicit 0 switches a protocol off even under a 05.00 root; the default applies only
        // when no DWORD is found, which includes a value stored as text.
        bool listed = v ? *v != 0 : root.v0500 && (value == "CAN" || value == "ISO15765");
        if (listed) labels.emplace_back(label);
    }
    return labels;
}

std::optional<std::uint8_t> library_file_bitness(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    unsigned char head[64];
    // These 64 bytes cover every ELF field used below as well as the PE header offset at 0x3C.
    if (!f.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
    if (head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
        // Byte 5 gives the ELF byte order, which decides how the machine field at offset 18 is
        // read: little-endian bytes 3E 00 make 62.
        bool le = head[5] == 1;
        std::uint16_t machine = le ? static_cast<std::uint16_t>(head[18] | (head[19] << 8))
                                   : static_cast<std::uint16_t>((head[18] << 8) | head[19]);
        // Class and machine must agree, so an x86_64 object with 32-bit class is reported as
        // absent.
        if (head[4] == 2 && (machine == 62 || machine == 183)) return 64;
        if (head[4] == 1 && machine == 3) return 32;
        return std::nullopt;
    }
    if (head[0] != 'M' || head[1] != 'Z') return std::nullopt;
    // Little-endian offset of the PE signature: 80 00 00 00 means 128. The top byte is widened to
    // unsigned first so that its shift cannot reach the sign bit of an int.
    std::uint32_t off = head[0x3C] | (head[0x3D] << 8) | (head[0x3E] << 16) | (std::uint32_t{head[0x3F]} << 24);
    f.clear();
    if (!f.seekg(off, std::ios::beg)) return std::nullopt;
    unsigned char pe[6];
    // Seeking beyond the end of a file can succeed, so it is this read that catches an offset
    // pointing outside it.
    if (!f.read(reinterpret_cast<char*>(pe), sizeof pe)) return std::nullopt;
    if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return std::nullopt;
    std::uint16_t machine = static_cast<std::uint16_t>(pe[4] | (pe[5] << 8));
    if (machine == 0x8664 || machine == 0xAA64) return 64;
    if (machine == 0x14C) return 32;
    return std::nullopt;
}

std::string clean_device_name(std::string name) {
    static constexpr std::array<std::string_view, 9> kTags = {"(64-bit)", "(32-bit)",       "(64 bit)",
                                                              "(32 bit)", "(incompatible)", "(compatible)",
                                                              "(x64)",    "(x86)",          "(missing)"};
    for (auto tag : kTags) {
        // Matching is exact and case-sensitive. The search resumes at the same position because
        // the erase pulls the following text there.
        for (auto pos = name.find(tag); pos != std::string::npos; pos = name.find(tag, pos))
            name.erase(pos, tag.size());
    }
    std::string out;
    // Removing a tag leaves the blanks on both sides, and this step closes the gap: "Foo (x64)
    // Bar" becomes "Foo  Bar" and then "Foo Bar".
    for (const auto& part : split_unicode_whitespace(name)) {
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

}  // namespace passrelay::j2534
