// Test harness of the pass-thru connection: records events with their arrival
// time, sets the simulated PassThru library's scenario and trace for the
// bridges a test starts, reads the trace, and builds the session environment
// (the real passrelay-64, or passrelay-32 through a qemu-i386 wrapper).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_process.hpp"
#include "core/test_frames.hpp"
#include "j2534/session.hpp"

namespace qv::j2534::testing_harness {

using passrelay::testing_support::TempDir;
using Clock = std::chrono::steady_clock;

struct Event {
    std::string name;
    nlohmann::json payload;
    Clock::time_point at;
};

// Frame batches are taken as the shell takes them from every live source:
// through `emit_frames`, as packed column bytes (read back as frame records
// here); a batch sent as text through `emit` fails the test.
class Recorder final : public core::EventSink {
public:
    void emit(std::string_view event, std::string payload_json) override {
        if (event == "can-frame-batch") ADD_FAILURE() << "a frame batch sent as text: " << payload_json;
        record(event, nlohmann::json::parse(payload_json));
    }
    void emit_frames(std::string_view event, std::span<const core::CanFrame> frames) override {
        record(event, core::testing::columns_array(frames));
    }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> named(const std::string& name) {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    // "step/status" of every progress event, in order.
    std::vector<std::string> steps() {
        std::vector<std::string> out;
        for (auto& e : named("j2534-progress"))
            out.push_back(e.payload["step"].get<std::string>() + "/" + e.payload["status"].get<std::string>());
        return out;
    }
    // Waits until `pred(events)` holds; false after `timeout`.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
    }
    bool wait_final_status(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        return wait(
            [](const std::vector<Event>& ev) {
                for (auto& e : ev)
                    if (e.name == "connection-status" && !e.payload["active"].get<bool>()) return true;
                return false;
            },
            timeout);
    }
    std::size_t frame_count() { return frames_in(events()); }

    // Helpers for `wait` predicates, which run under the recorder's lock.
    static std::size_t frames_in(const std::vector<Event>& ev) {
        std::size_t n = 0;
        for (auto& e : ev)
            if (e.name == "can-frame-batch") n += e.payload.size();
        return n;
    }
    static std::size_t count_step(const std::vector<Event>& ev, const std::string& step_status) {
        std::size_t n = 0;
        for (auto& e : ev)
            if (e.name == "j2534-progress" &&
                e.payload["step"].get<std::string>() + "/" + e.payload["status"].get<std::string>() == step_status)
                ++n;
        return n;
    }

private:
    void record(std::string_view event, nlohmann::json payload) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload), Clock::now()});
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// Polls `fn` every 10 ms until it holds; false after `timeout`.
template <class Fn>
bool poll_until(Fn fn, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (fn()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fn();
}

// Lines the connection writes to standard error.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    LineLog fn() {
        return [this](std::string_view l) {
            std::lock_guard lock(mutex);
            lines.emplace_back(l);
        };
    }
    std::vector<std::string> matching(const std::string& prefix) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& l : lines)
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }
};

// The simulated library's scenario and call trace for bridges started while
// this object lives.
class SimScenario {
public:
    explicit SimScenario(const std::string& script) {
        std::ofstream(dir_.file("scenario")) << script;
        ::setenv("SIM_PASSTHRU_SCENARIO", dir_.file("scenario").c_str(), 1);
        ::setenv("SIM_PASSTHRU_TRACE", dir_.file("trace").c_str(), 1);
    }
    ~SimScenario() {
        ::unsetenv("SIM_PASSTHRU_SCENARIO");
        ::unsetenv("SIM_PASSTHRU_TRACE");
    }
    // Trace records of the named PassThru functions ("" = all).
    // The bridge keeps appending while a test polls (a read loop adds some
    // hundreds of lines a second), so one call reads only what the trace held
    // when it began, and parses only the lines of the function asked for: a
    // reader slower than the writer (a sanitized build on a loaded machine)
    // otherwise chased the end of the file and never returned.
    std::vector<nlohmann::json> calls(const std::string& fn = "") const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_.file("trace"), std::ios::binary);
        if (!in) return out;
        in.seekg(0, std::ios::end);
        const auto size = static_cast<std::streamoff>(in.tellg());
        if (size <= 0) return out;
        in.seekg(0);
        std::string text(static_cast<std::size_t>(size), '\0');
        in.read(text.data(), size);
        text.resize(static_cast<std::size_t>(in.gcount()));
        const std::string marker = "\"fn\":\"" + fn + "\"";
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string_view line(text.data() + start, end - start);
            start = end + 1;
            if (!fn.empty() && line.find(marker) == std::string_view::npos) continue;
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded()) continue;
            if (fn.empty() || j.value("fn", "") == fn) out.push_back(j);
        }
        return out;
    }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
};

// The bridge of a bitness: 64 natively; 32 natively or through qemu-i386 (a
// wrapper script that execs the emulator, so the started process stays the
// bridge). None when this machine cannot run it.
inline std::optional<std::string> bridge_for(std::uint8_t bits, const TempDir& dir) {
    if (bits == 64) return std::string(PASSRELAY_64);
#ifdef PASSRELAY_32
    auto runner = passrelay::testing_support::runner_for(PASSRELAY_32);
    if (!runner) return std::nullopt;
    if (runner->empty()) return std::string(PASSRELAY_32);
    std::string wrapper = dir.file("passrelay-32");
    std::ofstream(wrapper) << "#!/bin/sh\nexec " << (*runner)[0] << " " << PASSRELAY_32 << " \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    return wrapper;
#else
    (void)dir;
    return std::nullopt;
#endif
}

inline J2534DeviceInfo sim_device(const std::string& name, const std::string& path, std::uint8_t bits = 64) {
    J2534DeviceInfo d;
    d.name = name;
    d.dll_path = path;
    d.available = true;
    d.bitness = d.bridge_bitness = bits;
    d.supports_can = d.supports_kline = true;
    return d;
}

inline SessionEnv make_env(Recorder& rec, LogLines& log, std::vector<J2534DeviceInfo> devices,
                           std::optional<std::string> bridge32 = std::nullopt) {
    SessionEnv env;
    env.events = &rec;
    env.log = log.fn();
    env.scan_devices = [devices] { return devices; };
    env.locate_bridge = [bridge32](std::uint8_t bits) -> std::expected<std::string, std::string> {
        if (bits == 32) {
            if (bridge32) return *bridge32;
            return std::unexpected(std::string("Bridge executable not found: passrelay-32"));
        }
        return std::string(PASSRELAY_64);
    };
    return env;
}

inline J2534Config can_config(const std::string& device, std::uint32_t baud = 500000) {
    J2534Config c;
    c.device_name = device;
    c.baud_rate = baud;
    return c;
}

}  // namespace qv::j2534::testing_harness
