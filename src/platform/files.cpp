#include "platform/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qv::platform {
namespace fs = std::filesystem;

namespace {

std::string err(const std::string& what, const fs::path& p) {
    return what + " " + p.string() + ": " + std::strerror(errno);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reading the umask with umask(2) briefly changes it for every thread; the
// kernel reports it in /proc/self/status instead.
mode_t current_umask() {
    Fd f;
    f.fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return 022;
    char buf[4096];
    ssize_t n = ::read(f.fd, buf, sizeof buf - 1);
    if (n <= 0) return 022;
    buf[n] = 0;
    const char* p = std::strstr(buf, "Umask:");
    if (!p) return 022;
    return static_cast<mode_t>(std::strtoul(p + 6, nullptr, 8));
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::span<const unsigned char> bytes) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // A new file gets 0666 less the umask, like open(2) would give it; an
    // existing file keeps its mode.
    mode_t mode = 0666 & ~current_umask();
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::unexpected("cannot write " + path.string() + ": it is a folder");
        mode = st.st_mode & 07777;
    }

    std::random_device rd;
    fs::path tmp;
    Fd out;
    for (int attempt = 0; attempt < 16 && out.fd < 0; ++attempt) {
        tmp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(rd()));
        out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out.fd < 0 && errno != EEXIST) return std::unexpected(err("cannot create temporary file", tmp));
    }
    if (out.fd < 0) return std::unexpected("cannot create a temporary file in " + dir.string());

    auto fail = [&](const std::string& msg) {
        ::unlink(tmp.c_str());
        return std::unexpected(msg);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(err("cannot write", tmp));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(out.fd, mode) != 0) return fail(err("cannot set mode of", tmp));
    if (::fsync(out.fd) != 0) return fail(err("cannot flush", tmp));
    if (::close(out.fd) != 0) {
        out.fd = -1;
        return fail(err("cannot close", tmp));
    }
    out.fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(err("cannot replace", path));
    Fd d;
    d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd >= 0) ::fsync(d.fd);  // best effort: the rename itself is already done
    return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
    Fd in;
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return std::unexpected(err("cannot open", path));
    struct stat st{};
    if (::fstat(in.fd, &st) != 0) return std::unexpected(err("cannot inspect", path));
    if (S_ISDIR(st.st_mode)) return std::unexpected("cannot read " + path.string() + ": it is a folder");
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(err("cannot read", path));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<fs::path, std::string> normalize_path(const fs::path& path) {
    if (path.empty()) return std::unexpected(std::string("empty path"));
    if (!path.is_absolute()) return std::unexpected("not an absolute path: " + path.string());
    // Walk up to the longest existing ancestor, remembering the rest.
    fs::path lexical = path.lexically_normal();
    std::vector<fs::path> rest;
    fs::path base = lexical;
    std::error_code ec;
    while (true) {
        fs::path resolved = fs::canonical(base, ec);
        if (!ec) {
            fs::path out = resolved;
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
            out = out.lexically_normal();
            // lexically_normal keeps a trailing separator; drop it so matching is uniform.
            std::string s = out.string();
            while (s.size() > 1 && s.back() == '/') s.pop_back();
            return fs::path(s);
        }
        if (!base.has_relative_path()) return std::unexpected("cannot resolve path " + path.string());
        if (base.filename().empty()) {
            base = base.parent_path();
            continue;
        }
        rest.push_back(base.filename());
        base = base.parent_path();
    }
}

}  // namespace qv::platform
