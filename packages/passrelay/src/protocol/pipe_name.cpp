/*
 * Maps pipe names to Unix socket paths, prepares the folder that holds the socket, and builds and
 * parses names that carry a process id. Both the mapping and the folder step call
 * runtime_folder(), so they agree on the per-user folder only while the environment and effective
 * user id stay the same. The mapping touches no files; prepare_socket_folder() does that and has
 * to succeed before a socket is placed there.
 */
#include "protocol/pipe_name.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <random>

namespace passrelay {

namespace {

constexpr std::size_t kMaxNameLength = 80;

bool valid_name(std::string_view n) {
    // Refusing a leading dot rules out "." and "..", and the set below has no slash, so a name
    // stays a single path component.
    if (n.empty() || n.size() > kMaxNameLength || n.front() == '.') return false;
    for (char c : n) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string runtime_folder() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is passed over as if unset, and the temporary folder is used.
    if (xdg && xdg[0] == '/') return fmt::format("{}/passrelay", xdg);
    const char* tmp = std::getenv("TMPDIR");
    // Trailing slashes are dropped, so "/tmp/" and "/tmp" give the same folder; a lone "/" is
    // kept.
    std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return fmt::format("{}/passrelay-{}", base, static_cast<unsigned>(::geteuid()));
}

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::expected<void, std::string> check_private_folder(const std::string& dir) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a folder fails the next test.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", dir, os_error(errno)));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{}: not a folder", dir));
    if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{}: folder belongs to another user", dir));
    // 077 covers the group and other bits: 0750 leaves 050 and is refused, 0700 leaves 0.
    if ((st.st_mode & 077) != 0)
        return std::unexpected(
            fmt::format("{}: folder is open to other users (mode {:o}); expected 0700", dir, st.st_mode & 07777));
    return {};
}

}  // namespace

std::expected<std::string, std::string> pipe_name_to_socket_path(std::string_view pipe_name) {
    std::string path;
    if (pipe_name.starts_with(kPipePrefix)) {
        std::string_view name = pipe_name.substr(kPipePrefix.size());
        if (!valid_name(name))
            return std::unexpected(
                fmt::format("Invalid pipe name \"{}\": use 1-{} characters of A-Z a-z 0-9 . _ - after \\\\.\\pipe\\",
                            pipe_name, kMaxNameLength));
        path = fmt::format("{}/{}.sock", runtime_folder(), name);
    } else if (pipe_name.starts_with('/')) {
        // C calls would stop at the NUL and use a shorter path than the one given.
        if (pipe_name.find('\0') != std::string_view::npos)
            return std::unexpected(std::string("Invalid pipe name: embedded NUL"));
        path.assign(pipe_name);
    } else {
        return std::unexpected(
            fmt::format("Invalid pipe name \"{}\": expected \\\\.\\pipe\\NAME or an absolute socket path", pipe_name));
    }
    // The array must also hold the closing NUL, so a 108-byte sun_path takes at most 107
    // characters.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return std::unexpected(fmt::format("Socket path too long ({} bytes): {}", path.size(), path));
    return path;
}

std::expected<void, std::string> prepare_socket_folder(const std::string& socket_path) {
    auto slash = socket_path.rfind('/');
    // For "/a.sock" the slash is at 0 and the folder is the root. The path must contain a slash.
    std::string dir = slash == 0 ? std::string("/") : socket_path.substr(0, slash);
    if (dir == runtime_folder()) {
        // An existing folder is no failure here; the check below decides whether it is acceptable.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(fmt::format("{}: {}", dir, os_error(errno)));
    }
    return check_private_folder(dir);
}

std::string make_pipe_name(std::uint32_t pid, std::uint32_t counter) {
    std::random_device rd;
    std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return fmt::format("{}passrelay-{}-{}-{:016x}", kPipePrefix, pid, counter, r);
}

std::optional<std::uint32_t> pipe_name_owner_pid(std::string_view pipe_name) {
    if (!pipe_name.starts_with(kPipePrefix)) return std::nullopt;
    std::string_view name = pipe_name.substr(kPipePrefix.size());
    constexpr std::string_view kStem = "passrelay-";
    if (!name.starts_with(kStem)) return std::nullopt;
    name.remove_prefix(kStem.size());
    std::uint32_t pid = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    // "passrelay-4242-1-..." gives 4242. Missing digits, a number beyond 32 bits or no dash after
    // it give nullopt. The end is tested before *r.ptr is read, as a string_view need not be
    // NUL-terminated.
    if (r.ec != std::errc{} || r.ptr == name.data() || r.ptr == name.data() + name.size() || *r.ptr != '-')
        return std::nullopt;
    return pid;
}

}  // namespace passrelay
