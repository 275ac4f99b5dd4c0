/*
 * Reads, replaces and appends to files through POSIX descriptors, and brings paths into canonical
 * form. The stricter route is to resolve links with normalize_path, walk to the parent folder with
 * open_parent_nofollow, then pass that descriptor and the bare name to one of the functions ending
 * in `_at`, so that a folder swapped for a link in between is noticed. The functions taking a
 * whole path open it directly and follow links in its folders. Failures come back as readable text
 * in std::expected, mostly built from errno, which must therefore still be that of the failed
 * call.
 */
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

// Closes on every return path. Code that closes the descriptor by hand must set `fd` back to -1,
// or the destructor closes it a second time.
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
    // Falls back to the common 022 whenever the real value cannot be read.
    if (f.fd < 0) return 022;
    char buf[4096];
    // One byte is held back for the terminator that strstr needs.
    ssize_t n = ::read(f.fd, buf, sizeof buf - 1);
    if (n <= 0) return 022;
    buf[n] = 0;
    const char* p = std::strstr(buf, "Umask:");
    if (!p) return 022;
    // Skips the six characters of "Umask:"; strtoul passes over the white space and reads octal,
    // so "0022" gives 022.
    return static_cast<mode_t>(std::strtoul(p + 6, nullptr, 8));
}

std::string too_large(const fs::path& shown, std::uint64_t max_bytes) {
    return "cannot read " + shown.string() + ": larger than " + std::to_string(max_bytes >> 20) +
           " MB, the most read at once";
}

// Reads an open file to its end (`st`: its status, for the size), refusing
// more than `max_bytes`: by its size before anything is read, and while
// reading a file that grows or has no size (a FIFO, a device).
std::expected<std::string, std::string> read_rest(int fd, const struct stat& st, const fs::path& shown,
                                                  std::uint64_t max_bytes) {
    // A size of zero proves nothing, since files under /proc report it too; those are limited by
    // the check inside the loop.
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::unexpected(too_large(shown, max_bytes));
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(err("cannot read", shown));
        }
        if (n == 0) break;
        // Tested before appending, so `out` never exceeds the limit, and exactly the limit is
        // allowed. With a limit of 100000 and 65536 bytes held, a chunk of 34464 passes and one of
        // 34465 is refused.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(too_large(shown, max_bytes));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// A C call ends a path at its first NUL: a path holding one would be checked
// as one path and used as another.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string nul_refused(const fs::path& p) { return "path contains a NUL character: " + visible_nul(p.native()); }

}  // namespace

