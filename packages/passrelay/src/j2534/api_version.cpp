#include "j2534/api_version.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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
    return j;
}

// Holds an exclusive flock on the cache's lock file while alive.
class CacheLock {
public:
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
    std::filesystem::create_directories(cache.parent_path(), ec);
    CacheLock lock(cache);
    nlohmann::json j = read_cache(cache);
    j[key] = version;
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

std::string probe(const std::string& path) {
    if (path.find('\0') != std::string::npos) return "04.04";
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return "04.04";
    bool has = ::dlsym(h, "PassThruScanForDevices") != nullptr;
    ::dlclose(h);
    return has ? "05.00" : "04.04";
}

}  // namespace

std::optional<std::filesystem::path> api_version_cache_path() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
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
    struct stat st{};
    if (::stat(library_path.c_str(), &st) != 0) return library_path;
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
    std::string version = probe(library_path);
    if (cache) {
        try {
            store(*cache, key, version);
        } catch (...) {
            // Cache errors never fail the probe.
        }
    }
    return version;
}

}  // namespace passrelay::j2534
