/*
 * Installs a program update from a ZIP package. A request passes the checks that need no network,
 * then the package is downloaded into a private staging folder, checked against its digest and
 * signature, unpacked, and handed to a generated shell script that runs detached from this
 * process. Each step returns an error text that ends the attempt, and a failure after staging
 * began removes the folder. One atomic flag admits a single install at a time, and a mutex guards
 * the remembered staging path. A marker file lets a later call pick up the note of a failed copy.
 */
#include "updater/apply.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/folders.hpp"
#include "updater/http.hpp"
#include "updater/unzip.hpp"
#include "updater/verify.hpp"

#ifndef QUORVANE_IDENTIFIER
#define QUORVANE_IDENTIFIER "app.quorvane.desktop"
#endif

extern char** environ;

namespace qv::updater {

namespace fs = std::filesystem;

namespace {

// Caps on the text replies held in memory: 4 MiB, or 4194304 bytes, for the manifest and 1024
// bytes for the signature.
constexpr std::size_t kManifestLimit = 4 * 1024 * 1024;
constexpr std::size_t kSignatureLimit = 1024;

// For error 2 this gives "No such file or directory (os error 2)". Callers must pass errno before
// another call can change it.
std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Held while an install runs, so a second one is refused instead of removing
// the first one's files under it.
std::atomic<bool> g_installing{false};
std::mutex g_staging_mutex;
fs::path g_last_staging;  // this process's previous staging folder

// exchange returns the previous value, so just the caller that found false holds the slot. The
// destructor checks held_ because a refused caller must not release the slot of the running
// install.
class InstallSlot {
public:
    InstallSlot() : held_(!g_installing.exchange(true)) {}
    ~InstallSlot() {
        if (held_) g_installing.store(false);
    }
    bool held() const { return held_; }

private:
    bool held_;
};

// A folder only we may use: a real folder (no symlink), ours, mode 0700.
std::expected<void, std::string> check_private_dir(const fs::path& dir) {
    // lstat examines the path itself, so a symlink to a suitable folder fails the S_ISDIR test
    // instead of being followed.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(errno) + ": " + dir.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700)
        return std::unexpected("The update staging folder is not private: " + dir.string());
    return {};
}

// Returns a new empty folder for one attempt. The folder of a successful install stays, since the
// script runs from it, and is removed here when the process installs again; if that removal fails,
// the new attempt is refused.
std::expected<fs::path, std::string> prepare_update_folder(const InstallHooks& hooks) {
    std::lock_guard lock(g_staging_mutex);
    std::error_code ec;
    if (!g_last_staging.empty()) {
        fs::remove_all(g_last_staging, ec);
        if (ec) return std::unexpected(ec.message() + ": " + g_last_staging.string());
        g_last_staging.clear();
    }
    std::string tmpl =
        (hooks.temp_dir / ("quorvane_update_" + std::to_string(hooks.process_id()) + "_XXXXXX")).string();
    // mkdtemp replaces the six X characters in place and creates the folder with mode 0700, so
    // tmpl holds the final path afterwards.
    if (!::mkdtemp(tmpl.data())) return std::unexpected(errno_text(errno) + ": " + tmpl);
    // Remembered before the check: if that fails, apply_update has no path to clean up, and the
    // next attempt removes the folder.
    g_last_staging = tmpl;
    if (auto ok = check_private_dir(tmpl); !ok) return std::unexpected(ok.error());
    return fs::path(tmpl);
}

// O_EXCL makes an existing file or symlink at the path an error, so nothing already there is
// written to. The caller owns the returned descriptor and has to close it.
std::expected<int, std::string> create_new_file(const fs::path& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno_text(errno) + ": " + path.string());
    return fd;
}

// write may accept fewer bytes than asked, so the loop advances until all are written; an
// interrupted call is simply repeated.
std::expected<void, std::string> write_all(int fd, const char* data, std::size_t len, const fs::path& path) {
    while (len > 0) {
        ssize_t put = ::write(fd, data, len);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return std::unexpected(errno_text(errno) + ": " + path.string());
        data += put;
        len -= static_cast<std::size_t>(put);
    }
    return {};
}

// Streams the package into `path`, hashing it on the way; a package that grows
// past `limit` bytes stops the transfer with `too_large`.
std::expected<std::string, std::string> download_update(const UpdateSettings& settings, const std::string& url,
                                                        const fs::path& path, std::uint64_t limit,
                                                        const std::string& too_large) {
    auto fd = create_new_file(path, 0600);
    if (!fd) return std::unexpected(fd.error());
    Sha256 sha;
    std::uint64_t received = 0;
    auto got = http_get(settings, url, [&](std::span<const char> piece) -> std::expected<void, std::string> {
        // received never exceeds limit, so the subtraction cannot wrap, whereas a sum could. With
        // a limit of 100 and 90 received, a piece of 10 passes and one of 11 stops the transfer
        // before it is written or hashed.
        if (piece.size() > limit - received) return std::unexpected(too_large);
        received += piece.size();
        sha.update(piece);
        return write_all(*fd, piece.data(), piece.size(), path);
    });
    if (!got) {
        ::close(*fd);
        return std::unexpected(got.error());
    }
    if (::fsync(*fd) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(*fd);
        return std::unexpected(errno_text(err) + ": " + path.string());
    }
    if (::close(*fd) != 0) return std::unexpected(errno_text(errno) + ": " + path.string());
    return sha.hex();
}

std::expected<void, std::string> write_script(const fs::path& path, const std::string& text) {
    auto fd = create_new_file(path, 0700);
    if (!fd) return std::unexpected(fd.error());
    auto w = write_all(*fd, text.data(), text.size(), path);
    // A failed close is reported only if the writing succeeded; otherwise the earlier error is the
    // one returned.
    if (::close(*fd) != 0 && w) return std::unexpected(errno_text(errno) + ": " + path.string());
    return w;
}

std::string ascii_lower(std::string s) {
    // The cast matters because tolower is undefined for negative values, which a plain char may
    // hold.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Steps 5 to 8 of apply_update in the staging folder.
std::expected<void, std::string> stage_and_start(const UpdateSettings& settings, const InstallHooks& hooks,
                                                 const UpdateRequest& request, const fs::path& staging) {
    // Named from the kind, never from URL text.
    const fs::path download = staging / "update.zip";
    // A declared size replaces the general limit. It is an upper bound here: a shorter package
    // gets past this step and is left to the digest check.
    const std::uint64_t limit = request.size.value_or(settings.max_package_bytes);
    const std::string too_large = request.size ? "Update refused: the package is larger than its declared size of " +
                                                     std::to_string(*request.size) + " bytes."
                                               : "Update refused: the package is larger than " +
                                                     std::to_string(settings.max_package_bytes) + " bytes.";
    // The order matters: digest and signature are both checked before the archive is unpacked, so
    // the ZIP reader never sees a package that failed either one.
    auto digest = download_update(settings, request.url, download, limit, too_large);
    if (!digest) return std::unexpected(digest.error());
    if (auto ok = verify_update_sha256(*digest, request.sha256); !ok) return ok;

    auto sig_url = signature_url(request.url);
    if (!sig_url) return std::unexpected(sig_url.error());
    auto signature = http_get_text(settings, *sig_url, kSignatureLimit);
    if (!signature) return std::unexpected("Update signature could not be fetched: " + signature.error());
    const std::vector<std::uint8_t> sig_bytes(signature->begin(), signature->end());
    // Dereferencing public_key relies on apply_update having refused a build without a key.
    if (auto ok = verify_update_signature(download, sig_bytes, *settings.public_key); !ok) return ok;

    const fs::path extract = staging / "extract";
    // mkdir fails if the folder exists, so unpacking starts in an empty one.
    if (::mkdir(extract.c_str(), 0700) != 0) return std::unexpected(errno_text(errno) + ": " + extract.string());
    if (auto ok = extract_update_zip(download, extract, {settings.max_unpacked_bytes, settings.max_entries}); !ok)
        return ok;

    auto exe = hooks.executable();
    if (!exe) return std::unexpected(exe.error());
    if (!hooks.packaged(*exe))
        return std::unexpected(std::string("Auto-update is only supported for packaged .exe installs."));
    const std::string exe_name = exe->filename().string();
    if (exe_name.empty()) return std::unexpected(std::string("Failed to resolve executable name."));
    // The new program is found by the file name of the running one, and the folder it lies in
    // becomes the source. If /opt/app/qv is running and the archive holds build/qv, the script is
    // given extract/build as source and /opt/app as target.
    auto found = find_file_in_tree(extract, exe_name);
    if (!found) return std::unexpected(std::string("No updated executable found in update."));
    if (!found->has_parent_path()) return std::unexpected(std::string("Failed to resolve update directory."));
    if (!exe->has_parent_path()) return std::unexpected(std::string("Failed to resolve target directory."));
    // ZIP files made on Windows carry no execute bits.
    ::chmod(found->c_str(), 0755);

    std::error_code ec;
    fs::create_directories(hooks.failed_marker.parent_path(), ec);
    const CopyScript vars{hooks.process_id(), found->parent_path().string(), exe->parent_path().string(), exe->string(),
                          hooks.failed_marker.string()};
    const fs::path script = staging / "apply_update.sh";
    if (auto ok = write_script(script, sh_copy_script(vars)); !ok) return ok;

    // Nothing in the staging folder may have changed since it was checked.
    if (auto ok = check_private_dir(staging); !ok) return ok;
    auto again = sha256_file(download);
    if (!again) return std::unexpected(again.error());
    if (*again != *digest) return std::unexpected(std::string("Downloaded update failed SHA256 verification."));
    return start_detached_script(script);
}

}  // namespace

InstallHooks default_hooks() {
    InstallHooks h;
    h.executable = []() -> std::expected<fs::path, std::string> {
        std::error_code ec;
        // On Linux this link names the binary the process was started from, whatever argv[0] says.
        fs::path p = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(ec.message());
        return p;
    };
    h.packaged = [](const fs::path&) { return false; };
    h.process_id = [] { return static_cast<unsigned long>(::getpid()); };
    h.temp_dir = platform::temp_dir();
    h.failed_marker = platform::app_data_dir(QUORVANE_IDENTIFIER) / "update-failed.txt";
    return h;
}

// Yields the part after the last slash: "/dl/app.zip" gives "app.zip". A path ending in a slash,
// such as "/dl/", gives "update.zip" and therefore counts as a ZIP package.
std::expected<std::string, std::string> download_name(const std::string& url) {
    auto path = url_path(url);
    if (!path) return std::unexpected(path.error());
    auto slash = path->rfind('/');
    std::string last = slash == std::string::npos ? *path : path->substr(slash + 1);
    return last.empty() ? std::string("update.zip") : last;
}

PackageKind package_kind(const std::string& name) {
    auto dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension, so ".zip" is other, while "App.ZIP" is
    // zip. Only the last extension counts: "a.tar.gz" is other.
    if (dot == std::string::npos || dot == 0) return PackageKind::other;
    const std::string ext = ascii_lower(name.substr(dot + 1));
    if (ext == "zip") return PackageKind::zip;
    if (ext == "exe") return PackageKind::exe;
    if (ext == "msi") return PackageKind::msi;
    return PackageKind::other;
}

std::expected<std::string, std::string> fetch_update_manifest(const UpdateSettings& settings, const std::string& url) {
    auto body = http_get_text(settings, url, kManifestLimit);
    if (!body) return std::unexpected(body.error());
    return manifest_text(*body);
}

std::expected<void, std::string> apply_update(const UpdateSettings& settings, const InstallHooks& hooks,
                                              const UpdateRequest& request) {
    // Declared first so that it is destroyed last: the slot stays taken until the clean-up below
    // is done.
    InstallSlot slot;
    if (!slot.held()) return std::unexpected(std::string("An update is already being installed."));

    // These refusals come before any folder is created or any byte is fetched.
    if (auto ok = check_update_url(settings, request.url); !ok) return ok;
    if (!has_expected_digest(request.sha256))
        return std::unexpected(std::string("Update refused: the package has no SHA-256 digest."));
    if (!settings.public_key)
        return std::unexpected(std::string("Update refused: this build carries no update signing key."));
    auto name = download_name(request.url);
    if (!name) return std::unexpected(name.error());
    if (package_kind(*name) != PackageKind::zip)
        return std::unexpected("Update refused: only ZIP packages are installed on this system (" + *name + ").");

    auto staging = prepare_update_folder(hooks);
    if (!staging) return std::unexpected(staging.error());
    auto installed = stage_and_start(settings, hooks, request, *staging);
    if (!installed) {
        // A failed attempt leaves nothing behind: a partial download or unpack
        // would only fill the temporary folder.
        std::lock_guard lock(g_staging_mutex);
        std::error_code ec;
        fs::remove_all(*staging, ec);
        // The path is dropped only if it is still the remembered one, under the same mutex that
        // prepare_update_folder takes.
        if (g_last_staging == *staging) g_last_staging.clear();
    }
    return installed;
}

// Starts the script through two forks, so that it belongs to no terminal and is not a child this
// process must reap. A pipe reports whether the start worked: its write end closes by itself on a
// successful execve, while a failure sends errno through it. Success means that the shell was
// started, not that the script finished.
std::expected<void, std::string> start_detached_script(const fs::path& script) {
    // Everything the children use is prepared before fork: after it only
    // async-signal-safe calls are allowed.
    const std::string sh = "/bin/sh";
    const std::string path = script.string();
    // The pointers refer to sh and path, which must stay alive until execve; execve does not
    // modify the strings.
    std::vector<char*> argv{const_cast<char*>(sh.c_str()), const_cast<char*>(path.c_str()), nullptr};
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return std::unexpected(errno_text(errno));
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(devnull);
        return std::unexpected(errno_text(err));
    }
    pid_t child = ::fork();
    if (child < 0) {
        int err = errno;
        ::close(devnull);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return std::unexpected(errno_text(err));
    }
    if (child == 0) {
        ::setsid();
        // setsid made the first child a session leader. The second fork gives a process that is
        // not one and so cannot acquire a controlling terminal by opening it.
        pid_t grandchild = ::fork();
        if (grandchild < 0) {
            int err = errno;
            (void)!::write(pipefd[1], &err, sizeof err);
            ::_exit(1);
        }
        // The first child ends at once, which lets the parent's waitpid return. _exit skips the
        // exit handlers and stdio buffers copied from the parent.
        if (grandchild > 0) ::_exit(0);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        // No descriptor of the program outlives it in the script.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(argv[0], argv.data(), environ);
        // Reached only if execve failed. The pipe is still usable, because close_range merely
        // marked the descriptors to close on exec.
        int err = errno;
        (void)!::write(pipefd[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(pipefd[1]);
    ::close(devnull);
    int status = 0;
    // This reaps the first child only; the grandchild is adopted by another process once that
    // child has exited.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    int err = 0;
    ssize_t got;
    // The read blocks until an error arrives or every write end is closed. The parent therefore
    // had to close its own copy first, or it would wait for ever after a successful start.
    do {
        got = ::read(pipefd[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    ::close(pipefd[0]);
    // A whole int means that the second fork or execve failed; end of file gives 0 bytes and
    // counts as success.
    if (got == static_cast<ssize_t>(sizeof err)) return std::unexpected(errno_text(err));
    return {};
}

// Reads the note and deletes the marker, so a failure is reported once. No marker gives nullopt.
std::optional<std::string> take_failed_update_note(const fs::path& marker) {
    int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[1024];
    ssize_t got;
    // The size is tested before each read, so the text can pass 64 KiB by less than one buffer.
    while (text.size() < 64 * 1024 && (got = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(got));
    ::close(fd);
    ::unlink(marker.c_str());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // An empty marker still means a failure, so it gets a general text instead of nullopt.
    return text.empty() ? std::string("the copy failed") : text;
}

}  // namespace qv::updater