std::string visible_nul(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

// Each component is opened relative to the descriptor of the one before: for "/a/b", "/" is
// opened, then "a" in it, then "b" in that. Renaming a folder already passed cannot redirect the
// rest of the walk. With `create`, folders made before a later failure stay in place.
std::expected<UniqueFd, std::string> open_folder_nofollow(const fs::path& dir, bool create) {
    if (has_nul(dir.native())) return std::unexpected(nul_refused(dir));
    if (!dir.is_absolute()) return std::unexpected("not an absolute path: " + dir.string());
    UniqueFd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0) return std::unexpected(err("cannot open folder", "/"));
    fs::path walked = "/";
    for (const auto& part : dir.relative_path()) {
        const std::string name = part.string();
        // Doubled or trailing slashes can yield empty components.
        if (name.empty() || name == ".") continue;
        // O_NOFOLLOW does not stop "..", which would step back out of the folder just opened.
        if (name == "..") return std::unexpected("cannot open folder " + dir.string() + ": it names \"..\"");
        walked /= name;
        // EEXIST is accepted because the openat below decides whether what is there is a real
        // folder.
        if (create && ::mkdirat(cur.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(err("cannot create folder", walked));
        UniqueFd next(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            // Saved because fstatat may overwrite errno before the message is built. With
            // O_DIRECTORY, Linux can report a link as ENOTDIR, just like a plain file, so the
            // entry itself is inspected to tell them apart.
            const int e = errno;
            struct stat st {};
            if (e == ELOOP || (e == ENOTDIR && ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISLNK(st.st_mode)))
                return std::unexpected("cannot open folder " + walked.string() + ": it is a link");
            errno = e;
            return std::unexpected(err("cannot open folder", walked));
        }
        // The parent is closed only now, after the child was opened through it.
        cur = std::move(next);
    }
    return cur;
}

// Only the folder is opened; the last component need not exist and is not examined. "/a/b.txt"
// gives the folder "/a" and "b.txt", while "/a/b/" gives "/a/b" and an empty name.
std::expected<FolderAndName, std::string> open_parent_nofollow(const fs::path& path) {
    if (has_nul(path.native())) return std::unexpected(nul_refused(path));
    auto folder = open_folder_nofollow(path.parent_path());
    if (!folder) return std::unexpected(folder.error());
    return FolderAndName{std::move(*folder), path.filename().string()};
}

std::expected<OpenedFile, std::string> open_regular_file_at(int folder, const std::string& name, const fs::path& shown,
                                                            std::uint64_t max_bytes) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    UniqueFd in(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) {
        if (errno == ELOOP) return std::unexpected("cannot open " + shown.string() + ": it is a link");
        return std::unexpected(err("cannot open", shown));
    }
    struct stat st {};
    // Inspects the open descriptor rather than the name, so the checks hold for the very file that
    // will be read.
    if (::fstat(in.get(), &st) != 0) return std::unexpected(err("cannot inspect", shown));
    if (S_ISDIR(st.st_mode)) return std::unexpected("cannot read " + shown.string() + ": it is a folder");
    if (!S_ISREG(st.st_mode)) return std::unexpected("cannot read " + shown.string() + ": not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return std::unexpected(too_large(shown, max_bytes));
    return OpenedFile{std::move(in), size};
}

std::expected<std::string, std::string> read_regular_file_at(int folder, const std::string& name, const fs::path& shown,
                                                             std::uint64_t max_bytes) {
    auto opened = open_regular_file_at(folder, name, shown, max_bytes);
    if (!opened) return std::unexpected(opened.error());
    // read_rest looks only at the size. It applies the limit again while reading, which catches a
    // file that has grown since it was opened.
    struct stat st {};
    st.st_size = static_cast<off_t>(opened->size);
    return read_rest(opened->fd.get(), st, shown, max_bytes);
}

// Fills a temporary file beside the target, then sets its mode, flushes it, closes it and renames
// it over `name`. Until the rename the target is untouched, and each failure after creation
// removes the temporary file. The result is a new inode, so other hard links to the old file keep
// the old content.
std::expected<void, std::string> write_file_atomic_at(int folder, const std::string& name,
                                                      std::span<const unsigned char> bytes, const fs::path& shown) {
    // A new file gets 0666 less the umask, like open(2) would give it; an
    // existing file keeps its mode.
    mode_t mode = 0666 & ~current_umask();
    struct stat st {};
    // The entry itself is inspected, not a link's target: a link is not a regular file, so its
    // replacement gets the mode of a new file.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) return std::unexpected("cannot write " + shown.string() + ": it is a folder");
        if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    }

    std::random_device rd;
    const fs::path dir = shown.parent_path();
    std::string tmp;
    Fd out;
    for (int attempt = 0; attempt < 16 && out.fd < 0; ++attempt) {
        tmp = "." + name + ".tmp-" + std::to_string(rd());
        // O_EXCL guarantees a fresh file; only a name collision is retried, with a new random
        // number. Mode 0600 keeps the content private until the final mode is set.
        out.fd = ::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out.fd < 0 && errno != EEXIST) return std::unexpected(err("cannot create temporary file", dir / tmp));
    }
    if (out.fd < 0) return std::unexpected("cannot create a temporary file in " + dir.string());

    // The message is an argument, so it has read errno before unlinkat can change it.
    auto fail = [&](const std::string& msg) {
        ::unlinkat(folder, tmp.c_str(), 0);
        return std::unexpected(msg);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked: if 6 of 10 are taken, the next call offers the
        // remaining 4.
        ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(err("cannot write", dir / tmp));
        }
        done += static_cast<std::size_t>(n);
    }
    // Unlike the mode given to openat, fchmod is not reduced by the umask, so an existing file's
    // mode carries over exactly.
    if (::fchmod(out.fd, mode) != 0) return fail(err("cannot set mode of", dir / tmp));
    // Must precede the rename, or a crash could leave the final name pointing at data that never
    // reached the disk.
    if (::fsync(out.fd) != 0) return fail(err("cannot flush", dir / tmp));
    if (::close(out.fd) != 0) {
        // Linux releases the descriptor even when close fails; closing it again could hit a number
        // another thread has since been given.
        out.fd = -1;
        return fail(err("cannot close", dir / tmp));
    }
    out.fd = -1;
    if (::renameat(folder, tmp.c_str(), folder, name.c_str()) != 0) return fail(err("cannot replace", shown));
    ::fsync(folder);  // best effort: the rename itself is already done
    return {};
}

