// The event path into the real interface page. Against a page that cannot
// keep up: a producer emits frame batches as fast as `emit` returns, and the
// page's listener takes its time over every batch. The memory of this process
// and of its web processes must stay flat (the producer waits instead of the
// backlog piling up), and every frame must arrive once, in order. And a burst
// of events emitted together reaches the page in one script call, in order,
// without the events nobody listens to.
//
// Needs a display: CMake runs it under a private Xvfb (with_xvfb.sh).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "core/records.hpp"
#include "platform/test_env.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace qv::shell {
namespace {

// Resident bytes of a process.
// A file under /proc, or "" once its process has gone: a process may end
// between the directory walk and the read, and the read then fails (ESRCH).
std::string read_proc_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return n < 0 ? std::string() : text;
}

std::uint64_t rss_bytes(pid_t pid) {
    std::istringstream in(read_proc_file("/proc/" + std::to_string(pid) + "/statm"));
    std::uint64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Resident bytes of this process and the web processes it started.
std::uint64_t rss_with_web_processes() {
    std::uint64_t total = rss_bytes(getpid());
    DIR* d = opendir("/proc");
    if (!d) return total;
    while (dirent* e = readdir(d)) {
        const pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        const std::string s = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
        auto close = s.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(s.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid()) total += rss_bytes(pid);
    }
    closedir(d);
    return total;
}

constexpr int kBatches = 1200;
constexpr int kFramesPerBatch = 4096;
constexpr int kWarmup = 60;

ShellConfig test_config(const std::filesystem::path& dir) {
    ShellConfig cfg;
    cfg.context = make_application_context();
    cfg.folders.home = dir;
    cfg.folders.temp = dir;
    cfg.window_state_file = dir / ".window-state.json";
    cfg.webkit_data_dir = dir / "webkit";
    cfg.webkit_cache_dir = dir / "cache";
    cfg.test_hooks = true;
    return cfg;
}

// Ends the main loop if the page never comes up or never finishes: a bound
// for a hang, far beyond what a busy machine or a sanitized build needs.
guint give_up_after(Shell& shell, guint seconds) {
    return g_timeout_add_seconds(
        seconds,
        [](gpointer s) -> gboolean {
            static_cast<Shell*>(s)->quit();
            return G_SOURCE_REMOVE;
        },
        &shell);
}

// Runs the shell with a page that reports back: once the page has come up,
// `page_script` runs in it, sets up its listeners and calls "page_ready";
// then `on_ready` runs on the main loop, and the page's "page_report" call
// ends the run (after `on_report`). Any other call goes to `other`. Returns
// the report's arguments, or null when none came within `seconds`.
Json run_page(Shell& shell, const std::string& page_script, const std::function<void()>& on_ready,
              const std::function<void()>& on_report = {}, const std::function<bool(core::CommandCall&)>& other = {},
              guint seconds = 600) {
    Json report;
    bool started = false;
    shell.set_command_handler([&](core::CommandCall call) {
        if (call.name == "get_platform_info") {
            call.reply(std::string(R"({"platform":"linux","arch":"x86_64"})"));
            if (started) return true;
            started = true;
            shell.post([&] { shell.run_script(page_script); });
            return true;
        }
        if (call.name == "page_ready") {
            call.reply(std::string("null"));
            shell.post(on_ready);
            return true;
        }
        if (call.name == "page_report") {
            call.reply(std::string("null"));
            report = call.args;
            if (on_report) on_report();
            shell.quit();
            return true;
        }
        return other && other(call);
    });
    shell.load();
    const guint timeout = give_up_after(shell, seconds);
    shell.run();
    g_source_remove(timeout);
    shell.set_command_handler({});
    return report;
}

// Frames in the record form of "can-frame-batch", as a plug-in sends them:
// large JSON text for the page to parse. Written into one buffer without a
// temporary string per number: a sanitized build records a stack trace for
// every allocation, and the producer then spent most of the run in them.
std::string frame_records(const std::vector<core::CanFrame>& frames) {
    std::string out;
    out.reserve(frames.size() * 256 + 2);
    const auto number = [&out](std::uint64_t v) {
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        out.append(buf, end);
    };
    out += '[';
    for (const auto& f : frames) {
        if (out.size() > 1) out += ',';
        out += "{\"timestamp_us\":";
        number(f.timestamp_us);
        out += ",\"id\":";
        number(f.id);
        out += ",\"extended\":";
        out += f.extended ? "true" : "false";
        out +=
            ",\"is_fd\":false,\"is_kline\":false,\"bitrate_switch\":false,\"error_state_indicator\":false,"
            "\"dlc\":";
        number(f.data.size());
        out += ",\"data\":[";
        for (std::size_t i = 0; i < f.data.size(); ++i) {
            if (i) out += ',';
            number(f.data[i]);
        }
        out += "]}";
    }
    out += ']';
    return out;
}

TEST(EventPacing, SlowPageKeepsMemoryFlatAndLosesNoFrame) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    platform::testing::ScratchDir scratch;
    auto created = Shell::create(test_config(scratch.path()));
    ASSERT_TRUE(created) << created.error();
    Shell& shell = **created;

    std::mutex m;
    std::condition_variable cv;
    int handled = 0;
    int max_lead = 0;  // most batches emitted but not yet handled by the page
    bool finished = false;
    std::uint64_t rss_after_warmup = 0;
    std::atomic<std::uint64_t> rss_peak{0};
    std::atomic<bool> sampling{true};
    std::thread producer, sampler;

    auto produce = [&] {
        std::vector<core::CanFrame> frames(kFramesPerBatch);
        std::uint32_t seq = 0;
        for (int n = 0; n < kBatches; ++n) {
            if (n == kWarmup) {
                // Measure from here on, once the page has settled.
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return handled >= kWarmup || finished; });
                rss_after_warmup = rss_with_web_processes();
                sampler = std::thread([&] {
                    while (sampling.load()) {
                        const std::uint64_t now = rss_with_web_processes();
                        if (now > rss_peak.load()) rss_peak.store(now);
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                });
            }
            for (auto& f : frames) {
                f.timestamp_us = 1'734'000'000'000'000ull + seq;
                f.id = seq++ & 0x1fffffff;
                f.extended = true;
                f.data.assign(8, static_cast<std::uint8_t>(seq));
            }
            shell.emit("pacing-batch", frame_records(frames));
            std::lock_guard lock(m);
            max_lead = std::max(max_lead, n + 1 - handled);
        }
    };

    // Each batch costs the page 8 ms besides reading it: far slower than the
    // producer.
    const std::string page = R"JS(
