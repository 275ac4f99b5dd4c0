// Crash reporting's inside, shared by its files: crash_endpoint.cpp (build
// settings, DSN), crash_event.cpp (event JSON, envelopes, times and ids),
// crash_sender.cpp (the sender thread), crash_fatal.cpp (the async-signal-safe
// recorder of fatal errors) and crash_report.cpp (the entry points).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/crash_report.hpp"

#ifndef QUORVANE_VERSION
#define QUORVANE_VERSION "0.0.0"
#endif
#ifndef QUORVANE_CRASH_ENDPOINT
#define QUORVANE_CRASH_ENDPOINT ""
#endif
#ifndef QUORVANE_IDENTIFIER
#define QUORVANE_IDENTIFIER "app.quorvane.desktop"
#endif

namespace qv::core::crash::detail {

// Async-signal-safe: pure arithmetic into `buf` (at least 32 bytes). Returns
// the length of "YYYY-MM-DDThh:mm:ss.uuuuuuZ".
int format_rfc3339(char* buf, std::int64_t secs, long usec);

using OJson = nlohmann::ordered_json;
OJson sdk_json();
OJson contexts_json();
// The fields every event carries, in a fixed order.
OJson event_base(std::string_view event_id, Level level, std::string_view release, std::string_view environment);
std::string dump(const OJson& j);

struct Job {
    std::string body;
    std::filesystem::path delete_on_delivery;  // a crash file, removed once accepted
};

// Posts queued envelopes on its own thread, one at a time.
class Client {
public:
    Client(Dsn dsn, Options opts);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const Dsn& dsn() const { return dsn_; }
    const Options& options() const { return opts_; }

    // Queues a job; dropped once the client stops.
    void enqueue(Job job);
    // Waits until every queued job has been attempted; false on time-out.
    bool flush(std::chrono::milliseconds timeout);
    // Flushes (bounded by `timeout`), drops what is left and joins the thread.
    void stop(std::chrono::milliseconds timeout);

private:
    void run();

    Dsn dsn_;
    Options opts_;
    std::string url_;
    std::string auth_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::deque<Job> queue_;
    std::size_t pending_ = 0;
    bool stopping_ = false;
    std::jthread thread_;
};

// The running client, if reporting is on (any thread).
std::shared_ptr<Client> client();
void set_client(std::shared_ptr<Client> c);
std::shared_ptr<Client> take_client();

// Prepares the pending file and the event prefix for a crash of this process.
void arm_fatal_recording(const std::filesystem::path& dir, const std::string& release, const std::string& environment);
void disarm_fatal_recording();
void install_fatal_handlers();
void remove_fatal_handlers();

}  // namespace qv::core::crash::detail
