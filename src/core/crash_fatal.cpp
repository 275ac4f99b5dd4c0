// Fatal errors (the signals below and std::terminate) are written to a file
// opened beforehand, with async-signal-safe calls only: no allocation, no
// locks, no stdio in the signal path.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <time.h>
#include <typeinfo>
#include <unistd.h>

#include "core/detail/crash_internal.hpp"
#include "core/json_text.hpp"

namespace qv::core::crash::detail {

namespace fs = std::filesystem;

namespace {

// The position in this list is also the index into FatalState::old_actions; install, remove and
// the handler all depend on that.
constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t kPathMax = 4096;

// Everything the signal path needs, reserved in static storage so that a crash needs no heap.
// arm_fatal_recording fills the paths, prefix and descriptor in advance; `buf` and `len` are used
// only while a record is written.
struct FatalState {
    int fd = -1;                       // the pre-opened pending file
    char pending_path[kPathMax] = {};  // <dir>/.pending-<pid>-<event id>.json
    char final_path[kPathMax] = {};    // <dir>/<event id>.crash.json
    char prefix[8192] = {};            // the event JSON up to its crash-time fields
    std::size_t prefix_len = 0;
    char buf[65536] = {};
    std::size_t len = 0;
    struct sigaction old_actions[sizeof kSignals / sizeof kSignals[0]] = {};
    bool handlers_installed = false;
    std::terminate_handler old_terminate = nullptr;
    stack_t alt_stack{};
};

FatalState g_fatal;
// The first thread to turn this true writes the record. Later fatal signals, including the SIGABRT
// that follows on_terminate, find it set and skip the writing.
std::atomic<bool> g_recorded{false};
// True only while the paths, prefix and descriptor in g_fatal are complete.
std::atomic<bool> g_armed{false};

void buf_put(const char* s, std::size_t n) {
    // What does not fit is cut off, so the copy can't run past the buffer. A prefix under 8192
    // bytes, a 2047-byte message escaped to at most six times its size and 64 frames stay well
    // below 65536.
    if (g_fatal.len + n > sizeof g_fatal.buf) n = sizeof g_fatal.buf - g_fatal.len;
    std::memcpy(g_fatal.buf + g_fatal.len, s, n);
    g_fatal.len += n;
}
void buf_put(const char* s) { buf_put(s, std::strlen(s)); }

// A JSON string body (without quotes); invalid UTF-8 and controls escaped.
void buf_put_escaped(const char* s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string_view v(s);
    for (std::size_t i = 0; i < v.size();) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        if (c >= 0x80) {
            std::size_t n = qv::core::detail::utf8_sequence_length(v, i);
            // A bad byte is replaced by U+FFFD and skipped alone, so the valid text after it
            // survives. This also covers a character split when snprintf cut a long message.
            if (n == 0) {
                buf_put("\xEF\xBF\xBD", 3);
                ++i;
            } else {
                buf_put(v.data() + i, n);
                i += n;
            }
            continue;
        }
        if (c == '"' || c == '\\') {
            char e[2] = {'\\', static_cast<char>(c)};
            buf_put(e, 2);
        } else if (c < 0x20) {
            char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            buf_put(e, 6);
        } else {
            char ch = static_cast<char>(c);
            buf_put(&ch, 1);
        }
        ++i;
    }
}

void buf_put_hex(std::uintptr_t v) {
    static constexpr char hex[] = "0123456789abcdef";
    char tmp[2 + 2 * sizeof v];
    int n = 0;
    // Digits come out lowest first and are then emitted backwards: 0x1f is stored as "f1" and
    // written as "0x1f". The do-while gives zero its one digit, "0x0".
    do {
        tmp[n++] = hex[v & 15];
        v >>= 4;
    } while (v);
    buf_put("0x", 2);
    while (n) buf_put(&tmp[--n], 1);
}

// Writes the crash event to the pre-opened file and gives it its final name.
// Uses only async-signal-safe calls.
void write_crash_record(const char* type, const char* value, const char* mechanism) {
    // No file was prepared, or a record has already been written and the descriptor closed.
    if (g_fatal.fd < 0) return;
    g_fatal.len = 0;
    // The prefix is a JSON object without its closing brace, so what follows starts with a comma
    // and the last piece closes the object.
    buf_put(g_fatal.prefix, g_fatal.prefix_len);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    char tbuf[40];
    int tn = format_rfc3339(tbuf, ts.tv_sec, ts.tv_nsec / 1000);
    buf_put(",\"timestamp\":\"");
    buf_put(tbuf, static_cast<std::size_t>(tn));
    buf_put("\",\"exception\":{\"values\":[{\"type\":\"");
    buf_put_escaped(type);
    buf_put("\",\"value\":\"");
    buf_put_escaped(value);
    buf_put("\",\"mechanism\":{\"type\":\"");
    buf_put(mechanism);
    buf_put("\",\"handled\":false}");
    void* frames[64];
    int n = backtrace(frames, 64);  // warmed up at init, so it does not allocate
    if (n > 0) {
        buf_put(",\"stacktrace\":{\"frames\":[");
        for (int i = n - 1; i >= 0; --i) {  // oldest call first
            buf_put("{\"instruction_addr\":\"");
            buf_put_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
            // Index 0 is written last, so it is the one without a comma: with n = 3 the order is
            // 2, 1, 0.
            buf_put(i ? "\"}," : "\"}");
        }
        buf_put("]}");
    }
    // Closes, in order, the exception entry, the values array, the exception object and the event.
    buf_put("}]}}\n");
    std::size_t off = 0;
    while (off < g_fatal.len) {
        // write may take only part of the buffer, so the loop continues from `off`; an interrupted
        // call is repeated.
        ssize_t w = write(g_fatal.fd, g_fatal.buf + off, g_fatal.len - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        off += static_cast<std::size_t>(w);
    }
    // The data is flushed before the rename, so the final name does not appear ahead of the
    // contents. Both names are in the same directory, so the rename needs no copying.
    fsync(g_fatal.fd);
    close(g_fatal.fd);
    // Marks the file as finished, so a later disarm neither closes the descriptor again nor
    // deletes anything.
    g_fatal.fd = -1;
    rename(g_fatal.pending_path, g_fatal.final_path);
}

// Returns string literals from a plain switch, since strsignal is not async-signal-safe.
const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGABRT:
        return "SIGABRT";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    }
    return "signal";
}