(async () => {
  const t = window.__quorvaneTest;
  let events = 0, frames = 0, outOfOrder = 0, next = 0;
  await t.listenEvent("pacing-batch", (e) => {
    for (const f of e.payload) {
      if (f.id !== (next & 0x1fffffff)) outOfOrder++;
      next = f.id + 1;
      frames++;
    }
    const until = performance.now() + 4;
    while (performance.now() < until) {}
    events++;
    t.invokeCommand("pacing_progress", { events });
    if (events === )JS" + std::to_string(kBatches) +
                             R"JS() t.invokeCommand("page_report", { events, frames, outOfOrder });
  });
  await t.invokeCommand("page_ready", {});
})();)JS";
    const auto on_report = [&] {
        std::lock_guard lock(m);
        finished = true;
        cv.notify_all();
    };
    const auto on_progress = [&](core::CommandCall& call) {
        if (call.name != "pacing_progress") return false;
        call.reply(std::string("null"));
        std::lock_guard lock(m);
        handled = std::max(handled, call.args.value("events", 0));
        cv.notify_all();
        return true;
    };
    const Json report = run_page(
        shell, page, [&] { producer = std::thread(produce); }, on_report, on_progress);
    {
        std::lock_guard lock(m);
        finished = true;
        cv.notify_all();
    }
    if (producer.joinable()) producer.join();
    sampling = false;
    if (sampler.joinable()) sampler.join();

    ASSERT_TRUE(report.is_object()) << "the page did not handle every batch";
    EXPECT_EQ(report.value("events", 0), kBatches);
    EXPECT_EQ(report.value("frames", 0), kBatches * kFramesPerBatch);
    EXPECT_EQ(report.value("outOfOrder", -1), 0);
    const auto stats = shell.event_stats();
    EXPECT_EQ(stats.dropped, 0u);

    // The producer never runs far ahead of the page: what the shell holds
    // (queued plus handed to the page) is bounded at 16 MB, about 28 of
    // these batches.
    const std::uint64_t batch_bytes = frame_records(std::vector<core::CanFrame>(kFramesPerBatch)).size();
    EXPECT_LE(max_lead, 64) << "batches emitted ahead of the page";
    // Memory: about 680 MB of event text goes through; the page's own heap
    // settles at a few hundred MB more than at the start, the backlog must
    // not come on top.
    const double growth = double(rss_peak.load()) - double(rss_after_warmup);
    std::printf("[pacing] batch %llu bytes, at most %d batches ahead, resident growth %.1f MB (of %.1f MB emitted)\n",
                static_cast<unsigned long long>(batch_bytes), max_lead, growth / 1e6,
                double(batch_bytes) * (kBatches - kWarmup) / 1e6);
    EXPECT_LT(growth, 450e6);
}

