/*
 * Turns a host and port into a connected socket and reads bytes from it with a bounded wait. A
 * dial goes through connect_logger, which resolves the name on a helper thread, tries the returned
 * addresses in order and applies keepalive before handing the socket over. The steady-clock
 * deadline taken on entry is what the lookup wait and the connect polls measure against. Failures
 * travel as text in std::expected or as a ReadStatus, and Socket closes the descriptor on each
 * early exit.
 */
#include "tcp_link.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace qv::capture {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

// Rounds up, so 0.3 ms left becomes a 1 ms poll instead of an immediate time-out. The cap keeps
// the cast to int in range, and a passed deadline gives 0, never a negative value, which poll
// would take as "wait forever".
int remaining_ms(SteadyClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Name lookup has no time-out of its own, so it runs on a helper thread and
// the caller waits for it only until the deadline; a late answer is dropped.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int rc = 0;
    int sys_errno = 0;
    addrinfo* result = nullptr;
    // Caller and helper thread share this object, so the address list is freed by whichever lets
    // go last. After a time-out that is normally the helper.
    ~Lookup() {
        if (result) ::freeaddrinfo(result);
    }
};

// "[::1]" becomes "::1"; text without both brackets comes back unchanged. The result is a view
// into the argument. The size test also keeps front() and back() off an empty view.
std::string_view strip_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

