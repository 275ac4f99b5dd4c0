// Pass-thru receive benchmark. Figures only; never gates CI.
//
//  1. throughput: the simulated library floods classic 8-byte frames; the real
//     passrelay-64 pumps them and the desktop connection task reads them
//     (ReadMessages 25 ms / 256 / 64), converts them and emits `can-frame-batch`
//     events, until N frames have reached the event sink.
//  2. latency: one frame due at connect; time from `begin_j2534_session` to the
//     first `can-frame-batch` (the client's fixed 500 ms start-up wait included).
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>

#include "j2534/session.hpp"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

// Takes frame batches as the shell takes them from a live source (the packed
// columns written into a fresh buffer) and counts them.
class CountingSink final : public core::EventSink {
public:
    void emit(std::string_view, std::string) override {}
    void emit_frames(std::string_view event, std::span<const core::CanFrame> frames) override {
        if (event != "can-frame-batch") return;
        std::string columns;
        core::write_can_frame_columns(columns, frames);
        std::lock_guard lock(mutex_);
        if (frames_ == 0) first_ = Clock::now();
        frames_ += frames.size();
        bytes_ += columns.size();
        ++batches_;
        last_ = Clock::now();
        changed_.notify_all();
    }
    bool wait_frames(std::uint64_t n, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return frames_ >= n; });
    }
    std::uint64_t frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t frames_ = 0, bytes_ = 0, batches_ = 0;
    Clock::time_point first_{}, last_{};
};

j2534::SessionEnv env_for(CountingSink& sink, const char* library) {
    j2534::SessionEnv env;
    env.events = &sink;
    env.log = [](std::string_view) {};
    env.locate_bridge = [](std::uint8_t) -> std::expected<std::string, std::string> {
        return std::string(PASSRELAY_64);
    };
    env.scan_devices = [library] {
        j2534::J2534DeviceInfo d;
        d.name = "Sim";
        d.dll_path = library;
        d.available = true;
        return std::vector<j2534::J2534DeviceInfo>{d};
    };
    return env;
}

j2534::J2534Config config() {
    j2534::J2534Config c;
    c.device_name = "Sim";
    c.baud_rate = 500000;
    return c;
}

void throughput(const char* label, const char* library, std::uint64_t frames) {
    ::setenv("SIM_PASSTHRU_SCRIPT", ("flood " + std::to_string(frames * 100) + " len=8").c_str(), 1);
    CountingSink sink;
    core::J2534State state;
    if (!j2534::begin_j2534_session(config(), state, env_for(sink, library))) {
        std::printf("%s: connect failed\n", label);
        return;
    }
    bool ok = sink.wait_frames(frames, std::chrono::seconds(60));
    core::stop_j2534_session(state);
    j2534::wait_j2534_idle(state, std::chrono::seconds(20));
    std::lock_guard lock(sink.mutex_);
    double s = std::chrono::duration<double>(sink.last_ - sink.first_).count();
    std::printf(
        "%s: %llu frames in %llu batches, %.3f s from first to last batch: %.0f frames/s, %.1f MB/s of "
        "packed columns%s\n",
        label, static_cast<unsigned long long>(sink.frames_), static_cast<unsigned long long>(sink.batches_), s,
        s > 0 ? sink.frames_ / s : 0.0, s > 0 ? sink.bytes_ / s / 1e6 : 0.0, ok ? "" : " (timed out)");
    ::unsetenv("SIM_PASSTHRU_SCRIPT");
}

void latency(int runs) {
    ::setenv("SIM_PASSTHRU_SCRIPT", "rx 123#0102030405060708 at=0", 1);
    double best = 1e9, sum = 0;
    int ok = 0;
    for (int i = 0; i < runs; ++i) {
        CountingSink sink;
        core::J2534State state;
        auto t0 = Clock::now();
        if (!j2534::begin_j2534_session(config(), state, env_for(sink, SIM_PASSTHRU_04))) continue;
        if (sink.wait_frames(1, std::chrono::seconds(20))) {
            double ms = std::chrono::duration<double, std::milli>(sink.first_ - t0).count();
            best = std::min(best, ms);
            sum += ms;
            ++ok;
        }
        core::stop_j2534_session(state);
        j2534::wait_j2534_idle(state, std::chrono::seconds(20));
    }
    ::unsetenv("SIM_PASSTHRU_SCRIPT");
    if (ok) std::printf("connect to first frame: best %.1f ms, mean %.1f ms over %d runs\n", best, sum / ok, ok);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
    ::setenv("SIM_PASSTHRU_TRACE", "", 1);
    throughput("api 04.04", SIM_PASSTHRU_04, frames);
    throughput("api 05.00", SIM_PASSTHRU_05, frames);
    latency(5);
    return 0;
}
