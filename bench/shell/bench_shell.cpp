// Pushes can-frame-batch events (4,096 frames each, classic or 64-byte FD)
// through the real shell into the real interface page and measures:
//  - frames per second delivered end to end (from the end of the warm-up
//    until the page's frame store holds every frame),
//  - native cost per event: writing the payload on the producer thread, and
//    the main-thread time handing the event to the web view,
//  - page cost per event: CPU time of the web process and of its main thread,
//    the wall time of the delivery call and of the animation-frame callbacks,
//    and the capture's own sums for decoding batches and draining them into
//    the store (`window.__quorvaneTest.intakeTimes`); over the whole run (the
//    warm-up included), how many drains took the batches and how many
//    animation-frame callbacks ran: few callbacks mean the web view hands out
//    animation frames slowly and the drains run from the capture's timer.
//
//   qv_bench_shell [--channel binary|packed] [--kind classic|fd] [--batches N]
//                  [--form columns|json] [--sink] [--rate FRAMES_PER_S --bytes N --seconds S]
//                  [--interval MS] [--stream-interval MS] [--fresh-buffers]
//
// Batches go to the shell as a live source's `emit_frames` hands them on: raw
// columns. `--channel binary` (the default, as the program runs) lets the
// shell's web-process extension hand them to the page as bytes; `--channel
// packed` starts the shell without the extension (an empty extension folder),
// so every take goes as the script call the shell falls back to, the columns
// as base64 inside JSON.
//
// `--form columns` (the default, as the live sources send them) counts a
// frame as delivered once the page's frame store holds it; `--form json`
// sends the list of frame records (the form plug-ins send, written by this
// benchmark) as event text and counts the listener's calls. `--sink` lets the page only count each
// batch in the delivery call: the cost of getting batches into the page.
// `--fresh-buffers` hides the page's receive room from the extension, so
// every batch arrives in a fresh buffer (to compare with reused room).
// `--interval` sets the shell's shortest time between two hand-overs of
// events to the page (its default otherwise; 0: every drain), and
// `--stream-interval` the one while only a small stream of frame batches
// waits (the rate mode's case; set it to `--interval` for one cadence).
//
// The producer behaves as a live source: after the warm-up (whose batches it
// lets the page take before starting the clock) it never waits for the page.
// Only the shell's own event queue holds it, as it holds a receiver thread:
// `emit` waits while the queued bytes are at their bound, and the queue hands
// the page no more while the page holds its bound of bytes not yet run.
//
// The page is told a logger is connected (as when frames arrive in the
// field), so the capture takes the live path.
//
// With `--rate`, frames of `--bytes` data bytes arrive at that rate in
// batches every 10 ms (a saturated bus). The web process's main-thread CPU
// share is measured four times: nothing arriving, batches arriving into a
// page that only counts them, batches arriving into the capture, and batches
// arriving into the capture while the views are not drawn for them
// (`holdCaptureDrawings` of the page's automation hooks: every frame is still
// stored, counted, tallied, decoded and searched). Printed: the whole share
// (capture minus nothing; it includes repainting the tables); the intake
// share by the page's clock: the transport (sink minus nothing) plus the
// capture's decode and drain sums, which are sums of a clock this web view
// rounds to 1 ms, so sums of short steps run high and leave out what the
// engine does around them (collection, the calls' wrappers); and the intake
// share by CPU time: the held phase minus nothing, the whole intake as the
// main thread spends it, with the same phase's clock sums beside it.
//
// Needs a display (run it under Xvfb: bench/shell/run.sh does).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <span>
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
    bool binary = true;  // false: without the web-process extension
    std::string channel_name = "binary";
    bool fd = false;
    int batches = 400;
    int warmup = 20;
    bool columns = true;
    double rate = 0;
    int bytes = 8;
    double seconds = 10;
    // The page takes each batch in its delivery call and only counts it:
    // what is left is the cost of getting a batch into the page at all.
    bool sink = false;
    int interval_ms = -1;  // the shell's default
    int stream_interval_ms = -1;
    bool fresh_buffers = false;
};