void Socket::reset() {
    // 0 is a valid descriptor, so only negative values mean "none".
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string format_endpoint(std::string_view host, std::uint16_t port) {
    const std::string_view bare = strip_brackets(host);
    std::string out;
    // A colon in the bare host marks an IPv6 literal. Brackets are stripped first, so "::1" and
    // "[::1]" both give "[::1]:2518" and are not bracketed twice.
    if (bare.find(':') != std::string_view::npos) {
        out.append("[").append(bare).append("]");
    } else {
        out.append(bare);
    }
    out.append(":").append(std::to_string(port));
    return out;
}

std::expected<void, std::string> configure_tcp_keepalive(int fd) {
    struct Setting {
        int idle, interval, count;  // 0: the system's default
    };
    static constexpr Setting kSettings[] = {{2, 1, 3}, {2, 1, 0}, {2, 0, 0}};
    std::string last;
    for (const Setting& s : kSettings) {
        auto set = [&](int level, int name, int value) {
            return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
        };
        // The chain stops at the first refusal, so errno below still belongs to the option that
        // failed.
        if (!set(SOL_SOCKET, SO_KEEPALIVE, 1) || !set(IPPROTO_TCP, TCP_KEEPIDLE, s.idle) ||
            (s.interval != 0 && !set(IPPROTO_TCP, TCP_KEEPINTVL, s.interval)) ||
            (s.count != 0 && !set(IPPROTO_TCP, TCP_KEEPCNT, s.count))) {
            last = errno_text(errno);
            continue;
        }
        return {};
    }
    return std::unexpected(last);
}

std::expected<Socket, std::string> connect_logger(std::string_view host_text, std::uint16_t port,
                                                  std::chrono::milliseconds budget) {
    const auto deadline = SteadyClock::now() + budget;
    // Owned copies, because the detached thread may still use them after this function has
    // returned and the caller's view is gone.
    const std::string host(strip_brackets(host_text));
    const std::string service = std::to_string(port);
    // The resolver would end the name at a NUL and look up another host.
    if (host.find('\0') != std::string::npos)
        return std::unexpected("ERR_CONNECT_FAILED: " + std::string(::gai_strerror(EAI_NONAME)));

    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host, service] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_protocol = IPPROTO_TCP;
            hints.ai_flags = AI_NUMERICSERV;
            addrinfo* result = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
            // errno is per thread, so it has to be saved here; the caller uses it only for
            // EAI_SYSTEM.
            const int err = errno;
            std::lock_guard lock(lookup->mutex);
            lookup->rc = rc;
            lookup->sys_errno = err;
            lookup->result = result;
            lookup->done = true;
            lookup->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected("ERR_CONNECT_FAILED: " + e.code().message());
    }
    {
        std::unique_lock lock(lookup->mutex);
        // The predicate covers an answer that arrived before the wait began, as well as spurious
        // wake-ups.
        if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
            return std::unexpected(std::string("ERR_CONNECTION_TIMEOUT"));
        }
        if (lookup->rc != 0) {
            const std::string text =
                lookup->rc == EAI_SYSTEM ? errno_text(lookup->sys_errno) : std::string(::gai_strerror(lookup->rc));
            return std::unexpected("ERR_CONNECT_FAILED: " + text);
        }
    }

    int last_error = EHOSTUNREACH;
    // The helper writes nothing after setting done, so the list is read without the mutex.
    for (const addrinfo* ai = lookup->result; ai != nullptr; ai = ai->ai_next) {
        if (SteadyClock::now() >= deadline) return std::unexpected(std::string("ERR_CONNECTION_TIMEOUT"));
        // Non-blocking, so connect returns EINPROGRESS and the wait happens in poll, under the
        // deadline. Each `continue` below closes this socket before the next address is tried.
        Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
        if (!s) {
            last_error = errno;
            continue;
        }
        int rc = ::connect(s.fd(), ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno != EINPROGRESS) {
            last_error = errno;
            continue;
        }
        if (rc != 0) {
            pollfd p{s.fd(), POLLOUT, 0};
            for (;;) {
                rc = ::poll(&p, 1, remaining_ms(deadline));
                if (rc < 0 && errno == EINTR) continue;
                break;
            }
            // The poll had all the time that was left: if the lookup took 1200 of 5000 ms, a
            // silent first address uses the other 3800 and later addresses are not tried.
            if (rc == 0) return std::unexpected(std::string("ERR_CONNECTION_TIMEOUT"));
            if (rc < 0) {
                last_error = errno;
                continue;
            }
            // Poll also wakes for a refused connection; SO_ERROR tells success from failure.
            int so_error = 0;
            socklen_t len = sizeof so_error;
            if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
            if (so_error != 0) {
                last_error = so_error;
                continue;
            }
        }
        // A keepalive refusal ends the whole call; the remaining addresses are not tried.
        if (auto ka = configure_tcp_keepalive(s.fd()); !ka) {
            return std::unexpected("ERR_CONNECT_FAILED: failed to configure TCP keepalive: " + ka.error());
        }
        return s;
    }
    return std::unexpected("ERR_CONNECT_FAILED: " + errno_text(last_error));
}

ReadOutcome read_with_timeout(int fd, std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) {
    // Under load the data is usually there already: try before waiting.
    bool waited = false;
    for (;;) {
        // `buf` must not be empty: a zero-length recv returns 0, which would be reported as
        // closed.
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) return {ReadStatus::data, static_cast<std::size_t>(n), {}};
        if (n == 0) return {ReadStatus::closed, 0, {}};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {ReadStatus::error, 0, errno_text(errno)};
        // Readiness without data after a wait counts as a time-out, so there is no second full
        // wait.
        if (waited) return {ReadStatus::timeout, 0, {}};
        pollfd p{fd, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) return {ReadStatus::timeout, 0, {}};
        if (rc < 0) return {ReadStatus::error, 0, errno_text(errno)};
        // Poll also wakes on hang-up or error; the next recv turns that into closed or error.
        waited = true;
    }
}

std::expected<std::unique_ptr<LoggerLink>, std::string> TcpLoggerDialer::dial() {
    // Each dial resolves the name again and leaves the stored host unchanged, so it can be
    // repeated after a lost connection.
    auto s = connect_logger(host_, port_, deadline_);
    if (!s) return std::unexpected(s.error());
    return std::make_unique<TcpLoggerLink>(std::move(*s));
}

}  // namespace qv::capture
