/*
 * Finds which J2534 API version a library offers and remembers the answer in a JSON file.
 * detect_j2534_api_version() looks for the library's key in the cache and, on a miss, has probe()
 * walk the ELF section headers for the export; store() then merges the result into the file.
 * Lookups take no lock, because store() swaps in a new file by rename, while writers hold a
 * CacheLock across their whole read-modify-write.
 */
#include "j2534/api_version.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace passrelay::j2534 {
namespace {

nlohmann::json read_cache(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return nlohmann::json::object();
    // The cache maps texts to texts: a file with any other member is no cache
    // (and is rewritten with only the new member).
    for (const auto& member : j)
        if (!member.is_string()) return nlohmann::json::object();
    return j;
}

// Holds an exclusive flock on the cache's lock file while alive.
class CacheLock {
public:
    // The lock sits on a file of its own because store() replaces the cache by rename: a lock on
    // the cache itself would stay with the old file and not stop a writer that opens the new one.
    explicit CacheLock(const std::filesystem::path& cache) {
        auto lock_path = cache;
        lock_path += ".lock";
        fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~CacheLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

private:
    int fd_ = -1;
};

void store(const std::filesystem::path& cache, const std::string& key, const std::string& version) {
    std::error_code ec;
    // The directory must exist before CacheLock can create its file there.
    std::filesystem::create_directories(cache.parent_path(), ec);
    CacheLock lock(cache);
    // Read again under the lock: another process may have added entries since the lookup in
    // detect_j2534_api_version(), and writing that older copy back would lose them.
    nlohmann::json j = read_cache(cache);
    j[key] = version;
    // The temporary file lies beside the cache so that the rename stays within one directory, and
    // the process id keeps the files of two processes apart.
    auto tmp = cache;
    tmp += ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << j.dump(2);
        if (!out) {
            out.close();
            std::filesystem::remove(tmp, ec);
            return;
        }
    }
    std::filesystem::rename(tmp, cache, ec);
    if (ec) std::filesystem::remove(tmp, ec);
}

// Reads the library's dynamic symbol table from the file, without loading it
// (no vendor start-up code runs): "05.00" when it defines
// PassThruScanForDevices, "04.04" when it does not; none when the file cannot
// be read as a little-endian 32- or 64-bit ELF object with section headers.
std::optional<std::string> probe(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    // False unless all n bytes arrive, so a truncated file makes the probe give up.
    auto read_at = [&](std::uint64_t off, void* dst, std::size_t n) {
        f.clear();
        f.seekg(static_cast<std::streamoff>(off));
        f.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
        return static_cast<std::size_t>(f.gcount()) == n;
    };
    unsigned char ident[16];
    if (!read_at(0, ident, sizeof ident)) return std::nullopt;
    if (std::memcmp(ident,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        ident[5] != 1 /* little-endian */)
        return std::nullopt;
    const bool is64 = ident[4] == 2;
    if (!is64 && ident[4] != 1) return std::nullopt;
    auto u16 = [](const unsigned char* p) { return static_cast<std::uint64_t>(p[0] | (p[1] << 8)); };
    auto u32 = [](const unsigned char* p) {
        return static_cast<std::uint64_t>(p[0]) | (static_cast<std::uint64_t>(p[1]) << 8) |
               (static_cast<std::uint64_t>(p[2]) << 16) | (static_cast<std::uint64_t>(p[3]) << 24);
    };
    auto u64 = [&](const unsigned char* p) { return u32(p) | (u32(p + 4) << 32); };
    unsigned char eh[64];
    if (!read_at(0, eh, is64 ? 64 : 52)) return std::nullopt;
    const std::uint64_t shoff = is64 ? u64(eh + 0x28) : u32(eh + 0x20);
    const std::uint64_t shentsize = is64 ? u16(eh + 0x3A) : u16(eh + 0x2E);
    const std::uint64_t shnum = is64 ? u16(eh + 0x3C) : u16(eh + 0x30);
    // A section header may be larger than the fields read here but not smaller. Header i starts at
    // shoff + i * shentsize: with 0x1000 and 64, header 3 is at 0x10C0.
    if (shoff == 0 || shnum == 0 || shentsize < (is64 ? 64u : 40u)) return std::nullopt;

    struct Section {
        std::uint64_t type, offset, size, link, entsize;
    };
    auto section = [&](std::uint64_t i) -> std::optional<Section> {
        unsigned char sh[64];
        if (!read_at(shoff + i * shentsize, sh, is64 ? 64 : 40)) return std::nullopt;
        if (is64) return Section{u32(sh + 4), u64(sh + 0x18), u64(sh + 0x20), u32(sh + 0x28), u64(sh + 0x38)};
        return Section{u32(sh + 4), u32(sh + 0x10), u32(sh + 0x14), u32(sh + 0x18), u32(sh + 0x24)};
    };
    constexpr std::uint64_t kShtDynsym = 11;
    constexpr std::string_view kExport = "PassThruScanForDevices";
    for (std::uint64_t i = 0; i < shnum; ++i) {
        auto sym = section(i);
        if (!sym) return std::nullopt;
        if (sym->type != kShtDynsym) continue;
        auto strtab = section(sym->link);
        // The minimum entry size also keeps the division below from dividing by zero, and the 64
        // MiB limit bounds the memory taken for the names.
        if (!strtab || sym->entsize < (is64 ? 24u : 16u) || strtab->size > (64u << 20)) return std::nullopt;
        std::string names(strtab->size, '\0');
        if (!read_at(strtab->offset, names.data(), names.size())) return std::nullopt;
        const std::uint64_t count = sym->size / sym->entsize;
        // Entry 0 is the reserved empty symbol. A table of 240 bytes with 24-byte entries has
        // count 10, so k runs from 1 to 9.
        for (std::uint64_t k = 1; k < count; ++k) {
            unsigned char st[24];
            if (!read_at(sym->offset + k * sym->entsize, st, is64 ? 24 : 16)) return std::nullopt;
            std::uint64_t name = u32(st);
            // The two classes order the fields differently: the section index is at byte 6 of a
            // 64-bit entry and at byte 14 of a 32-bit one, while the name offset comes first in
            // both.
            std::uint64_t shndx = is64 ? u16(st + 6) : u16(st + 14);
            if (shndx == 0 /* undefined: imported, not exported */ || name >= names.size()) continue;
            if (std::string_view(names.c_str() + name) == kExport) return std::string("05.00");
        }
        return std::string("04.04");
    }
    return std::string("04.04");  // no dynamic symbols: nothing exported
}

}  // namespace

std::optional<std::filesystem::path> api_version_cache_path() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative or empty XDG_DATA_HOME falls through to HOME.
    if (xdg && *xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return std::nullopt;
        base = std::filesystem::path(home) / ".local" / "share";
    }
    return base / "passrelay" / "api_version_cache.json";
}

std::string api_version_cache_key(const std::string& library_path) {
    struct stat st {};
    if (::stat(library_path.c_str(), &st) != 0) return library_path;
    // The time is part of the key so that a library replaced by a newer one misses the cache and
    // is probed anew; its old entry stays in the file.
    long long secs = st.st_mtim.tv_sec < 0 ? 0 : static_cast<long long>(st.st_mtim.tv_sec);
    return library_path + "|" + std::to_string(secs);
}

std::string detect_j2534_api_version(const std::string& library_path) {
    auto cache = api_version_cache_path();
    std::string key = api_version_cache_key(library_path);
    if (cache) {
        auto j = read_cache(*cache);
        if (auto it = j.find(key); it != j.end() && it->is_string()) return it->get<std::string>();
    }
    auto probed = probe(library_path);
    if (!probed) return "04.04";  // unreadable now is no answer for later: not cached
    std::string version = *probed;
    if (cache) {
        // dump() throws on text that is not valid UTF-8, which a path may contain; the probed
        // version is returned all the same.
        try {
            store(*cache, key, version);
        } catch (...) {
            // Cache errors never fail the probe.
        }
    }
    return version;
}

}  // namespace passrelay::j2534
