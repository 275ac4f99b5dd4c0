// Pushes can-frame-batch events (4,096 frames each, classic or 64-byte FD)
// through the real shell into the real interface page and measures:
//  - frames per second delivered end to end (producer start to the page's
//    last handler call),
//  - native cost per event: writing the JSON on the producer thread, and the
//    main-thread time handing the event to the web view,
//  - page cost per event: CPU time of the web process per event, and the
//    page listener's own time.
//
//   qv_bench_shell [--channel packed|script|call|fetch] [--kind classic|fd] [--batches N]
//
// Needs a display (run it under Xvfb: bench/shell/run.sh does).
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtk/gtk.h>

#include "core/records.hpp"
#include "platform/folders.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

using namespace std::chrono;

namespace {

struct Options {
    qv::shell::EventChannel channel = qv::shell::EventChannel::packed;
    std::string channel_name = "packed";
    bool fd = false;
    int batches = 400;
    int warmup = 20;
};

// CPU seconds (user + system) of a process from /proc.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The web content processes started by this process.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    const pid_t self = getpid();
    while (dirent* e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string s((std::istreambuf_iterator<char>(in)), {});
        auto open = s.find('('), close = s.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string comm = s.substr(open + 1, close - open - 1);
        std::istringstream rest(s.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == self && comm.starts_with("WebKitWebProces")) out.push_back(pid);
    }
    closedir(d);
    return out;
}