// CPU seconds (user + system) from a /proc stat file of a process or thread.
double stat_cpu_seconds(const std::string& path) {
    std::ifstream in(path);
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

double cpu_seconds(pid_t pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

double thread_cpu_seconds(pid_t pid, pid_t tid) {
    return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

// Main-thread CPU seconds of all web content processes started by this process.
double web_main_thread_seconds();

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

double web_main_thread_seconds() {
    double sum = 0;
    for (pid_t p : web_processes()) sum += thread_cpu_seconds(p, p);
    return sum;
}

// The record form of "can-frame-batch" (a JSON array of frame objects, keys in
// the records' order), as a plug-in sends it; the program itself sends only
// packed columns.
void write_frame_records(std::string& out, std::span<const qv::core::CanFrame> frames) {
    out.clear();
    out += '[';
    for (const auto& f : frames) {
        if (out.size() > 1) out += ',';
        const bool fd = f.is_fd;
        out += "{\"timestamp_us\":" + std::to_string(f.timestamp_us) + ",\"id\":" + std::to_string(f.id);
        out += std::string(",\"extended\":") + (f.extended ? "true" : "false") +
               ",\"is_fd\":" + (fd ? "true" : "false") + ",\"is_kline\":" + (f.is_kline ? "true" : "false") +
               ",\"bitrate_switch\":" + (fd && f.bitrate_switch ? "true" : "false") +
               ",\"error_state_indicator\":" + (fd && f.error_state_indicator ? "true" : "false");
        out += ",\"dlc\":" + std::to_string(f.data.size()) + ",\"data\":[";
        for (std::size_t i = 0; i < f.data.size(); ++i) {
            if (i) out += ',';
            out += std::to_string(f.data[i]);
        }
        out += "]}";
    }
    out += ']';
}

std::vector<qv::core::CanFrame> make_frames(bool fd, std::size_t count = 4096, int bytes = -1) {
    std::vector<qv::core::CanFrame> frames(count);
    std::uint64_t t = 1'734'000'000'000'000ull;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto& f = frames[i];
        f.timestamp_us = t + i * 250;
        f.id = 0x700 + static_cast<std::uint32_t>(i % 64);
        f.is_fd = fd;
        f.bitrate_switch = fd;
        f.data.resize(bytes >= 0 ? std::size_t(bytes) : fd ? 64 : 8);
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
            opt.binary = next() != "packed";
            opt.channel_name = opt.binary ? "binary" : "packed";
        } else if (a == "--kind") {
            opt.fd = next() == "fd";
        } else if (a == "--batches") {
            opt.batches = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--form") {
            opt.columns = next() != "json";
        } else if (a == "--rate") {
            opt.rate = std::atof(next().c_str());
        } else if (a == "--bytes") {
            opt.bytes = std::clamp(std::atoi(next().c_str()), 0, 64);
        } else if (a == "--sink") {
            opt.sink = true;
        } else if (a == "--fresh-buffers") {
            opt.fresh_buffers = true;
        } else if (a == "--interval") {
            opt.interval_ms = std::max(0, std::atoi(next().c_str()));
        } else if (a == "--stream-interval") {
            opt.stream_interval_ms = std::max(0, std::atoi(next().c_str()));
        } else if (a == "--seconds") {
            opt.seconds = std::max(1.0, std::atof(next().c_str()));
        }
    }
    // The page's delivery call of the channel, and the payloads it carries.
    const std::string deliver_fn = opt.binary ? "emitBinaryList" : "emitPackedList";
    const std::string sink_payloads = opt.binary
                                          ? "args[0].map((e) => (e.length === 4 ? (ipc.giveBackRoom(e[1]), { count: "
                                            "e[2] }) : e.length === 3 ? { count: e[2] } : e[1]))"
                                          : "args[0].map((e) => e[1])";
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
    if (!opt.binary) {
        cfg.web_extension_dir = scratch + "/no-extension";
        std::filesystem::create_directories(cfg.web_extension_dir);
    }
    if (opt.interval_ms >= 0) cfg.event_interval = std::chrono::milliseconds(opt.interval_ms);
    if (opt.stream_interval_ms >= 0) cfg.event_stream_interval = std::chrono::milliseconds(opt.stream_interval_ms);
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
    bool lost = false;  // a rate run whose store missed frames
    std::thread producer;
    double json_ns_total = 0;
    steady_clock::time_point t_start;
    double web_cpu_start = 0, ui_cpu_start = 0, web_main_start = 0;
    qv::shell::EventStats stats_start;

    auto frames = make_frames(opt.fd);
    auto write_batch = [&](std::span<const qv::core::CanFrame> batch) {
        std::string payload;
        if (opt.columns)
            qv::core::write_can_frame_columns(payload, batch);
        else
            write_frame_records(payload, batch);
        return payload;
    };
    // A written batch into the shell: raw columns as `emit_frames` of a live
    // source hands them on, or the records as event text.
    auto hand_over = [&](std::string payload, std::size_t count) {
        if (opt.columns)
            shell.emit_columns("can-frame-batch", count, std::move(payload));
        else
            shell.emit("can-frame-batch", std::move(payload));
    };
    auto send_batch = [&](std::span<const qv::core::CanFrame> batch) { hand_over(write_batch(batch), batch.size()); };
    // Frames sent in rate mode, and the main-thread shares measured there:
    // nothing arriving, batches arriving into a page that only counts them,
    // batches arriving into the capture.
    std::uint64_t rate_frames = 0;
    double idle_share = 0, sink_share = 0, busy_share = 0, held_share = 0, rate_secs = 0, held_secs = 0;
    std::uint64_t rate_calls = 0;                   // script calls that carried the capture phase's batches
    std::uint64_t held_calls = 0, held_frames = 0;  // the same for the phase with the views held

    auto run_at_rate = [&] {
        // Batches every 10 ms, as a receiver hands them on.
        const auto period = milliseconds(10);
        const double per_batch = opt.rate / 100.0;
        auto batch = make_frames(opt.fd, std::size_t(std::ceil(per_batch)), opt.bytes);
        enum class Phase { idle, sink, capture, held };
        auto measure = [&](Phase phase) {
            if (phase != Phase::idle) {
                // The shell holds events for up to one hand-over interval and
                // the switch below does not queue behind them: let the last
                // phase's batches reach the page first.
                std::this_thread::sleep_for(milliseconds(250));
                const char* mode = phase == Phase::sink ? "sink" : phase == Phase::capture ? "capture" : "held";
                shell.post([&shell, mode] { shell.run_script(std::string("window.__benchMode(\"") + mode + "\")"); });
                std::this_thread::sleep_for(milliseconds(500));
            }
            const double main0 = web_main_thread_seconds();
            const std::uint64_t calls0 = shell.event_stats().page_calls;
            const auto t0 = steady_clock::now();
            auto next = t0;
            double owed = 0;
            while (steady_clock::now() - t0 < duration<double>(opt.seconds)) {
                if (phase != Phase::idle) {
                    owed += per_batch;
                    const auto n = std::size_t(owed);
                    owed -= double(n);
                    for (auto& f : batch) f.timestamp_us += 10'000;
                    if (n > 0) {
                        send_batch(std::span(batch).first(std::min(n, batch.size())));
                        if (phase == Phase::capture) rate_frames += n;
                        if (phase == Phase::held) held_frames += n;
                    }
                }
                next += period;
                std::this_thread::sleep_until(next);
            }
            const double wall = duration<double>(steady_clock::now() - t0).count();
            if (phase == Phase::capture) {
                rate_secs = wall;
                rate_calls = shell.event_stats().page_calls - calls0;
            }
            if (phase == Phase::held) {
                held_secs = wall;
                held_calls = shell.event_stats().page_calls - calls0;
            }
            return (web_main_thread_seconds() - main0) / wall;
        };
        std::this_thread::sleep_for(seconds(2));  // let the page settle
        idle_share = measure(Phase::idle);
        sink_share = measure(Phase::sink);
        busy_share = measure(Phase::capture);
        // Last, so that the figures above are taken as before.
        held_share = measure(Phase::held);
        std::this_thread::sleep_for(milliseconds(250));
        shell.post(
            [&] { shell.run_script("window.__benchReport(" + std::to_string(rate_frames + held_frames) + ")"); });
    };

    auto start_producer = [&] {
        if (opt.rate > 0) {
            producer = std::thread(run_at_rate);
            return;
        }
        producer = std::thread([&] {
            for (int n = 0; n < total; ++n) {
                if (n == opt.warmup) {
                    // Measure from here on, once the page has settled.
                    std::unique_lock lock(m);
                    cv.wait(lock, [&] { return acked >= opt.warmup; });
                    t_start = steady_clock::now();
                    for (pid_t p : web_processes()) web_cpu_start += cpu_seconds(p);
                    web_main_start = web_main_thread_seconds();
                    ui_cpu_start = cpu_seconds(getpid());
                    stats_start = shell.event_stats();
                }
                for (auto& f : frames) f.timestamp_us += 1'000'000;
                auto t0 = steady_clock::now();
                std::string payload = write_batch(frames);
                if (n >= opt.warmup) json_ns_total += duration<double, std::nano>(steady_clock::now() - t0).count();
                // As a live source: no waiting for the page. `emit` holds this
                // thread only while the shell's event queue is full (the shell
                // holds producers while its main loop runs), so memory stays
                // bounded by the queue's and the page's byte bounds.
                hand_over(std::move(payload), frames.size());
            }
        });
    };

    shell.set_command_handler([&](qv::core::CommandCall call) {
        if (call.name == "get_status") {
            // Frames arrive from a connected logger, as in the field: the page
            // keeps its ECU list on the live path instead of recounting.
            qv::core::ConnectionStatus status;
            status.active = true;
            status.connected = true;
            status.host = "127.0.0.1";
            status.port = 2518;
            call.reply(qv::core::connection_status_json(status));
            return true;
        }
        if (call.name == "get_platform_info") {
            call.reply(std::string(R"({"platform":"linux","arch":"x86_64"})"));
            std::lock_guard lock(m);
            if (!started) {
                started = true;
                shell.post([&] {
                    std::string page_script = R"JS(
(async () => {
  const t = window.__quorvaneTest;
  // Frames the page's listener saw (`frames`), frames the sink took
  // (`sunk`), frames of both (`counted`).
  let counted = 0, frames = 0, sunk = 0, deliverMs = 0, frameCallbackMs = 0, frameCallbacks = 0;
  let sink = )JS" + std::string(opt.sink ? "true" : "false") +
                                              R"JS(;
  // At a fixed rate the native side switches the page between phases:
  // "sink", "capture", and "held" (into the capture, the views not drawn for
  // it). The capture's clock sums are kept per phase.
  const phaseSums = {};
  let phase = null, phaseStart = {};
  const sumsNow = () => t.intakeTimes?.() ?? {};
  const closePhase = () => {
    const now = sumsNow();
    if (phase !== null) {
      const d = {};
      for (const k of Object.keys(now)) d[k] = now[k] - (phaseStart[k] ?? 0);
      phaseSums[phase] = d;
    }
    phaseStart = now;
  };
  window.__benchMode = (mode) => {
    closePhase();
    phase = mode;
    sink = mode === "sink";
    t.holdCaptureDrawings?.(mode === "held");
  };
  const stored = () => t.views()?.counts.storedFrames ?? 0;
  const count = (batch) => (Array.isArray(batch) ? batch.length : batch.count);
  // The shell may join the batches of one take into one: batches are
  // counted by their frames.
  const perBatch = )JS" + std::to_string(frames.size()) +
                                              R"JS(;
  let acked = false;
  const acknowledge = (n) => {
    // The producer waits once, for the warm-up's batches, before it starts
    // the clock; after that it never waits for the page (nor at a fixed
    // rate), and the page says nothing back.
    counted += n;
    const batches = Math.floor(counted / perBatch);
    if ()JS" + std::string(opt.rate > 0 ? "false" : "true") +
                                              R"JS( && !acked && batches >= )JS" + std::to_string(opt.warmup) + R"JS() {
      acked = true;
      t.invokeCommand("bench_ack", { events: batches });
    }
    if (batches === )JS" + std::to_string(opt.rate > 0 ? -1 : total) +
                                              R"JS() window.__benchReport();
  };
  // Page-side time split: the delivery call (run by the shell's script) and
  // the animation-frame callbacks (store intake and table repaint); the
  // capture's own sums split intake from repaint. In sink mode the delivery
  // call only counts the batch: what is left is the cost of getting a batch
  // into the page at all.
  const ipc = window.__quorvaneIpc;
  if ()JS" + std::string(opt.fresh_buffers ? "true" : "false") +
                                              R"JS() delete ipc.receiveRoom;
  const countInCall = )JS" + std::string(opt.binary ? "true" : "false") +
                                              R"JS(;
  const deliver = ipc.)JS" + deliver_fn + R"JS(;
  ipc.)JS" + deliver_fn + R"JS( = (...args) => {
    const t0 = performance.now();
    if (sink) {
      for (const payload of )JS" + sink_payloads +
                                              R"JS() {
        sunk += count(payload);
        acknowledge(count(payload));
      }
    } else {
      deliver(...args);
      if (countInCall) {
        for (const e of args[0]) {
          if (e[0] !== "can-frame-batch") continue;
          const n = count(e.length >= 3 ? { count: e[2] } : e[1]);
          frames += n;
          acknowledge(n);
        }
      }
    }
    deliverMs += performance.now() - t0;
  };
  if (countInCall) {
    // Takes before the extension reports in come as script text.
    const deliverText = ipc.emitPackedList;
    ipc.emitPackedList = (list) => {
      deliverText(list);
      for (const e of list) {
        if (e[0] !== "can-frame-batch") continue;
        frames += count(e[1]);
        acknowledge(count(e[1]));
      }
    };
  }
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) =>
    raf((ts) => {
      const t0 = performance.now();
      try {
        cb(ts);
      } finally {
        frameCallbackMs += performance.now() - t0;
        frameCallbacks++;
      }
    });
  // Reports once the page's store holds every frame its listener saw (the
  // columns form) or at once (the records form).
  // At a fixed rate the native side says how many frames it sent: the last
  // take may still be on its way, so the store gets up to ten seconds to
  // hold them all before the count is reported.
  window.__benchReport = async (sent) => {
    if ()JS" + std::string(opt.columns ? "true" : "false") +
                                              R"JS() {
      const until = performance.now() + 10000;
      const want = sent ?? frames;
      while (stored() < want && (sent === undefined || performance.now() < until)) await new Promise((r) => setTimeout(r, 1));
    }
    closePhase();
    t.holdCaptureDrawings?.(false);
    // The capture's clock sums: of the capture phase at a fixed rate, else of the whole run.
    const intake = phaseSums.capture ?? t.intakeTimes?.() ?? {};
    const held = phaseSums.held ?? {};
    t.invokeCommand("bench_report", { batches: Math.floor(counted / perBatch), frames: frames + sunk, deliverMs, frameCallbackMs, frameCallbacks, intake, held, stored: stored() });
  };
  // Through the extension the batches are counted in the delivery call, so
  // the capture is their only listener, as in the field: a batch a second
  // listener received keeps its room from being used again.
  if (!countInCall) {
    await t.listenEvent("can-frame-batch", (e) => {
      frames += count(e.payload);
      acknowledge(count(e.payload));
    });
  }
  await t.invokeCommand("bench_ready", {});
})().catch((e) => window.__quorvaneTest?.invokeCommand("bench_failed", { message: String(e && e.stack || e) }));)JS";
                    shell.run_script(std::move(page_script));
                });
            }
            return true;
        }
        if (call.name == "bench_failed") {
            std::fprintf(stderr, "[bench] page script failed: %s\n", call.args.value("message", std::string()).c_str());
            call.reply(std::string("null"));
            shell.quit();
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
            const double stored = call.args.value("stored", 0.0);
            char buf[1024];
            const auto& intake = call.args["intake"];
            const double batch_ms = intake.value("batchMs", 0.0), drain_ms = intake.value("drainMs", 0.0);
            if (opt.rate > 0) {
                // Shares of the web process's main thread, in percent.
                const double transport = (sink_share - idle_share) * 100, decode = batch_ms / 10 / rate_secs,
                             drain = drain_ms / 10 / rate_secs, main = (busy_share - idle_share) * 100;
                const std::uint64_t sent = rate_frames + held_frames;  // both phases end in the store
                const auto& held = call.args["held"];
                const double held_clock =
                    (held.value("batchMs", 0.0) + held.value("drainMs", 0.0)) / 10 / std::max(1e-9, held_secs);
                std::snprintf(buf, sizeof buf,
                              "form=%s rate=%.0f bytes=%d frames_sent=%llu frames_stored=%.0f seconds=%.1f "
                              "web_main_thread_idle=%.2f%% main_thread_share=%.2f%% intake_share=%.2f%% "
                              "transport=%.2f%% decode=%.2f%% drain=%.2f%% repaint_and_rest=%.2f%% "
                              "frame_callbacks=%.2f%% (%.0f/s) page_calls/s=%.1f binary_calls=%llu "
                              "intake_by_cpu=%.2f%% (views held; page_calls/s=%.1f, decode_and_drain_by_clock=%.2f%%)",
                              opt.columns ? "columns" : "json", double(rate_frames) / rate_secs, opt.bytes,
                              static_cast<unsigned long long>(sent), stored, rate_secs, idle_share * 100, main,
                              transport + decode + drain, transport, decode, drain, main - (transport + decode + drain),
                              call.args.value("frameCallbackMs", 0.0) / 10 / rate_secs,
                              call.args.value("frameCallbacks", 0.0) / rate_secs, double(rate_calls) / rate_secs,
                              static_cast<unsigned long long>(shell.event_stats().page_messages),
                              (held_share - idle_share) * 100, double(held_calls) / std::max(1e-9, held_secs),
                              held_clock);
                report = buf;
                if (opt.columns && stored < double(sent)) {
                    std::fprintf(stderr, "[bench] the store holds %.0f of the %llu frames sent\n", stored,
                                 static_cast<unsigned long long>(sent));
                    lost = true;
                }
                call.reply(std::string("null"));
                shell.quit();
                return true;
            }
            double web_cpu = -web_cpu_start, ui_cpu = cpu_seconds(getpid()) - ui_cpu_start;
            const double web_main = web_main_thread_seconds() - web_main_start;
            for (pid_t p : web_processes()) web_cpu += cpu_seconds(p);
            auto stats = shell.event_stats();
            const double secs = duration<double>(t_end - t_start).count();
            const double frames_measured = double(opt.batches) * 4096.0;
            const double main_ms = (stats.main_thread_time - stats_start.main_thread_time).count() / 1e6;
            std::snprintf(buf, sizeof buf,
                          "form=%s channel=%s kind=%s batches=%d frames/s=%.0f events/s=%.1f "
                          "write_ms/event=%.3f ui_main_ms/event=%.3f ui_cpu_ms/event=%.3f "
                          "web_cpu_ms/event=%.3f web_main_ms/event=%.3f delivery_call_ms/event=%.3f "
                          "frame_callback_ms/event=%.3f decode_ms/event=%.3f drain_ms/event=%.3f payload_bytes=%zu "
                          "frames_stored=%.0f events/page_call=%.2f drains=%.0f frame_callbacks=%.0f "
                          "binary_calls=%llu",
                          opt.columns ? "columns" : "json", opt.channel_name.c_str(), opt.fd ? "fd64" : "classic",
                          opt.batches, frames_measured / secs, opt.batches / secs, json_ns_total / 1e6 / opt.batches,
                          main_ms / opt.batches, ui_cpu * 1000 / opt.batches, web_cpu * 1000 / opt.batches,
                          web_main * 1000 / opt.batches, call.args.value("deliverMs", 0.0) / total,
                          call.args.value("frameCallbackMs", 0.0) / total, batch_ms / total, drain_ms / total,
                          write_batch(frames).size(), stored,
                          double(stats.delivered - stats_start.delivered) /
                              double(std::max<std::uint64_t>(1, stats.page_calls - stats_start.page_calls)),
                          intake.value("drains", 0.0), call.args.value("frameCallbacks", 0.0),
                          static_cast<unsigned long long>(stats.page_messages - stats_start.page_messages));
            report = buf;
            call.reply(std::string("null"));
            shell.quit();
            return true;
        }
        return false;
    });
    shell.load();
    // Give up if the page never comes up.
    g_timeout_add_seconds(
        120 + guint(opt.seconds * 3),
        [](gpointer s) -> gboolean {
            std::fprintf(stderr, "[bench] timed out\n");
            static_cast<qv::shell::Shell*>(s)->quit();
            return G_SOURCE_REMOVE;
        },
        &shell);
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
    if (lost) return 1;
    // Without the web-process extension (a copy of this program away from its
    // build folder) the shell sends every take as script text, which this
    // page's hooks do not count as the binary channel: those figures would
    // describe neither path. (Takes before the extension reports in may go as
    // text in any run.)
    const auto stats = shell.event_stats();
    if (opt.binary && opt.columns && stats.page_messages * 2 < stats.page_calls) {
        std::fprintf(stderr,
                     "[bench] %llu of %llu takes went as script text, not through the web-process extension "
                     "(looked in %s): run the benchmark from its build folder\n",
                     static_cast<unsigned long long>(stats.page_calls - stats.page_messages),
                     static_cast<unsigned long long>(stats.page_calls), qv::shell::program_web_extension_dir().c_str());
        return 1;
    }
    return 0;
}
