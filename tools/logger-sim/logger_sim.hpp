// A simulated network CAN logger: a test peer, not a product feature.
//
// It serves the logger record stream (14-byte big-endian header, then the
// data bytes; see src/capture/logger_record.hpp for the grammar) on a
// loopback address. Its encoder is written apart from the receiver's decoder so
// that a fault in one is not mirrored by the other.
//
// In-process use (tests, benchmark): the caller drives the peer step by step,
//   auto server = Server::listen("127.0.0.1", 0);
//   auto conn = server->accept(2s);
//   conn->send(bytes, /*chunk=*/1);      // one byte per write
//   conn->close();                       // or: half a record, then close
//   server->go_down(); server->come_back();
// The program logger-sim (main.cpp) runs the same steps from its command line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace qv::logger_sim {

struct Record {
    std::uint64_t timestamp_us = 0;
    std::uint32_t id = 0;
    std::uint8_t flags = 0;  // bit 0 extended, 1 FD, 2 BRS, 3 ESI
    std::vector<std::uint8_t> data;
};

void append_record(std::vector<std::uint8_t>& out, const Record& r);
std::vector<std::uint8_t> encode_records(std::span<const Record> records);
// A whole file of records in the wire format.
std::expected<std::vector<std::uint8_t>, std::string> read_record_file(const std::string& path);

// Relative weights of the kinds of frame a generator makes.
struct Mix {
    unsigned classic = 1;   // 11-bit id, 0-8 bytes
    unsigned extended = 0;  // 29-bit id, 0-8 bytes
    unsigned fd = 0;        // FD, 12-64 bytes, some with BRS/ESI
    unsigned empty = 0;     // 11-bit id, no data bytes
    unsigned total() const { return classic + extended + fd + empty; }
};
// "classic=70,fd=20,extended=10,empty=5" (missing kinds weigh 0); empty text: classic only.
std::expected<Mix, std::string> parse_mix(std::string_view text);

// A reproducible stream of records with rising timestamps.
class RecordGenerator {
public:
    explicit RecordGenerator(Mix mix = {}, std::uint64_t seed = 1, std::uint64_t start_us = 1'000'000,
                             std::uint64_t step_us = 100);
    Record next();
    void append_next(std::vector<std::uint8_t>& out) { append_record(out, next()); }
    std::vector<Record> take(std::size_t n);
    // Records made so far.
    std::uint64_t produced() const { return produced_; }

private:
    Mix mix_;
    std::mt19937_64 rng_;
    std::uint64_t time_us_;
    std::uint64_t step_us_;
    std::uint64_t produced_ = 0;
};

// One accepted receiver.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Writes `bytes` in writes of `chunk` bytes (0: all at once), pausing `gap`
    // between writes. False when the receiver has gone.
    bool send(std::span<const std::uint8_t> bytes, std::size_t chunk = 0,
              std::chrono::microseconds gap = std::chrono::microseconds{0});
    // Writes `bytes` split at the given offsets (ascending, within the range).
    bool send_split(std::span<const std::uint8_t> bytes, std::span<const std::size_t> cuts);
    // Generated records at `frames_per_second` (0: as fast as the socket takes
    // them) until `count` records are sent or `stop` is set.
    bool stream(RecordGenerator& gen, double frames_per_second, std::uint64_t count,
                const std::atomic<bool>* stop = nullptr);
    // Orderly close (FIN).
    void close();
    // Close with a reset (RST) instead.
    void abort();
    // Waits until the receiver closes its end.
    bool wait_peer_closed(std::chrono::milliseconds timeout);
    int fd() const { return fd_; }

private:
    int fd_;
};

class Server {
public:
    // Listens on `host` ("127.0.0.1", "::1") at `port` (0: any free port).
    static std::expected<std::unique_ptr<Server>, std::string> listen(std::string host = "127.0.0.1",
                                                                      std::uint16_t port = 0);
    ~Server();

    std::uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }
    // The next receiver, or none after `timeout`.
    std::unique_ptr<Connection> accept(std::chrono::milliseconds timeout);
    // Stops listening: connection attempts are refused until come_back().
    void go_down();
    std::expected<void, std::string> come_back();
    bool is_up() const { return fd_.load() >= 0; }

private:
    Server(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}
    std::expected<void, std::string> open();
    std::string host_;
    std::uint16_t port_;
    std::atomic<int> fd_{-1};
};

}  // namespace qv::logger_sim
