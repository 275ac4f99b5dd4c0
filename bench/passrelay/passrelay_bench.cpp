// Bridge throughput benchmark. Figures only; never gates CI.
//
//  1. end to end: the simulated library floods N frames; the desktop's bridge client
//     starts the bridge and sends ReadMessages (25 ms, as the desktop receive loop
//     does), reading every answer with its own line and response readers.
//     The same from the simulated libusb's gs_usb adapter through the gs_usb worker.
//  2. the pieces alone: MessageList encoding, response reading, receive-buffer push/drain.
//
//   passrelay_bench [frames=2000000] [only] [trials=3]
// `only` keeps the runs whose description contains it ("04.04, 8-byte", "gs_usb",
// "pieces", ...); each end-to-end figure is the median of `trials` runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <stdlib.h>

#include "bridge_process.hpp"
#include "client/bridge_client.hpp"
#include "runtime/rx_buffer.hpp"
#include "protocol/request_writer.hpp"
#include "protocol/response_reader.hpp"
#include "protocol/response_writer.hpp"

using namespace passrelay;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct E2eResult {
    double frames_per_s = 0;
    int requests = 0;
    std::uint64_t frames = 0;
    bool ok = false;
};

// Reads as the desktop receive loop does, through the desktop's own bridge client
// (its line reader and response reader): ReadMessages with a 25 ms wait, until the
// stream ends. The adapter floods faster than any bridge drains (frames beyond the
// buffer are dropped and counted by the bridge, whose overflow notice is skipped
// here), so the figure is the rate at which frames reach the client while the
// buffer stays full: from the first full answer to the last non-empty one.
E2eResult read_flood(client::BridgeClient& c, std::uint32_t batch, std::uint32_t drains) {
    E2eResult r;
    std::uint64_t got = 0;
    auto t0 = Clock::now();
    auto last = t0;
    bool warm = false;  // the clock starts after the first full answer
    while (seconds_since(t0) < 60) {
        auto l = c.read_bridge_messages(25, batch, drains);
        if (!l) {
            if (l.error().starts_with("Native CAN RX overflow")) continue;
            std::fprintf(stderr, "read failed: %s\n", l.error().c_str());
            return r;
        }
        if (l->empty()) {
            if (got > 0) break;
            continue;
        }
        if (!warm) {
            warm = true;
            t0 = last = Clock::now();
            got = 1;  // only "got > 0" matters before counting starts
            continue;
        }
        if (got == 1 && r.requests == 0) got = 0;
        got += l->size();
        last = Clock::now();
        ++r.requests;
    }
    double s = std::chrono::duration<double>(last - t0).count();
    c.stop_bridge();
    r.ok = got > 0;
    r.frames = got;
    r.frames_per_s = static_cast<double>(got) / s;
    return r;
}

// The bridge child inherits the environment: its simulated device is set there.
void set_env(const std::vector<std::string>& env) {
    for (const auto& e : env) {
        const auto eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
}
void unset_env(const std::vector<std::string>& env) {
    for (const auto& e : env) ::unsetenv(e.substr(0, e.find('=')).c_str());
}

E2eResult end_to_end(const char* library, std::uint64_t frames, int len, std::uint32_t batch, std::uint32_t drains,
                     const std::vector<std::string>& extra_env) {
    std::vector<std::string> env = extra_env;
    env.push_back("SIM_PASSTHRU_SCRIPT=flood " + std::to_string(frames) + " len=" + std::to_string(len));
    env.push_back("SIM_PASSTHRU_TRACE=");
    set_env(env);
    client::BridgeClient c;
    auto started = c.start_bridge_at(PASSRELAY_64, 64);
    unset_env(env);
    if (!started) return {};
    if (!c.open_channel(library, 5, 500000, 0)) return {};
    return read_flood(c, batch, drains);
}

// gs_usb: the simulated libusb's adapter floods numbered frames (24 bytes each with
// hardware time stamps, 80 for FD) into the bridge's 4096-byte bulk reads.
E2eResult end_to_end_gs_usb(std::uint64_t frames, bool fd, std::uint32_t batch, std::uint32_t drains) {
    testing_support::TempDir dir;
    const std::string script = dir.file("adapter.script");
    {
        std::FILE* f = std::fopen(script.c_str(), "w");
        if (!f) return {};
        std::fprintf(f, "device 1d50:606f\nflood %llu%s\n", static_cast<unsigned long long>(frames),
                     fd ? " len=64 fd" : "");
        std::fclose(f);
    }
    const std::vector<std::string> env = {"LD_LIBRARY_PATH=" SIM_LIBUSB_DIR_64, "SIM_LIBUSB_SCRIPT=" + script};
    set_env(env);
    client::BridgeClient c;
    auto started = c.start_bridge_at(PASSRELAY_64, 64);
    unset_env(env);
    if (!started) return {};
    CanOpenOptions options{500000, std::nullopt, std::nullopt, false};
    if (fd) options.data_bitrate = 2000000;
    if (!c.open_native_can("gs_usb:1d50:606f:*", options)) return {};
    return read_flood(c, batch, drains);
}

int g_trials = 3;

// The median of g_trials runs.
template <class Run>
void report_median(const char* what, Run run) {
    std::vector<E2eResult> trials;
    for (int t = 0; t < g_trials; ++t) trials.push_back(run());
    std::sort(trials.begin(), trials.end(),
              [](const E2eResult& a, const E2eResult& b) { return a.frames_per_s < b.frames_per_s; });
    const auto& res = trials[trials.size() / 2];
    std::printf("end to end, %s: %s%.0f frames/s (%llu frames in %d answers)\n", what, res.ok ? "" : "(failed) ",
                res.frames_per_s, static_cast<unsigned long long>(res.frames), res.requests);
}

std::vector<CanMessage> make_messages(std::size_t n, std::size_t len) {
    std::vector<CanMessage> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i].timestamp_us = 1'700'000'000'000ULL + i * 100;
        v[i].arb_id = v[i].raw_arb_id = 0x18DAF110;
        v[i].extended = true;
        v[i].rx_status = 0x100;
        v[i].data.assign(len, static_cast<std::uint8_t>(i));
        v[i].data_size = static_cast<std::uint32_t>(4 + len);
        v[i].protocol_id = 5;
    }
    return v;
}

