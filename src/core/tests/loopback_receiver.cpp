/*
 * Runs a one-thread HTTP server for tests: the constructor opens the listening socket and starts
 * serve, which accepts one connection at a time and passes it to handle. That reads one whole
 * request, replies, and appends it to requests_. The test's thread collects copies through
 * wait_for or requests. mutex_ guards requests_ and stop_, and cv_ announces each new request.
 * serve polls in short steps so that it notices stop_, which the destructor sets before joining.
 */
#include "loopback_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace qv::test {

LoopbackReceiver::LoopbackReceiver() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname below reads back which.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("bind failed");
    if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since serve needs the listening socket ready.
    thread_ = std::thread([this] { serve(); });
}

LoopbackReceiver::~LoopbackReceiver() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // Joined without the lock, which serve needs to see stop_, and before the close, as serve
    // still polls that descriptor.
    thread_.join();
    ::close(listen_fd_);
}

std::string LoopbackReceiver::dsn(const std::string& key, const std::string& project) const {
    return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + "/" + project;
}

// On time-out this returns what has arrived, possibly fewer than n, so callers must check the
// size.
std::vector<HttpRequest> LoopbackReceiver::wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
    return requests_;
}

std::vector<HttpRequest> LoopbackReceiver::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackReceiver::serve() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
        }
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
        ::close(fd);
    }
}

void LoopbackReceiver::handle(int fd) {
    std::string data;
    char buf[8192];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::size_t header_end = std::string::npos;
    std::size_t content_length = 0;
    HttpRequest req;
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
        if (header_end == std::string::npos) {
            // Searches all data so far, because the blank line may be split between two reads.
            header_end = data.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            std::string head = data.substr(0, header_end);
            std::size_t line_end = head.find("\r\n");
            std::string request_line = head.substr(0, line_end);
            auto sp1 = request_line.find(' ');
            auto sp2 = request_line.find(' ', sp1 + 1);
            req.method = request_line.substr(0, sp1);
            // For "POST /a HTTP/1.1" the spaces are at 4 and 7, so this takes 7 - 4 - 1 = 2
            // characters from position 5: "/a".
            req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
            while (pos < head.size()) {
                std::size_t e = head.find("\r\n", pos);
                if (e == std::string::npos) e = head.size();
                std::string line = head.substr(pos, e - pos);
                auto colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string name = line.substr(0, colon);
                    // Header names ignore case, and the lookups below use lower case. The unsigned
                    // char cast is needed because tolower is undefined for negative values.
                    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    std::string value = line.substr(colon + 1);
                    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
                    req.headers[name] = value;
                }
                pos = e + 2;
            }
            if (auto it = req.headers.find("content-length"); it != req.headers.end())
                content_length = std::stoul(it->second);
            // A client that sends Expect may hold back the body until it gets this interim reply.
            if (auto it = req.headers.find("expect"); it != req.headers.end()) {
                const char* cont = "HTTP/1.1 100 Continue\r\n\r\n";
                ::send(fd, cont, std::strlen(cont), MSG_NOSIGNAL);
            }
        }
        // The 4 is the blank line's "\r\n\r\n". Without a content-length the body counts as empty,
        // and the headers alone complete the request.
        if (data.size() >= header_end + 4 + content_length) break;
    }
    req.body = data.substr(header_end + 4, content_length);
    const char* reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    ::send(fd, reply, std::strlen(reply), MSG_NOSIGNAL);
    {
        // Recorded after the reply was sent, so a test woken by wait_for knows the answer has
        // already gone out.
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(req));
    }
    cv_.notify_all();
}

}  // namespace qv::test
