// logger-sim: serves the logger record stream on a loopback address.
//
//   logger-sim [--listen HOST:PORT] [--rate FPS] [--count N] [--mix SHARES]
//              [--seed N] [--chunk BYTES] [--file PATH] [--keep-open] [--wait-signal]
//              [--close-mid-record N] [--script STEPS] [--connections N] [--trace PATH]
//
//   --listen            127.0.0.1:2518 by default; "[::1]:2518" for IPv6
//   --rate              frames per second; 0 (default) sends as fast as it can
//   --count             records per connection (default: unlimited)
//   --mix               "classic=70,fd=20,extended=10,empty=5" (default: classic only)
//   --chunk             split every write into pieces of this many bytes
//   --file              send this file of records instead of generated ones
//   --keep-open         after the file, hold the connection open (a logger on a
//                       quiet bus) until the script step ends or the program is ended
//   --wait-signal       send the file only once SIGUSR1 arrives, so that a watcher
//                       sees the receiver ready first
//   --close-mid-record  after N records send half of the next one and close
//   --script            "up:5s,down:2s,up:10s": serve one connection for 5 s,
//                       refuse connections for 2 s, serve again for 10 s.
//                       Without a script: serve connections one after another.
//   --connections       without a script: end after serving N connections, so
//                       that later connection attempts are refused
//   --trace             stream the records of this file (the wire format) over
//                       and over instead of generated ones, at --rate, each pass
//                       shifted in time to follow the last
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logger_sim.hpp"

using namespace qv::logger_sim;
using namespace std::chrono;

namespace {

volatile std::sig_atomic_t go_signal = 0;

void on_go_signal(int) { go_signal = 1; }

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 2518;
    double rate = 0;
    std::uint64_t count = UINT64_MAX;
    Mix mix;
    std::uint64_t seed = 1;
    std::size_t chunk = 0;
    std::string file;
    std::string trace;
    bool keep_open = false;
    bool wait_signal = false;
    long close_mid_record = -1;
    std::vector<std::pair<bool, milliseconds>> script;  // (up, duration)
    std::uint64_t connections = UINT64_MAX;
};

bool parse_uint(std::string_view s, std::uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
}

bool parse_duration(std::string_view s, milliseconds& out) {
    std::uint64_t v = 0;
    if (s.ends_with("ms") && parse_uint(s.substr(0, s.size() - 2), v)) return out = milliseconds(v), true;
    if (s.ends_with("s") && parse_uint(s.substr(0, s.size() - 1), v)) return out = seconds(v), true;
    return false;
}

bool parse_script(std::string_view s, Options& o) {
    while (!s.empty()) {
        const auto comma = s.find(',');
        const std::string_view step = s.substr(0, comma);
        s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
        const auto colon = step.find(':');
        if (colon == std::string_view::npos) return false;
        const std::string_view kind = step.substr(0, colon);
        milliseconds d{};
        if ((kind != "up" && kind != "down") || !parse_duration(step.substr(colon + 1), d)) return false;
        o.script.emplace_back(kind == "up", d);
    }
    return true;
}

bool parse_listen(std::string_view s, Options& o) {
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = s.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::uint64_t port = 0;
    if (!parse_uint(s.substr(colon + 1), port) || port > 65535) return false;
    o.host = std::string(host);
    o.port = static_cast<std::uint16_t>(port);
    return true;
}

int usage() {
    std::fputs(
        "usage: logger-sim [--listen HOST:PORT] [--rate FPS] [--count N] [--mix SHARES] [--seed N]\n"
        "                  [--chunk BYTES] [--file PATH] [--keep-open] [--wait-signal]\n"
        "                  [--close-mid-record N] [--script STEPS] [--connections N] [--trace PATH]\n",
        stderr);
    return 2;
}