void pieces(std::size_t len) {
    const std::size_t n = 4096;
    auto msgs = make_messages(n, len);
    ResponseData payload = data::MessageList{msgs};
    Response resp = ok_response(payload);
    std::string line;
    int rounds = 0;
    auto t0 = Clock::now();
    while (seconds_since(t0) < 1.0) {
        line.clear();
        append_response(line, 42, resp);
        ++rounds;
    }
    double enc = static_cast<double>(rounds) * n / seconds_since(t0);

    rounds = 0;
    t0 = Clock::now();
    while (seconds_since(t0) < 1.0) {
        auto r = read_response(line);
        if (!r) std::abort();
        ++rounds;
    }
    double dec = static_cast<double>(rounds) * n / seconds_since(t0);

    auto buf = make_rx_buffer(65536, 4096);
    std::uint64_t moved = 0;
    t0 = Clock::now();
    while (seconds_since(t0) < 1.0) {
        for (int k = 0; k < 16; ++k) rx_buffer_push(buf, std::vector<CanMessage>(msgs.begin(), msgs.begin() + 256));
        moved += rx_buffer_drain(buf, 4096, SIZE_MAX).size();
    }
    double ring = static_cast<double>(moved) / seconds_since(t0);
    std::printf(
        "  %2zu-byte payload: encode %.2f M msg/s (%zu-byte line for %zu), decode %.2f M msg/s, "
        "buffer push+drain %.2f M msg/s (copies included)\n",
        len, enc / 1e6, line.size(), n, dec / 1e6, ring / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
    // Only the runs whose description holds this text ("pieces" for the pieces).
    const std::string only = argc > 2 ? argv[2] : "";
    const auto wanted = [&](std::string_view what) {
        return only.empty() || what.find(only) != std::string_view::npos;
    };
    if (argc > 3) g_trials = std::max(1, std::atoi(argv[3]));
    std::printf("passrelay bench: %llu frames per end-to-end run\n", static_cast<unsigned long long>(frames));
    struct Run {
        const char* what;
        const char* lib;
        int len;
        std::uint32_t batch, drains;
        std::vector<std::string> env;
    } runs[] = {
        {"04.04, 8-byte frames, default tuning", SIM_PASSTHRU_04, 8, 256, 256, {}},
        {"05.00, 8-byte frames, default tuning", SIM_PASSTHRU_05, 8, 256, 256, {}},
        {"04.04, 64-byte frames, default tuning", SIM_PASSTHRU_04, 64, 256, 256, {}},
        {"04.04, 8-byte frames, desktop request (256 x 64)", SIM_PASSTHRU_04, 8, 256, 64, {}},
    };
    for (const auto& r : runs)
        if (wanted(r.what))
            report_median(r.what, [&] { return end_to_end(r.lib, frames, r.len, r.batch, r.drains, r.env); });
    struct GsRun {
        const char* what;
        bool fd;
        std::uint32_t batch, drains;
    } gs_runs[] = {
        {"gs_usb, classic 8-byte frames, default tuning", false, 256, 256},
        {"gs_usb, classic 8-byte frames, desktop request (256 x 64)", false, 256, 64},
        {"gs_usb, FD 64-byte frames, default tuning", true, 256, 256},
    };
    for (const auto& r : gs_runs)
        if (wanted(r.what)) report_median(r.what, [&] { return end_to_end_gs_usb(frames, r.fd, r.batch, r.drains); });
    if (wanted("pieces")) {
        std::printf("pieces (4096 messages per line):\n");
        pieces(8);
        pieces(64);
    }
    return 0;
}
