/*
 * Starts a child process with posix_spawn, then watches, signals and reaps it through a pidfd that
 * stays open until the destructor. The exit status is collected once into `status_` under
 * `mutex_`; from then on the methods answer from it and send no more signals. `wait_for` polls
 * without the mutex, so another thread can kill the child during a timed wait, whereas
 * `kill_and_wait` holds the mutex until the child is reaped.
 */
#include "client/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace passrelay::client {
namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

// A code with the top bit set is printed as unsigned hex: -1 gives "exit code: 0xffffffff", while
// 3 gives "exit code: 3".
std::string exit_status_text(const ExitStatus& s) {
    if (s.signalled) return fmt::format("signal: {}", s.code);
    auto u = static_cast<std::uint32_t>(s.code);
    if (u & 0x80000000u) return fmt::format("exit code: 0x{:08x}", u);
    return fmt::format("exit code: {}", s.code);
}

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(const std::string& path,
                                                                              const std::vector<std::string>& args) {
    std::vector<std::string> argv_s;
    argv_s.push_back(path);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of `argv_s`, so that vector must be complete before
    // this loop and outlive the spawn call.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 0 reads as end of file at once, so the child cannot take input meant for the
    // desktop program.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and nothing blocked,
    // whatever the desktop program ignores or blocks.
    sigset_t def, none;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGCHLD);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (rc != 0) return std::unexpected(os_error(rc));

    // Not reaped yet, so the number still names our child.
    int fd = pidfd_open(pid);
    if (fd < 0) {
        // Saved first, because the kill and waitpid below may overwrite errno. The child is reaped
        // here since no object will exist to do it.
        int err = errno;
        ::kill(pid, SIGKILL);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        return std::unexpected("pidfd_open: " + os_error(err));
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, fd));
}

ChildProcess::~ChildProcess() {
    // Must come before the close, as both the signal and the reaping go through the pidfd.
    kill_and_wait();
    if (pidfd_ >= 0) ::close(pidfd_);
}

// The caller holds `mutex_`. Success does not mean the child has ended: with `block` false,
// `status_` may still be empty afterwards.
std::expected<void, std::string> ChildProcess::reap_locked(bool block) {
    if (status_) return {};
    siginfo_t info{};
    int rc;
    do {
        rc =
            ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | (block ? 0 : WNOHANG));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(os_error(errno));
    // With WNOHANG, waitid also succeeds when nothing has ended; the zeroed `info` then still has
    // pid 0.
    if (info.si_pid == 0) return {};  // still running
    if (info.si_code == CLD_EXITED)
        status_ = ExitStatus{false, info.si_status};
    else
        status_ = ExitStatus{true, info.si_status};
    return {};
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
    std::lock_guard lock(mutex_);
    auto r = reap_locked(false);
    if (!r) return std::unexpected(r.error());
    return status_;
}

bool ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(mutex_);
        if (status_) return true;
    }
    pollfd p{pidfd_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Recomputed after each interrupted poll, so signals cannot stretch the total wait. A
        // negative value would make poll wait forever, hence the clamp to 0.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        break;
    }
    // The poll result is not used: the status decides, including one another thread collected
    // meanwhile.
    std::lock_guard lock(mutex_);
    (void)reap_locked(false);
    return status_.has_value();
}

// Only sends the signal; a later wait or the destructor collects the status.
void ChildProcess::kill() noexcept {
    std::lock_guard lock(mutex_);
    if (status_) return;
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

void ChildProcess::terminate_and_wait(std::chrono::milliseconds grace) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (status_ || pidfd_ < 0) return;
        ::syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0);
    }
    // The lock is released by now because `wait_for` takes `mutex_` itself.
    if (wait_for(grace)) return;
    kill_and_wait();
}

void ChildProcess::kill_and_wait() noexcept {
    std::lock_guard lock(mutex_);
    if (status_ || pidfd_ < 0) return;
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    (void)reap_locked(true);
}

}  // namespace passrelay::client