TEST(EventPacing, BurstReachesThePageInOneCallInOrder) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    platform::testing::ScratchDir scratch;
    auto created = Shell::create(test_config(scratch.path()));
    ASSERT_TRUE(created) << created.error();
    Shell& shell = **created;

    constexpr int kEvents = 300;
    constexpr int kUnheard = 50;
    EventStats before, after;
    // The page counts the shell's calls that carry its events and checks
    // their order.
    const std::string page = R"JS(
(async () => {
  const t = window.__quorvaneTest;
  const ipc = window.__quorvaneIpc;
  let calls = 0, seen = 0, outOfOrder = 0;
  // Either entry may carry the burst: the extension's, or the script's
  // before the extension has reported in.
  for (const entry of ["emitBinaryList", "emitPackedList"]) {
    const deliver = ipc[entry];
    ipc[entry] = (events) => {
      if (events.some((e) => e[0] === "burst")) calls++;
      deliver(events);
    };
  }
  await t.listenEvent("burst", (e) => {
    if (e.payload.n !== seen) outOfOrder++;
    seen++;
    if (seen === )JS" + std::to_string(kEvents) +
                             R"JS() t.invokeCommand("page_report", { seen, outOfOrder, calls });
  });
  await t.invokeCommand("page_ready", {});
})();)JS";
    const Json report = run_page(
        shell, page,
        [&] {
            // All emitted in one turn of the main loop, events nobody
            // listens to among them.
            before = shell.event_stats();
            for (int i = 0, unheard = 0; i < kEvents; ++i) {
                shell.emit("burst", R"({"n":)" + std::to_string(i) + "}");
                if (i % 6 == 0 && unheard < kUnheard) {
                    shell.emit("unheard", "{}");
                    ++unheard;
                }
            }
        },
        [&] { after = shell.event_stats(); });

    ASSERT_TRUE(report.is_object()) << "the page did not receive the burst";
    EXPECT_EQ(report.value("seen", 0), kEvents);
    EXPECT_EQ(report.value("outOfOrder", -1), 0);
    EXPECT_EQ(report.value("calls", 0), 1);
    EXPECT_EQ(after.emitted - before.emitted, std::uint64_t(kEvents + kUnheard));
    EXPECT_EQ(after.delivered - before.delivered, std::uint64_t(kEvents));
    EXPECT_EQ(after.dropped - before.dropped, std::uint64_t(kUnheard));
    EXPECT_EQ(after.page_calls - before.page_calls, 1u);
    // By the time the page listens, the extension has reported in.
    EXPECT_EQ(after.page_messages - before.page_messages, 1u);
}

// One frame batch emitted as a live source emits it, read back by the page's
// listener: the form it came in and its column bytes as hex.
Json frame_batch_through(ShellConfig cfg, const std::vector<core::CanFrame>& frames, EventStats& stats) {
    auto created = Shell::create(std::move(cfg));
    EXPECT_TRUE(created) << created.error();
    if (!created) return {};
    Shell& shell = **created;
    const std::string page = R"JS(
(async () => {
  const t = window.__quorvaneTest;
  const hex = (u8) => Array.from(u8, (b) => b.toString(16).padStart(2, "0")).join("");
  await t.listenEvent("can-frame-batch", (e) => {
    const p = e.payload;
    const form = p.bytes !== undefined ? "bytes" : typeof p.data === "string" ? "text" : "other";
    // Bytes in the page's receive room fill `length` bytes of it.
    const u8 = form === "bytes" ? new Uint8Array(p.bytes, 0, p.length ?? p.bytes.byteLength) : Uint8Array.from(atob(p.data ?? ""), (c) => c.charCodeAt(0));
    t.invokeCommand("page_report", { form, count: p.count, hex: hex(u8), entries: t.eventDeliveries() });
  });
  await t.invokeCommand("page_ready", {});
})();)JS";
    return run_page(
        shell, page, [&] { shell.emit_frames("can-frame-batch", frames); }, [&] { stats = shell.event_stats(); });
}

