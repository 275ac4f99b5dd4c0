// Test harness: runs a real passrelay binary in its own process group, talks to it over
// its socket, and ends exactly that process group.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable; BridgeProcess::start reads the
// inherited environment from it.
extern char** environ;

namespace passrelay::testing_support {

// A private 0700 folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "passrelay-test-XXXXXX").string();
        // mkdtemp writes the generated name over the X characters in place, so it needs the
        // string's own writable buffer. On failure path_ stays empty and the destructor removes
        // nothing.
        char* p = ::mkdtemp(tmpl.data());
        if (p) path_ = p;
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// How to run a binary of the other bitness on this machine: natively when the kernel
// runs it, else under qemu user emulation when installed, else not at all.
inline std::optional<std::vector<std::string>> runner_for(const std::string& binary) {
    // Runs the command with its output discarded and returns true only for a normal exit with
    // status 0. A failed exec ends the child with 127 and a signal is no normal exit, so both
    // count as not runnable.
    auto try_run = [](std::vector<std::string> argv) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            ::execvp(a[0], a.data());
            ::_exit(127);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    };
    // An empty list means that no prefix is needed, which is different from nullopt, where the
    // binary cannot be run at all.
    if (try_run({binary, "--version"})) return std::vector<std::string>{};
    for (const char* qemu : {"/usr/bin/qemu-i386", "/usr/bin/qemu-i386-static"}) {
        if (::access(qemu, X_OK) == 0 && try_run({qemu, binary, "--version"})) return std::vector<std::string>{qemu};
    }
    return std::nullopt;
}

// Owns one child process and one client socket to it. The order of use is start, connect, then
// exchanging lines; stop may come at any time and also runs in the destructor. Copying is disabled
// because two owners would close the same descriptor and signal the same group.
class BridgeProcess {
public:
    BridgeProcess() = default;
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;
    ~BridgeProcess() { stop(); }

    // `prefix` (e.g. a qemu runner) goes before the binary; `env` entries are added to
    // (or replace) the test's environment. Output goes to files in `dir`.
    bool start(const std::string& binary, const std::vector<std::string>& args, const std::string& dir,
               const std::vector<std::string>& env = {}, const std::vector<std::string>& prefix = {}) {
        out_path_ = dir + "/stdout.txt";
        err_path_ = dir + "/stderr.txt";
        std::vector<std::string> argv = prefix;
        argv.push_back(binary);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            bool replaced = false;
            // An inherited variable is left out when `env` has an entry of the same name, so the
            // child never sees both: with "A=2" in `env`, an inherited "A=1" is skipped and "A=2"
            // is appended below.
            for (const auto& add : env)
                if (add.substr(0, add.find('=')) == kv.substr(0, eq)) replaced = true;
            if (!replaced) envs.push_back(kv);
        }
        envs.insert(envs.end(), env.begin(), env.end());
        // These arrays point into the strings of argv and envs, so neither list may change until
        // posix_spawn has returned.
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : envs) e.push_back(s.data());
        e.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 asks for a new group whose id equals the child's pid; stop() relies on this when
        // it signals -pid_.
        posix_spawnattr_setpgroup(&attr, 0);  // its own process group
        int rc = ::posix_spawn(&pid_, a[0], &fa, &attr, a.data(), e.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        // The pid is not specified after a failed spawn; -1 keeps wait_exit and stop from waiting
        // for or signalling some other process.
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    // Connects to the socket once it exists.
    bool connect(const std::string& socket_path, std::chrono::milliseconds within = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            // Each attempt uses a fresh socket, since the state of a socket after a failed connect
            // is unspecified.
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                fd_ = fd;
                return true;
            }
            ::close(fd);
            // A process that has already ended will not create its socket any more, so the rest of
            // the time limit is not waited out.
            if (exited()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool send_raw(std::string_view bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a closed
            // peer into an error return, where SIGPIPE would end the whole test program.
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send_line(std::string_view line) { return send_raw(std::string(line) + "\n"); }
    // Closes only the sending direction: the bridge sees end of input while its answers can still
    // be read.
    void close_write() { ::shutdown(fd_, SHUT_WR); }
    void close_socket() {
        if (fd_ >= 0) ::close(fd_);
        // With -1 stored, a later stop() does not close a descriptor number that may have been
        // reused by then.
        fd_ = -1;
    }

    // One response line without its "\n"; nullopt on end of stream or time-out.
    std::optional<std::string> read_line(std::chrono::milliseconds within = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            // The buffer is searched before the clock is checked, so a line that has already
            // arrived is returned even when no time is left. One recv may bring several lines:
            // from "a\nb\n" this call returns "a" and leaves "b\n" for the next.
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // A time-out or an interrupted poll goes back to the top, where the deadline decides.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::optional<std::string> request(std::string_view line) {
        if (!send_line(line)) return std::nullopt;
        return read_line();
    }

    // Exit status once the process has ended (waits up to `within`), or nullopt.
    std::optional<int> wait_exit(std::chrono::milliseconds within = std::chrono::seconds(120)) {
        // A child can be reaped only once, so the status is kept and later calls answer from it.
        if (status_) return status_;
        auto deadline = std::chrono::steady_clock::now() + within;
        while (pid_ > 0) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                // Follows the shell convention for signals: an end by SIGTERM (15) gives 143.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            // The deadline is checked after waitpid, so a limit of 0 still looks once; exited()
            // depends on that.
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }

    bool exited() { return wait_exit(std::chrono::milliseconds(0)).has_value(); }

    void stop() {
        // Closing the socket first lets the bridge end by itself as for a departed client. Only if
        // it is still running after 2 seconds is its group killed, and the second wait then reaps
        // it.
        close_socket();
        if (pid_ > 0 && !status_) {
            if (!wait_exit(std::chrono::milliseconds(2000))) {
                ::kill(-pid_, SIGKILL);  // our own process group only
                wait_exit(std::chrono::seconds(10));
            }
        }
    }

    pid_t pid() const { return pid_; }
    std::string out() const { return read_file(out_path_); }
    // Reads the file anew on each call, so while the process runs it gives what has been written
    // so far.
    std::string err() const { return read_file(err_path_); }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::optional<int> status_;
    std::string buf_;
    std::string out_path_, err_path_;
};

}  // namespace passrelay::testing_support