// Writes in place, unlike the atomic variant: a failure midway leaves the bytes already appended.
std::expected<void, std::string> append_file_at(int folder, const std::string& name,
                                                std::span<const unsigned char> bytes, const fs::path& shown) {
    // O_APPEND moves each write to the current end of the file. With O_NONBLOCK, a FIFO without a
    // reader fails at once instead of waiting for one.
    UniqueFd out(::openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          0666 & ~current_umask()));
    if (out.get() < 0) {
        if (errno == ELOOP) return std::unexpected("cannot write " + shown.string() + ": it is a link");
        return std::unexpected(err("cannot open", shown));
    }
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return std::unexpected(err("cannot inspect", shown));
    if (!S_ISREG(st.st_mode)) return std::unexpected("cannot write " + shown.string() + ": not a regular file");
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(err("cannot write", shown));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(out.get()) != 0) return std::unexpected(err("cannot flush", shown));
    return {};
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::span<const unsigned char> bytes) {
    if (has_nul(path.native())) return std::unexpected(nul_refused(path));
    fs::path dir = path.parent_path();
    // A bare name such as "notes.txt" has an empty parent, which open would reject.
    if (dir.empty()) dir = ".";
    Fd d;
    d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd < 0) return std::unexpected(err("cannot create temporary file in", dir));
    return write_file_atomic_at(d.fd, path.filename().string(), bytes, path);
}

std::expected<std::string, std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
    if (has_nul(path.native())) return std::unexpected(nul_refused(path));
    Fd in;
    // Follows links and, without O_NONBLOCK, waits for a writer when the path is a FIFO. Only
    // folders are refused by type.
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return std::unexpected(err("cannot open", path));
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return std::unexpected(err("cannot inspect", path));
    if (S_ISDIR(st.st_mode)) return std::unexpected("cannot read " + path.string() + ": it is a folder");
    return read_rest(in.fd, st, path, max_bytes);
}

// Moves up until canonical succeeds, then puts the missing names back. If "/a/link" leads to "/b"
// and "new" does not exist, "/a/link/new/x.txt" sets aside "x.txt" and "new", resolves "/b" and
// returns "/b/new/x.txt".
std::expected<fs::path, std::string> normalize_path(const fs::path& path) {
    if (path.empty()) return std::unexpected(std::string("empty path"));
    if (has_nul(path.native())) return std::unexpected(nul_refused(path));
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
            // Names were collected from the deepest up, so they are joined in reverse.
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
            out = out.lexically_normal();
            // lexically_normal keeps a trailing separator; drop it so matching is uniform.
            std::string s = out.string();
            while (s.size() > 1 && s.back() == '/') s.pop_back();
            return fs::path(s);
        }
        // The root is its own parent, so without this exit the loop would never end.
        if (!base.has_relative_path()) return std::unexpected("cannot resolve path " + path.string());
        // A trailing slash makes the last name empty; it is dropped without being recorded.
        if (base.filename().empty()) {
            base = base.parent_path();
            continue;
        }
        rest.push_back(base.filename());
        base = base.parent_path();
    }
}

}  // namespace qv::platform