std::vector<qv::core::CanFrame> make_frames(bool fd) {
    std::vector<qv::core::CanFrame> frames(4096);
    std::uint64_t t = 1'734'000'000'000'000ull;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto& f = frames[i];
        f.timestamp_us = t + i * 250;
        f.id = 0x700 + static_cast<std::uint32_t>(i % 64);
        f.is_fd = fd;
        f.bitrate_switch = fd;
        f.data.resize(fd ? 64 : 8);
        for (std::size_t b = 0; b < f.data.size(); ++b) f.data[b] = static_cast<std::uint8_t>((i * 7 + b * 13) & 0xff);
    }
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--channel") {
            opt.channel_name = next();
            opt.channel = opt.channel_name == "script"  ? qv::shell::EventChannel::script
                          : opt.channel_name == "call"  ? qv::shell::EventChannel::call
                          : opt.channel_name == "fetch" ? qv::shell::EventChannel::fetch
                                                        : qv::shell::EventChannel::packed;
        } else if (a == "--kind") {
            opt.fd = next() == "fd";
        } else if (a == "--batches") {
            opt.batches = std::max(1, std::atoi(next().c_str()));
        }
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "[bench] no display\n");
        return 77;
    }

    char tmpl[] = "/tmp/qv-bench-XXXXXX";
    const std::string scratch = mkdtemp(tmpl);
    qv::shell::ShellConfig cfg;
    cfg.context = qv::shell::make_application_context();
    cfg.folders.home = scratch;
    cfg.folders.temp = scratch;
    cfg.window_state_file = scratch + "/.window-state.json";
    cfg.webkit_data_dir = scratch + "/webkit";
    cfg.webkit_cache_dir = scratch + "/cache";
    cfg.test_hooks = true;
    cfg.event_channel = opt.channel;
    auto created = qv::shell::Shell::create(std::move(cfg));
    if (!created) {
        std::fprintf(stderr, "[bench] %s\n", created.error().c_str());
        return 1;
    }
    auto& shell = **created;

    const int total = opt.warmup + opt.batches;
    std::mutex m;
    std::condition_variable cv;
    int acked = 0;
    bool started = false;
    std::string report;
    std::thread producer;
    double json_ns_total = 0;
    steady_clock::time_point t_start;
    double web_cpu_start = 0, ui_cpu_start = 0;
    qv::shell::EventStats stats_start;

    auto frames = make_frames(opt.fd);

    auto start_producer = [&] {
        producer = std::thread([&] {
            for (int n = 0; n < total; ++n) {
                if (n == opt.warmup) {
                    // Measure from here on, once the page has settled.
                    std::unique_lock lock(m);
                    cv.wait(lock, [&] { return acked >= opt.warmup; });
                    t_start = steady_clock::now();
                    for (pid_t p : web_processes()) web_cpu_start += cpu_seconds(p);
                    ui_cpu_start = cpu_seconds(getpid());
                    stats_start = shell.event_stats();
                }
                for (auto& f : frames) f.timestamp_us += 1'000'000;
                auto t0 = steady_clock::now();
                std::string payload = qv::core::can_frame_batch_json(frames);
                if (n >= opt.warmup) json_ns_total += duration<double, std::nano>(steady_clock::now() - t0).count();
                shell.emit("can-frame-batch", std::move(payload));
                // Keep at most 16 events in flight so memory stays flat.
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return n + 1 - acked <= 16; });
            }
        });
    };

    shell.set_command_handler([&](qv::core::CommandCall call) {
        if (call.name == "get_platform_info") {
            call.reply(std::string(R"({"platform":"linux","arch":"x86_64"})"));
            std::lock_guard lock(m);
            if (!started) {
                started = true;
                shell.post([&] {
                    shell.run_script(R"JS(
(async () => {
  const t = window.__quorvaneTest;
  let events = 0, frames = 0, handlerMs = 0, firstDataLen = 0;
  await t.listenEvent("can-frame-batch", (e) => {
    const t0 = performance.now();
    const batch = e.payload;
    frames += batch.length;
    firstDataLen = batch[0].data.length;
    events++;
    t.invokeCommand("bench_ack", { events });
    handlerMs += performance.now() - t0;
    if (events === )JS" + std::to_string(total) + R"JS() t.invokeCommand("bench_report", { events, frames, handlerMs, firstDataLen });
  });
  await t.invokeCommand("bench_ready", {});
})();)JS");
                });
            }
            return true;
        }
        if (call.name == "bench_ready") {
            call.reply(std::string("null"));
            start_producer();
            return true;
        }
        if (call.name == "bench_ack") {
            int events = call.args.value("events", 0);
            call.reply(std::string("null"));
            std::lock_guard lock(m);
            acked = std::max(acked, events);
            cv.notify_all();
            return true;
        }
        if (call.name == "bench_report") {
            auto t_end = steady_clock::now();
            double web_cpu = -web_cpu_start, ui_cpu = cpu_seconds(getpid()) - ui_cpu_start;
            for (pid_t p : web_processes()) web_cpu += cpu_seconds(p);
            auto stats = shell.event_stats();
            const double secs = duration<double>(t_end - t_start).count();
            const double frames_measured = double(opt.batches) * 4096.0;
            const double main_ms = (stats.main_thread_time - stats_start.main_thread_time).count() / 1e6;
            char buf[1024];
            std::snprintf(buf, sizeof buf,
                          "channel=%s kind=%s batches=%d frames/s=%.0f events/s=%.1f "
                          "json_write_ms/event=%.3f ui_main_ms/event=%.3f ui_cpu_ms/event=%.3f "
                          "web_cpu_ms/event=%.3f page_handler_ms/event=%.3f payload_bytes=%zu",
                          opt.channel_name.c_str(), opt.fd ? "fd64" : "classic", opt.batches, frames_measured / secs,
                          opt.batches / secs, json_ns_total / 1e6 / opt.batches, main_ms / opt.batches,
                          ui_cpu * 1000 / opt.batches, web_cpu * 1000 / opt.batches,
                          call.args.value("handlerMs", 0.0) / total,
                          qv::core::can_frame_batch_json(frames).size());
            report = buf;
            call.reply(std::string("null"));
            shell.quit();
            return true;
        }
        return false;
    });
    shell.load();
    // Give up if the page never comes up.
    g_timeout_add_seconds(120, [](gpointer s) -> gboolean {
        std::fprintf(stderr, "[bench] timed out\n");
        static_cast<qv::shell::Shell*>(s)->quit();
        return G_SOURCE_REMOVE;
    }, &shell);
    shell.run();
    {
        std::lock_guard lock(m);
        acked = total;
        cv.notify_all();
    }
    if (producer.joinable()) producer.join();
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    if (report.empty()) return 1;
    std::printf("%s\n", report.c_str());
    return 0;
}
