// A small HTTP/1.1 receiver on 127.0.0.1 for the crash-report tests: accepts
// connections on a thread of its own, records each request and answers
// "200 OK" (Connection: close).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

class LoopbackReceiver {
public:
    LoopbackReceiver();  // binds 127.0.0.1:<free port> and starts
    ~LoopbackReceiver();
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    int port() const { return port_; }
    // "http://<key>@127.0.0.1:<port>/<project>"
    std::string dsn(const std::string& key = "testkey", const std::string& project = "42") const;
    // Waits until at least `n` requests have arrived (or the time-out).
    std::vector<HttpRequest> wait_for(std::size_t n, std::chrono::milliseconds timeout);
    std::vector<HttpRequest> requests();

private:
    void serve();
    void handle(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<HttpRequest> requests_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace qv::test