// The batch's frames: both id widths, FD with and without bit rate switch,
// every classic length.
std::vector<core::CanFrame> mixed_frames() {
    std::vector<core::CanFrame> frames(300);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto& f = frames[i];
        f.timestamp_us = 1'734'000'000'000'000ull + i * 113;
        f.id = i % 2 ? 0x18DAF100 + std::uint32_t(i) : 0x700 + std::uint32_t(i % 0x100);
        f.extended = i % 2;
        f.is_fd = i % 5 == 0;
        f.bitrate_switch = f.is_fd && i % 10 == 0;
        f.data.resize(f.is_fd ? 64 : i % 9);
        for (std::size_t b = 0; b < f.data.size(); ++b) f.data[b] = std::uint8_t(i * 31 + b);
    }
    return frames;
}

// One batch emitted with or without the extension arrives in the expected
// form with its exact column bytes, through the expected page entry.
void expect_frame_batch_arrives(bool extension, const char* form, const char* entry) {
    const std::vector<core::CanFrame> frames = mixed_frames();
    std::string columns;
    core::write_can_frame_columns(columns, frames);
    std::string hex;
    for (unsigned char c : columns) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    platform::testing::ScratchDir scratch;
    ShellConfig cfg = test_config(scratch.path());
    if (!extension) {
        // A folder without the extension, as when its file is missing.
        cfg.web_extension_dir = scratch.path() / "no-extension";
        std::filesystem::create_directories(cfg.web_extension_dir);
    }
    EventStats stats;
    const Json report = frame_batch_through(std::move(cfg), frames, stats);
    ASSERT_TRUE(report.is_object()) << "the page did not receive the batch";
    EXPECT_EQ(report.value("form", ""), form);
    EXPECT_EQ(report.value("count", 0), int(frames.size()));
    EXPECT_EQ(report.value("hex", ""), hex);
    EXPECT_GE(report["entries"].value(entry, 0), 1);
    EXPECT_EQ(stats.page_messages > 0, extension);
}

TEST(EventChannel, FrameBatchesArriveAsBytesThroughTheExtension) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    expect_frame_batch_arrives(true, "bytes", "emitBinaryList");
}

TEST(EventChannel, FrameBatchesArriveAsTextWithoutTheExtension) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    expect_frame_batch_arrives(false, "text", "emitPackedList");
}

// One take through the web-process extension that mixes frame batches with
// other events, whatever room the page offers for each batch: its pooled
// room, room too small, a call that throws, something that is no buffer,
// nothing; then a take of adjacent batches after the page has stopped
// offering room, which arrive as one batch. Every batch must arrive with its
// exact bytes (in the page's room only when that room held it), every other
// event with its payload as the shell wrote it (text that is no JSON as
// null), all in emit order.
TEST(EventChannel, MixedTakesArriveWholeWhateverRoomThePageOffers) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    platform::testing::ScratchDir scratch;
    auto created = Shell::create(test_config(scratch.path()));
    ASSERT_TRUE(created) << created.error();
    Shell& shell = **created;

    auto batch = [](std::size_t n, std::uint32_t seed) {
        std::vector<core::CanFrame> frames(n);
        for (std::size_t i = 0; i < n; ++i) {
            auto& f = frames[i];
            f.timestamp_us = 1'734'000'000'000'000ull + seed * 1000 + i;
            f.id = 0x700 + seed;
            f.data.resize((i + seed) % 9);
            for (std::size_t b = 0; b < f.data.size(); ++b) f.data[b] = std::uint8_t(seed * 17 + i * 3 + b);
        }
        return frames;
    };
    auto hex_of = [](const std::vector<core::CanFrame>& frames) {
        std::string columns, hex;
        core::write_can_frame_columns(columns, frames);
        for (unsigned char c : columns) {
            static constexpr char kDigits[] = "0123456789abcdef";
            hex += kDigits[c >> 4];
            hex += kDigits[c & 15];
        }
        return hex;
    };
    // The page's room for the first take's batches, call by call.
    const char* rooms[] = {"pooled room", "room too small", "a call that throws", "no buffer", "nothing"};
    constexpr int kBatchesPerTake = 5;
    const std::string texts[] = {
        R"({"s":"quote \" backslash \\ line\n control \u0001 \u00e4 \ud83d\ude00 \u2028","n":[1,2.5,null,true]})",
        "not json at all",
        R"("menu-open")",
        R"([1,2,{"a":null}])",
        "{}",
    };
    std::vector<std::vector<core::CanFrame>> batches;
    for (int i = 0; i < 2 * kBatchesPerTake; ++i) batches.push_back(batch(40 + 7 * i, std::uint32_t(i)));

    // Each take emitted in one turn of the main loop: one message. The
    // first puts another event behind each batch, the second none.
    auto take = [&](int first) {
        for (int i = 0; i < kBatchesPerTake; ++i) {
            shell.emit_frames("can-frame-batch", batches[std::size_t(first + i)]);
            if (first == 0) shell.emit("t\xc3\xabxt", texts[i]);
        }
    };
    constexpr int kFirstTake = 2 * kBatchesPerTake;
    const std::string page = R"JS(