const char* signal_description(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "Segmentation fault";
    case SIGABRT:
        return "Aborted";
    case SIGBUS:
        return "Bus error";
    case SIGILL:
        return "Illegal instruction";
    case SIGFPE:
        return "Floating point exception";
    }
    return "Fatal signal";
}

// Records once, then restores the previous action and raises the signal again, so with the default
// action the process still ends by the original signal and its parent sees that status. Restoring
// must come before raise, or the signal would come straight back here.
void on_fatal_signal(int sig, siginfo_t*, void*) {
    if (g_armed.load() && !g_recorded.exchange(true))
        write_crash_record(signal_name(sig), signal_description(sig), "signalhandler");
    // Hand the signal to whoever had it before (normally: the default action).
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        if (kSignals[i] == sig) sigaction(sig, &g_fatal.old_actions[i], nullptr);
    raise(sig);  // blocked until the handler returns, then delivered
}

// Builds a message from the active exception, prints it and records it, then aborts. The abort
// raises SIGABRT, whose handler finds g_recorded set and only passes the signal on, so one failure
// leaves one record.
[[noreturn]] void on_terminate() {
    if (g_armed.load() && !g_recorded.exchange(true)) {
        // Not a signal context: naming the exception may allocate.
        static char value[2048];
        std::snprintf(value, sizeof value, "terminate called without an active exception");
        if (std::exception_ptr ep = std::current_exception()) {
            const char* type = "unknown";
            char* demangled = nullptr;
            if (auto* ti = abi::__cxa_current_exception_type()) {
                int status = 0;
                demangled = abi::__cxa_demangle(ti->name(), nullptr, nullptr, &status);
                type = (status == 0 && demangled) ? demangled : ti->name();
            }
            try {
                // Rethrowing is how what() is reached from an exception_ptr. A type not derived
                // from std::exception is reported by its name alone.
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                std::snprintf(value, sizeof value, "terminate called after throwing an instance of '%s': %s", type,
                              e.what());
            } catch (...) {
                std::snprintf(value, sizeof value, "terminate called after throwing an instance of '%s'", type);
            }
            // `type` may point into this malloc'ed string, so it is freed only after the message
            // is formatted. Freeing null does nothing.
            std::free(demangled);
        }
        std::fprintf(stderr, "%s\n", value);
        write_crash_record("std::terminate", value, "terminate");
    }
    std::abort();
}