// Serves one connection until `until` (or its records are out).
void serve(Connection& c, const Options& o, RecordGenerator& gen, steady_clock::time_point until) {
    std::atomic<bool> stop{false};
    std::thread timer([&] {
        while (!stop && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
        stop = true;
    });
    if (!o.file.empty()) {
        // A receiver that only looks in and leaves (as a reachability check does) gets nothing.
        bool gone = false;
        while (o.wait_signal && !go_signal && !stop && !gone) gone = c.wait_peer_closed(milliseconds(10));
        if (!gone) {
            if (auto bytes = read_record_file(o.file))
                c.send(*bytes, o.chunk);
            else
                std::fprintf(stderr, "logger-sim: %s\n", bytes.error().c_str());
        }
        while (o.keep_open && !stop && !gone) gone = c.wait_peer_closed(milliseconds(10));
    } else if (o.close_mid_record >= 0) {
        std::vector<std::uint8_t> buf;
        for (long i = 0; i < o.close_mid_record; ++i) gen.append_next(buf);
        std::vector<std::uint8_t> last;
        gen.append_next(last);
        buf.insert(buf.end(), last.begin(), last.begin() + static_cast<long>(last.size() / 2));
        c.send(buf, o.chunk);
    } else if (o.chunk != 0) {
        for (std::uint64_t i = 0; i < o.count && !stop; ++i) {
            std::vector<std::uint8_t> buf;
            gen.append_next(buf);
            if (!c.send(buf, o.chunk)) break;
            if (o.rate > 0) std::this_thread::sleep_for(duration<double>(1.0 / o.rate));
        }
    } else {
        c.stream(gen, o.rate, o.count, &stop);
    }
    stop = true;
    timer.join();
    c.close();
    // The running total lets a watcher compare what was sent with what arrived.
    if (o.file.empty() && o.close_mid_record < 0) {
        std::printf("logger-sim: %llu records sent\n", static_cast<unsigned long long>(gen.produced()));
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::signal(SIGUSR1, on_go_signal);
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool has_value = i + 1 < argc;
        const std::string_view v = has_value ? argv[i + 1] : "";
        std::uint64_t n = 0;
        if (a == "--listen" && has_value && parse_listen(v, o))
            ++i;
        else if (a == "--rate" && has_value && parse_uint(v, n))
            o.rate = static_cast<double>(n), ++i;
        else if (a == "--count" && has_value && parse_uint(v, n))
            o.count = n, ++i;
        else if (a == "--seed" && has_value && parse_uint(v, n))
            o.seed = n, ++i;
        else if (a == "--chunk" && has_value && parse_uint(v, n))
            o.chunk = n, ++i;
        else if (a == "--close-mid-record" && has_value && parse_uint(v, n))
            o.close_mid_record = static_cast<long>(n), ++i;
        else if (a == "--connections" && has_value && parse_uint(v, n))
            o.connections = n, ++i;
        else if (a == "--file" && has_value)
            o.file = std::string(v), ++i;
        else if (a == "--trace" && has_value)
            o.trace = std::string(v), ++i;
        else if (a == "--keep-open")
            o.keep_open = true;
        else if (a == "--wait-signal")
            o.wait_signal = true;
        else if (a == "--script" && has_value && parse_script(v, o))
            ++i;
        else if (a == "--mix" && has_value) {
            auto mix = parse_mix(v);
            if (!mix) return std::fprintf(stderr, "logger-sim: %s\n", mix.error().c_str()), 2;
            o.mix = *mix;
            ++i;
        } else {
            return usage();
        }
    }
    auto server = Server::listen(o.host, o.port);
    if (!server) return std::fprintf(stderr, "logger-sim: %s\n", server.error().c_str()), 1;
    const bool v6 = o.host.find(':') != std::string::npos;
    std::printf("logger-sim listening on %s%s%s:%u\n", v6 ? "[" : "", o.host.c_str(), v6 ? "]" : "",
                static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);
    RecordGenerator gen(o.mix, o.seed);
    if (!o.trace.empty()) {
        auto bytes = read_record_file(o.trace);
        if (!bytes) return std::fprintf(stderr, "logger-sim: %s\n", bytes.error().c_str()), 1;
        auto records = parse_records(*bytes);
        if (!records) return std::fprintf(stderr, "logger-sim: %s: %s\n", o.trace.c_str(), records.error().c_str()), 1;
        if (records->empty()) return std::fprintf(stderr, "logger-sim: %s holds no record\n", o.trace.c_str()), 1;
        for (std::size_t k = 1; k < records->size(); ++k)
            if ((*records)[k].timestamp_us < (*records)[k - 1].timestamp_us)
                return std::fprintf(stderr, "logger-sim: %s: time falls at record %zu\n", o.trace.c_str(), k), 1;
        gen = RecordGenerator(std::move(*records));
    }
    if (o.script.empty()) {
        for (std::uint64_t served = 0; served < o.connections;) {
            auto c = (*server)->accept(hours(24));
            if (!c) continue;
            serve(*c, o, gen, steady_clock::time_point::max());
            ++served;
        }
        return 0;
    }
    for (const auto& [up, d] : o.script) {
        const auto until = steady_clock::now() + d;
        if (!up) {
            (*server)->go_down();
            std::this_thread::sleep_until(until);
            if (auto r = (*server)->come_back(); !r)
                return std::fprintf(stderr, "logger-sim: %s\n", r.error().c_str()), 1;
            continue;
        }
        while (steady_clock::now() < until) {
            const auto left = duration_cast<milliseconds>(until - steady_clock::now());
            auto c = (*server)->accept(std::max(left, milliseconds(1)));
            if (c) serve(*c, o, gen, until);
        }
    }
    return 0;
}