(async () => {
  const t = window.__quorvaneTest;
  const ipc = window.__quorvaneIpc;
  const hex = (u8) => Array.from(u8, (b) => b.toString(16).padStart(2, "0")).join("");
  const pool = ipc.receiveRoom;
  let calls = 0;
  ipc.receiveRoom = (size) => {
    switch (calls++) {
      case 0: return pool(size);
      case 1: return new ArrayBuffer(Math.max(0, size - 1));
      case 2: throw new Error("no room today");
      case 3: return new Uint8Array(size + 64);
      case 4: return undefined;
      default: return pool(size);
    }
  };
  const seen = [];
  const done = () => {
    if (seen.length === )JS" +
                             std::to_string(kFirstTake) + R"JS() {
      delete ipc.receiveRoom;
      t.invokeCommand("mixed_next", {});
    }
    if (seen.length === )JS" +
                             std::to_string(kFirstTake + 1) + R"JS()
      t.invokeCommand("page_report", { seen, entries: t.eventDeliveries() });
  };
  await t.listenEvent("can-frame-batch", (e) => {
    const p = e.payload;
    seen.push({ batch: p.count, pooled: p.length !== undefined, hex: hex(new Uint8Array(p.bytes, 0, p.length ?? p.bytes.byteLength)) });
    done();
  });
  await t.listenEvent("t\u00ebxt", (e) => {
    seen.push({ text: e.payload });
    done();
  });
  await t.invokeCommand("page_ready", {});
})();)JS";
    const auto on_next = [&](core::CommandCall& call) {
        if (call.name != "mixed_next") return false;
        // The first take has been seen; the page now offers no room.
        call.reply(std::string("null"));
        shell.post([&] { take(kBatchesPerTake); });
        return true;
    };
    const Json report = run_page(
        shell, page, [&] { take(0); }, {}, on_next);

    ASSERT_TRUE(report.is_object()) << "the page did not receive both takes";
    const Json& seen = report["seen"];
    ASSERT_EQ(seen.size(), std::size_t(kFirstTake + 1));
    for (int i = 0; i < kBatchesPerTake; ++i) {
        SCOPED_TRACE(rooms[i]);
        const auto& b = batches[std::size_t(i)];
        const Json& got = seen[std::size_t(2 * i)];
        EXPECT_EQ(got.value("batch", -1), int(b.size()));
        EXPECT_EQ(got.value("hex", ""), hex_of(b));
        EXPECT_EQ(got.value("pooled", true), i == 0);
        const Json& text = seen[std::size_t(2 * i + 1)]["text"];
        const Json want = Json::parse(texts[i], nullptr, false);
        EXPECT_EQ(text, want.is_discarded() ? Json(nullptr) : want);
    }
    // The second take's adjacent batches, joined, in a buffer of the extension's own.
    std::vector<core::CanFrame> joined;
    for (int i = kBatchesPerTake; i < 2 * kBatchesPerTake; ++i)
        joined.insert(joined.end(), batches[std::size_t(i)].begin(), batches[std::size_t(i)].end());
    const Json& last = seen[std::size_t(kFirstTake)];
    EXPECT_EQ(last.value("batch", -1), int(joined.size()));
    EXPECT_EQ(last.value("hex", ""), hex_of(joined));
    EXPECT_FALSE(last.value("pooled", true));
    EXPECT_GE(report["entries"].value("emitBinaryList", 0), 2);
    EXPECT_EQ(report["entries"].value("emitPackedList", 0), 0);
}

}  // namespace
}  // namespace qv::shell