bool copy_path(char* dst, const fs::path& p) {
    const std::string& s = p.native();
    // Leaves room for the final NUL: 4095 bytes fit, 4096 do not. On false the destination is
    // unchanged.
    if (s.size() + 1 > kPathMax) return false;
    std::memcpy(dst, s.c_str(), s.size() + 1);
    return true;
}

}  // namespace

void install_fatal_handlers() {
    // A second run would save on_fatal_signal as its own predecessor, and the handler would then
    // hand the signal back to itself.
    if (g_fatal.handlers_installed) return;
    // Warm up backtrace(): its first call loads the unwinder (allocates).
    void* warm[4];
    (void)backtrace(warm, 4);
    // An alternate stack so a stack overflow can still be recorded (main thread).
    constexpr std::size_t kAltStack = 64 * 1024;
    g_fatal.alt_stack.ss_sp = std::malloc(kAltStack);
    g_fatal.alt_stack.ss_size = kAltStack;
    g_fatal.alt_stack.ss_flags = 0;
    // If the allocation failed, the handlers still work but run on the thread's ordinary stack.
    if (g_fatal.alt_stack.ss_sp) sigaltstack(&g_fatal.alt_stack, nullptr);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        struct sigaction sa {};
        sa.sa_sigaction = &on_fatal_signal;
        // SA_NODEFER is absent, so the signal stays blocked while its handler runs; the raise at
        // the end of on_fatal_signal relies on that.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(kSignals[i], &sa, &g_fatal.old_actions[i]);
    }
    g_fatal.old_terminate = std::set_terminate(&on_terminate);
    g_fatal.handlers_installed = true;
}

void remove_fatal_handlers() {
    if (!g_fatal.handlers_installed) return;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_fatal.old_actions[i], nullptr);
    std::set_terminate(g_fatal.old_terminate);
    g_fatal.handlers_installed = false;
}

// Does the allocating work ahead of time: names the files, builds the constant part of the event
// and opens the pending file. Calling it again drops the earlier pending file and starts with a
// new id. Each early return leaves recording disarmed. The handlers are installed separately.
void arm_fatal_recording(const fs::path& dir, const std::string& release, const std::string& environment) {
    // Cleared first, so a crash while the fields below are being replaced does not write from
    // half-filled state.
    g_armed = false;
    if (g_fatal.fd >= 0) {
        close(g_fatal.fd);
        unlink(g_fatal.pending_path);
        g_fatal.fd = -1;
    }
    std::string id = new_event_id();
    fs::path pending = dir / (".pending-" + std::to_string(getpid()) + "-" + id + ".json");
    fs::path final_path = dir / (id + ".crash.json");
    // The same id names the file and goes into the event. A path that is too long ends the setup
    // before a file is created.
    if (!copy_path(g_fatal.pending_path, pending) || !copy_path(g_fatal.final_path, final_path)) return;
    OJson base = OJson::object();
    base["event_id"] = id;
    base["platform"] = "native";
    base["level"] = "fatal";
    base["release"] = release;
    base["environment"] = environment;
    base["sdk"] = sdk_json();
    base["contexts"] = contexts_json();
    std::string text = dump(base);
    text.pop_back();  // the closing brace: crash-time fields follow
    if (text.size() >= sizeof g_fatal.prefix) return;
    std::memcpy(g_fatal.prefix, text.data(), text.size());
    g_fatal.prefix_len = text.size();
    // Opened now so that the handler only has to write. O_CLOEXEC keeps the descriptor out of
    // programs this process executes, and mode 0600 limits the file to its owner.
    g_fatal.fd = open(g_fatal.pending_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (g_fatal.fd < 0) {
        std::fprintf(stderr, "[crash-report] cannot prepare %s: %s\n", g_fatal.pending_path, std::strerror(errno));
        return;
    }
    g_recorded = false;
    // Set last, once everything the handler reads is in place.
    g_armed = true;
}

// Removes the unused pending file, so an orderly shutdown leaves none behind. After a crash record
// the descriptor is already -1 and the finished file stays.
void disarm_fatal_recording() {
    g_armed = false;
    if (g_fatal.fd >= 0) {
        close(g_fatal.fd);
        unlink(g_fatal.pending_path);
        g_fatal.fd = -1;
    }
}

}  // namespace qv::core::crash::detail
