// A child process owned from spawn to reap. The process is held through a
// pidfd, so a kill can never reach another process that reused the number,
// and the child is reaped only here (whoever asks first records the status;
// later callers read it). Every member is safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace passrelay::client {

// How a reaped child ended.
struct ExitStatus {
    bool signalled = false;
    int code = 0;  // exit code, or the signal number when signalled
    bool operator==(const ExitStatus&) const = default;
};

// "exit code: 3", "exit code: 0x80000001" (top bit set, eight lower-case
// hexadecimal digits), "signal: 9".
std::string exit_status_text(const ExitStatus& s);

class ChildProcess {
public:
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `path` with `args` (argv[0] is the path), standard input from
    // /dev/null, standard output and error inherited, folder and environment
    // inherited. Fails with the system's text.
    static std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const std::string& path,
                                                                           const std::vector<std::string>& args);

    pid_t pid() const { return pid_; }
    // The exit status once the child has ended (reaps it then); none while it
    // runs. Fails with the system's text when the status cannot be asked.
    std::expected<std::optional<ExitStatus>, std::string> try_wait();
    // Waits at most `timeout` for the child to end; true once it has.
    bool wait_for(std::chrono::milliseconds timeout);
    // SIGKILL through the pidfd (nothing when already reaped); errors ignored.
    void kill() noexcept;
    // Kills and waits until the child has ended and is reaped.
    void kill_and_wait() noexcept;
    // Asks the child to end (SIGTERM through the pidfd), so that it can close what it
    // holds in order; kills it when it has not ended within `grace`. Returns once it
    // has ended and is reaped.
    void terminate_and_wait(std::chrono::milliseconds grace) noexcept;

private:
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    // Reaps when the child has ended; `block` waits for it. Caller holds mutex_.
    std::expected<void, std::string> reap_locked(bool block);

    pid_t pid_;
    int pidfd_;
    std::mutex mutex_;
    std::optional<ExitStatus> status_;
};

}  // namespace passrelay::client
