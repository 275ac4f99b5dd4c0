// The logger receiver fed by the simulated logger at full speed over loopback.
//
// Reports decoded frames per second (wall clock) and the receiver thread's CPU
// time per frame, for classic frames and for a classic/FD/extended mix, plus
// the decoder alone on an in-memory stream (no socket, no JSON) to show where
// the time goes. Every frame goes the whole way: read, decode, batch,
// `can-frame-batch` text (packed columns), event sink.
//
//   bench_capture_receiver [frames]     (default 20,000,000 per run)
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "capture/live_source.hpp"
#include "capture/logger_receiver.hpp"
#include "logger_sim.hpp"

using namespace std::chrono;
namespace sim = qv::logger_sim;
using namespace qv::capture;

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Takes the JSON text and drops it, as a fast interface would queue it.
class CountingSink final : public qv::core::EventSink {
public:
    void emit(std::string_view event, std::string payload) override {
        if (event == "can-frame-batch") {
            batches.fetch_add(1, std::memory_order_relaxed);
            json_bytes.fetch_add(payload.size(), std::memory_order_relaxed);
        }
    }
    std::atomic<std::uint64_t> batches{0}, json_bytes{0};
};

struct Result {
    std::uint64_t frames = 0, bytes = 0, batches = 0, json_bytes = 0;
    double wall = 0, cpu = 0;
};

// A buffer of records that the sender writes over and over.
std::vector<std::uint8_t> make_stream(sim::Mix mix, std::size_t records) {
    sim::RecordGenerator gen(mix, 99);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < records; ++i) gen.append_next(out);
    return out;
}

Result run_over_loopback(sim::Mix mix, std::uint64_t target_frames) {
    constexpr std::size_t kChunkRecords = 65536;
    const auto chunk = make_stream(mix, kChunkRecords);
    const std::uint64_t rounds = (target_frames + kChunkRecords - 1) / kChunkRecords;
    const std::uint64_t total_frames = rounds * kChunkRecords;

    auto server = sim::Server::listen("127.0.0.1", 0);
    if (!server) {
        std::fprintf(stderr, "listen: %s\n", server.error().c_str());
        std::exit(1);
    }
    qv::core::AppState state;
    CountingSink sink;
    auto control = source_control(state);
    auto gen = claim_source(state, *control);
    LoggerReceiverSetup setup{"127.0.0.1", (*server)->port(), SourceHandles::from(state, control, *gen), &sink,
                              write_stderr_line};
    TcpLoggerDialer dialer("127.0.0.1", (*server)->port());
    std::atomic<bool> up{false};
    Result r;
    std::thread receiver([&] {
        const double c0 = thread_cpu_seconds();
        run_logger_receiver(setup, dialer, qv::capture::system_clock(), [&](auto res) {
            if (!res) std::fprintf(stderr, "connect: %s\n", res.error().c_str());
            up = true;
        });
        r.cpu = thread_cpu_seconds() - c0;
    });
    auto conn = (*server)->accept(seconds(5));
    while (!up) std::this_thread::sleep_for(milliseconds(1));
    const auto t0 = steady_clock::now();
    for (std::uint64_t i = 0; i < rounds; ++i) conn->send(chunk);
    while (state.frames_received->get() < total_frames) std::this_thread::sleep_for(microseconds(200));
    r.wall = duration<double>(steady_clock::now() - t0).count();
    disconnect_source(state);
    receiver.join();
    r.frames = state.frames_received->get();
    r.bytes = state.bytes_received->get();
    r.batches = sink.batches;
    r.json_bytes = sink.json_bytes;
    return r;
}

Result decode_only(sim::Mix mix, std::uint64_t target_frames) {
    const auto stream = make_stream(mix, 65536);
    RecordAssembler assembler;
    qv::core::FrameBatch batch;
    Result r;
    const double c0 = thread_cpu_seconds();
    const auto t0 = steady_clock::now();
    while (r.frames < target_frames) {
        std::size_t off = 0;
        while (off < stream.size()) {
            const std::size_t n = std::min(kReadBufferSize, stream.size() - off);
            std::copy_n(stream.data() + off, n, assembler.read_space().data());
            off += n;
            r.frames += assembler.consume(n, batch, [&](std::uint64_t d) {
                r.frames += d;
                batch.clear();
            });
        }
        r.bytes += stream.size();
    }
    r.wall = duration<double>(steady_clock::now() - t0).count();
    r.cpu = thread_cpu_seconds() - c0;
    return r;
}

void print(const char* name, const Result& r) {
    std::printf(
        "%-34s %11llu frames  %7.2f s  %6.2f M frames/s  receiver CPU %6.1f ns/frame"
        "  (%5.2f M frames per CPU-second)  %.1f B/frame on the wire",
        name, static_cast<unsigned long long>(r.frames), r.wall, r.frames / r.wall / 1e6,
        r.cpu / static_cast<double>(r.frames) * 1e9, r.frames / r.cpu / 1e6,
        static_cast<double>(r.bytes) / static_cast<double>(r.frames));
    if (r.batches) {
        std::printf("  %llu batches, %.0f B JSON/frame", static_cast<unsigned long long>(r.batches),
                    static_cast<double>(r.json_bytes) / static_cast<double>(r.frames));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20'000'000;
    const sim::Mix classic{1, 0, 0};
    const sim::Mix mixed{70, 10, 20};
    print("decode only, classic (in memory)", decode_only(classic, frames));
    print("receiver, classic, loopback", run_over_loopback(classic, frames));
    print("receiver, 70/10/20 classic/ext/FD", run_over_loopback(mixed, frames / 2));
    // A saturated 1 Mbit/s classic bus: at most 9,009 8-byte frames/s with
    // 11-bit identifiers (111 bits each without stuffing).
    const double saturated_bus = 9009.0;
    const Result c = run_over_loopback(classic, frames / 2);
    std::printf("a saturated 1 Mbit/s bus (%.0f 8-byte frames/s) costs %.3f %% of one core\n", saturated_bus,
                saturated_bus * c.cpu / static_cast<double>(c.frames) * 100.0);
    return 0;
}
