// TCP plumbing of the logger receiver: the connect with one deadline over name
// resolution and every attempt, TCP keepalive, reads with a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qv::capture {

inline constexpr std::chrono::milliseconds kConnectDeadline{5000};

// An owned socket descriptor.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket&& o) noexcept : fd_(o.release()) {}
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// "host:port", with an IPv6 literal (with or without a zone) in brackets:
// "[::1]:2518", "[fe80::1%eth0]:2518", "logger.local:2518".
std::string format_endpoint(std::string_view host, std::uint16_t port);

// Connects to the logger. Host and port are resolved separately, so a bare
// IPv6 literal (also with a zone) works; a bracketed literal is accepted too.
// Resolution and every attempt share one deadline. Errors:
//   "ERR_CONNECTION_TIMEOUT"
//   "ERR_CONNECT_FAILED: <system text>"             (last attempt's error)
//   "ERR_CONNECT_FAILED: failed to configure TCP keepalive: <system text>"
// The socket is non-blocking.
std::expected<Socket, std::string> connect_logger(std::string_view host, std::uint16_t port,
                                                  std::chrono::milliseconds deadline = kConnectDeadline);

// TCP keepalive with the first setting the system accepts: idle 2 s, interval
// 1 s, 3 probes; then idle 2 s, interval 1 s; then idle 2 s. The last refusal is
// the error.
std::expected<void, std::string> configure_tcp_keepalive(int fd);

enum class ReadStatus { data, timeout, closed, error };
struct ReadOutcome {
    ReadStatus status = ReadStatus::timeout;
    std::size_t size = 0;
    std::string error;  // for ReadStatus::error
};

// Reads at most buf.size() bytes, waiting at most `timeout` for the first.
ReadOutcome read_with_timeout(int fd, std::span<std::uint8_t> buf, std::chrono::milliseconds timeout);

// One connection to a logger, as the receive loop sees it.
class LoggerLink {
public:
    virtual ~LoggerLink() = default;
    virtual ReadOutcome read(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) = 0;
};

// Makes connections to one logger.
class LoggerDialer {
public:
    virtual ~LoggerDialer() = default;
    virtual std::expected<std::unique_ptr<LoggerLink>, std::string> dial() = 0;
};

class TcpLoggerLink final : public LoggerLink {
public:
    explicit TcpLoggerLink(Socket s) : socket_(std::move(s)) {}
    ReadOutcome read(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) override {
        return read_with_timeout(socket_.fd(), buf, timeout);
    }
    int fd() const { return socket_.fd(); }

private:
    Socket socket_;
};

class TcpLoggerDialer final : public LoggerDialer {
public:
    TcpLoggerDialer(std::string host, std::uint16_t port, std::chrono::milliseconds deadline = kConnectDeadline)
        : host_(std::move(host)), port_(port), deadline_(deadline) {}
    std::expected<std::unique_ptr<LoggerLink>, std::string> dial() override;

private:
    std::string host_;
    std::uint16_t port_;
    std::chrono::milliseconds deadline_;
};

}  // namespace qv::capture
