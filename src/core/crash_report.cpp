#include "crash_report.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <deque>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <time.h>
#include <typeinfo>
#include <unistd.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "records.hpp"

#ifndef QUORVANE_VERSION
#define QUORVANE_VERSION "0.0.0"
#endif
#ifndef QUORVANE_CRASH_ENDPOINT
#define QUORVANE_CRASH_ENDPOINT ""
#endif
#ifndef QUORVANE_IDENTIFIER
#define QUORVANE_IDENTIFIER "app.quorvane.desktop"
#endif

namespace qv::core::crash {

namespace fs = std::filesystem;

const char* to_string(Level level) {
    switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warning: return "warning";
    case Level::error: return "error";
    case Level::fatal: return "fatal";
    }
    return "info";
}

std::string default_release() { return std::string("quorvane@") + QUORVANE_VERSION; }
std::string build_endpoint() { return QUORVANE_CRASH_ENDPOINT; }

fs::path default_data_dir() {
    fs::path base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') base = x;
    else if (const char* h = std::getenv("HOME"); h && *h) base = fs::path(h) / ".local" / "share";
    else base = fs::temp_directory_path();
    return base / QUORVANE_IDENTIFIER / "crash-reports";
}

// ---- time and ids -----------------------------------------------------------

namespace {

// Async-signal-safe: pure arithmetic into `buf` (at least 32 bytes). Returns
// the length of "YYYY-MM-DDThh:mm:ss.uuuuuuZ".
int format_rfc3339(char* buf, std::int64_t secs, long usec) {
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    auto put = [&](int& pos, std::int64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) {
            buf[pos + i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        pos += width;
    };
    int p = 0;
    put(p, y, 4);
    buf[p++] = '-';
    put(p, m, 2);
    buf[p++] = '-';
    put(p, d, 2);
    buf[p++] = 'T';
    put(p, rem / 3600, 2);
    buf[p++] = ':';
    put(p, (rem / 60) % 60, 2);
    buf[p++] = ':';
    put(p, rem % 60, 2);
    buf[p++] = '.';
    put(p, usec, 6);
    buf[p++] = 'Z';
    buf[p] = '\0';
    return p;
}

}  // namespace

std::string rfc3339_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    char buf[40];
    int n = format_rfc3339(buf, ts.tv_sec, ts.tv_nsec / 1000);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string new_event_id() {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        ssize_t r = getrandom(b + got, sizeof b - got, 0);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            // No entropy source: fall back to time and address bits.
            std::uint64_t t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            for (std::size_t i = got; i < sizeof b; ++i) b[i] = static_cast<unsigned char>((t >> ((i % 8) * 8)) ^ i);
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[b[i] >> 4];
        out[2 * i + 1] = hex[b[i] & 15];
    }
    return out;
}

// ---- DSN --------------------------------------------------------------------

std::string Dsn::envelope_url() const {
    return scheme + "://" + host + ":" + std::to_string(port) + path + "api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header() const {
    std::string h = "Sentry sentry_version=7, sentry_client=quorvane-native/" QUORVANE_VERSION ", sentry_key=" + public_key;
    if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
    return h;
}

std::expected<Dsn, std::string> parse_dsn(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return std::unexpected("invalid crash-report endpoint `" + std::string(text) + "`: " + std::string(why));
    };
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail("contains a blank or control character");
    Dsn d;
    d.text = std::string(text);
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return fail("not a URL");
    d.scheme = std::string(text.substr(0, sep));
    if (d.scheme != "https" && d.scheme != "http") return fail("unsupported scheme (expected https or http)");
    std::string_view rest = text.substr(sep + 3);
    // Query and fragment carry nothing for a DSN.
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return fail("missing public key");
    std::string_view userinfo = authority.substr(0, at);
    std::string_view hostport = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    d.public_key = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) d.secret_key = std::string(userinfo.substr(colon + 1));
    if (d.public_key.empty()) return fail("missing public key");
    std::string_view port_text;
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) return fail("invalid host");
        d.host = std::string(hostport.substr(0, close + 1));
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("invalid host");
            port_text = after.substr(1);
        }
    } else {
        auto pc = hostport.rfind(':');
        d.host = std::string(hostport.substr(0, pc));
        if (pc != std::string_view::npos) port_text = hostport.substr(pc + 1);
    }
    if (d.host.empty() || d.host == "[]") return fail("missing host");
    for (char c : d.host)
        if (c == '@' || c == '/' || c == '\\') return fail("invalid host");
    d.port = d.scheme == "https" ? 443 : 80;
    if (!port_text.empty()) {
        unsigned long v = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return fail("invalid port");
            v = v * 10 + static_cast<unsigned long>(c - '0');
            if (v > 65535) return fail("invalid port");
        }
        if (v == 0) return fail("invalid port");
        d.port = static_cast<std::uint16_t>(v);
    }
    // Path: "/[prefix/]<project id>".
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto last = path.rfind('/');
    if (path.empty() || last == std::string_view::npos || last + 1 >= path.size()) return fail("missing project id");
    d.project_id = std::string(path.substr(last + 1));
    std::string_view prefix = path.substr(0, last);
    while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
    d.path = prefix.empty() ? "/" : "/" + std::string(prefix) + "/";
    return d;
}

// ---- events -----------------------------------------------------------------

namespace {

using OJson = nlohmann::ordered_json;

OJson sdk_json() { return OJson{{"name", "quorvane.native"}, {"version", QUORVANE_VERSION}}; }

OJson contexts_json() {
    OJson os = OJson::object();
    utsname u{};
    if (uname(&u) == 0) {
        os["name"] = u.sysname;
        os["version"] = u.release;
    } else {
        os["name"] = "Linux";
    }
    return OJson{{"os", os}, {"device", OJson{{"arch", build_platform_info().arch}}}};
}

// The fields every event carries, in a fixed order.
OJson event_base(std::string_view event_id, Level level, std::string_view release, std::string_view environment) {
    OJson e = OJson::object();
    e["event_id"] = event_id;
    e["timestamp"] = rfc3339_now();
    e["platform"] = "native";
    e["level"] = to_string(level);
    e["release"] = release;
    e["environment"] = environment;
    e["sdk"] = sdk_json();
    e["contexts"] = contexts_json();
    return e;
}

std::string dump(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }

}  // namespace

std::string message_event_json(std::string_view event_id, std::string_view message, Level level,
                               std::string_view release, std::string_view environment) {
    OJson e = event_base(event_id, level, release, environment);
    e["message"] = message;
    return dump(e);
}

std::string envelope(const Dsn& dsn, std::string_view event_id, std::string_view event_json) {
    OJson header{{"event_id", event_id}, {"dsn", dsn.text}, {"sent_at", rfc3339_now()}};
    OJson item{{"type", "event"}, {"length", event_json.size()}, {"content_type", "application/json"}};
    std::string out = dump(header);
    out.push_back('\n');
    out += dump(item);
    out.push_back('\n');
    out.append(event_json);
    out.push_back('\n');
    return out;
}

// ---- the sender -------------------------------------------------------------

namespace {

struct Job {
    std::string body;
    fs::path delete_on_delivery;  // a crash file, removed once accepted
};

class Client {
public:
    Client(Dsn dsn, Options opts) : dsn_(std::move(dsn)), opts_(std::move(opts)) {
        url_ = dsn_.envelope_url();
        auth_ = "X-Sentry-Auth: " + dsn_.auth_header();
        thread_ = std::jthread([this] { run(); });
    }

    ~Client() { stop(std::chrono::milliseconds(0)); }

    const Dsn& dsn() const { return dsn_; }
    const Options& options() const { return opts_; }

    void enqueue(Job job) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            queue_.push_back(std::move(job));
            ++pending_;
        }
        cv_.notify_all();
    }

    bool flush(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return idle_cv_.wait_for(lock, timeout, [&] { return pending_ == 0; });
    }

    void stop(std::chrono::milliseconds timeout) {
        flush(timeout);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        CURL* curl = curl_easy_init();
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) break;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            long status = post(curl, job.body);
            if (!job.delete_on_delivery.empty() && status >= 200 && status < 500 && status != 429) {
                // Accepted, or refused for good: either way it will never be sent again.
                std::error_code ec;
                fs::remove(job.delete_on_delivery, ec);
            }
            {
                std::lock_guard lock(mutex_);
                --pending_;
            }
            idle_cv_.notify_all();
        }
        if (curl) curl_easy_cleanup(curl);
        std::lock_guard lock(mutex_);
        pending_ = 0;
        idle_cv_.notify_all();
    }

    static std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

    // Returns the HTTP status, or 0 when no answer came.
    long post(CURL* curl, const std::string& body) {
        if (!curl) return 0;
        curl_easy_reset(curl);
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
        headers = curl_slist_append(headers, auth_.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "quorvane-native/" QUORVANE_VERSION);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Client::discard);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        const std::string& h = dsn_.host;
        if (h == "127.0.0.1" || h == "localhost" || h == "[::1]")
            curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // loopback never goes through a proxy
        long status = 0;
        CURLcode rc = curl_easy_perform(curl);
        if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        else std::fprintf(stderr, "[crash-report] delivery failed: %s\n", curl_easy_strerror(rc));
        curl_slist_free_all(headers);
        return status;
    }

    Dsn dsn_;
    Options opts_;
    std::string url_;
    std::string auth_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::deque<Job> queue_;
    std::size_t pending_ = 0;
    bool stopping_ = false;
    std::jthread thread_;
};

std::mutex g_mutex;
std::shared_ptr<Client> g_client;

std::shared_ptr<Client> client() {
    std::lock_guard lock(g_mutex);
    return g_client;
}

// ---- fatal errors: async-signal-safe recording --------------------------------

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t kPathMax = 4096;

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
std::atomic<bool> g_recorded{false};
std::atomic<bool> g_armed{false};

void buf_put(const char* s, std::size_t n) {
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
    if (g_fatal.fd < 0) return;
    g_fatal.len = 0;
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
            buf_put(i ? "\"}," : "\"}");
        }
        buf_put("]}");
    }
    buf_put("}]}}\n");
    std::size_t off = 0;
    while (off < g_fatal.len) {
        ssize_t w = write(g_fatal.fd, g_fatal.buf + off, g_fatal.len - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        off += static_cast<std::size_t>(w);
    }
    fsync(g_fatal.fd);
    close(g_fatal.fd);
    g_fatal.fd = -1;
    rename(g_fatal.pending_path, g_fatal.final_path);
}

const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    }
    return "signal";
}

const char* signal_description(int sig) {
    switch (sig) {
    case SIGSEGV: return "Segmentation fault";
    case SIGABRT: return "Aborted";
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Floating point exception";
    }
    return "Fatal signal";
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
    if (g_armed.load() && !g_recorded.exchange(true))
        write_crash_record(signal_name(sig), signal_description(sig), "signalhandler");
    // Hand the signal to whoever had it before (normally: the default action).
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        if (kSignals[i] == sig) sigaction(sig, &g_fatal.old_actions[i], nullptr);
    raise(sig);  // blocked until the handler returns, then delivered
}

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
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                std::snprintf(value, sizeof value, "terminate called after throwing an instance of '%s': %s", type,
                              e.what());
            } catch (...) {
                std::snprintf(value, sizeof value, "terminate called after throwing an instance of '%s'", type);
            }
            std::free(demangled);
        }
        std::fprintf(stderr, "%s\n", value);
        write_crash_record("std::terminate", value, "terminate");
    }
    std::abort();
}

void install_fatal_handlers() {
    if (g_fatal.handlers_installed) return;
    // Warm up backtrace(): its first call loads the unwinder (allocates).
    void* warm[4];
    (void)backtrace(warm, 4);
    // An alternate stack so a stack overflow can still be recorded (main thread).
    constexpr std::size_t kAltStack = 64 * 1024;
    g_fatal.alt_stack.ss_sp = std::malloc(kAltStack);
    g_fatal.alt_stack.ss_size = kAltStack;
    g_fatal.alt_stack.ss_flags = 0;
    if (g_fatal.alt_stack.ss_sp) sigaltstack(&g_fatal.alt_stack, nullptr);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        struct sigaction sa {};
        sa.sa_sigaction = &on_fatal_signal;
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

bool copy_path(char* dst, const fs::path& p) {
    const std::string& s = p.native();
    if (s.size() + 1 > kPathMax) return false;
    std::memcpy(dst, s.c_str(), s.size() + 1);
    return true;
}

// Prepares the pending file and the event prefix for a crash of this process.
void arm_fatal_recording(const fs::path& dir, const std::string& release, const std::string& environment) {
    g_armed = false;
    if (g_fatal.fd >= 0) {
        close(g_fatal.fd);
        unlink(g_fatal.pending_path);
        g_fatal.fd = -1;
    }
    std::string id = new_event_id();
    fs::path pending = dir / (".pending-" + std::to_string(getpid()) + "-" + id + ".json");
    fs::path final_path = dir / (id + ".crash.json");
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
    g_fatal.fd = open(g_fatal.pending_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (g_fatal.fd < 0) {
        std::fprintf(stderr, "[crash-report] cannot prepare %s: %s\n", g_fatal.pending_path, std::strerror(errno));
        return;
    }
    g_recorded = false;
    g_armed = true;
}

void disarm_fatal_recording() {
    g_armed = false;
    if (g_fatal.fd >= 0) {
        close(g_fatal.fd);
        unlink(g_fatal.pending_path);
        g_fatal.fd = -1;
    }
}

bool process_alive(long pid) {
    if (pid <= 0) return false;
    if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Queues every crash recorded by an earlier run of the program.
void deliver_pending(Client& c, const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir, ec)) found.push_back(entry.path());
    std::vector<fs::path> renamed;
    for (const auto& p : found) {
        std::string name = p.filename().string();
        if (name.starts_with(".pending-") && name.ends_with(".json")) {
            // .pending-<pid>-<event id>.json: the pre-opened file of a run.
            std::string_view rest = std::string_view(name).substr(9);
            auto dash = rest.find('-');
            long pid = 0;
            for (char ch : rest.substr(0, dash)) pid = pid * 10 + (ch >= '0' && ch <= '9' ? ch - '0' : 0);
            if (dash == std::string_view::npos || process_alive(pid)) continue;  // a running instance's
            std::string id(rest.substr(dash + 1, rest.size() - dash - 1 - 5));
            if (fs::file_size(p, ec) == 0 || ec) {
                fs::remove(p, ec);
                continue;
            }
            fs::path to = dir / (id + ".crash.json");
            fs::rename(p, to, ec);
            if (ec) continue;
            renamed.push_back(to);
        }
    }
    found.insert(found.end(), renamed.begin(), renamed.end());
    for (const auto& p : found) {
        std::string name = p.filename().string();
        if (!name.ends_with(".crash.json")) continue;
        if (!fs::exists(p, ec)) continue;
        std::string id = name.substr(0, name.size() - 11);
        auto text = read_file(p);
        if (!text) continue;
        while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
        if (!nlohmann::json::accept(*text)) {  // cut short while being written
            fs::remove(p, ec);
            continue;
        }
        c.enqueue(Job{envelope(c.dsn(), id, *text), p});
    }
}

}  // namespace

// ---- public entry points ------------------------------------------------------

std::expected<void, std::string> init(Options options) {
    static std::once_flag curl_once;
    // Replace any earlier set-up first.
    shutdown(std::chrono::milliseconds(0));
    if (options.dsn.empty()) return {};  // reporting off: nothing is sent or recorded
    auto dsn = parse_dsn(options.dsn);
    if (!dsn) return std::unexpected(dsn.error());
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (options.data_dir.empty()) options.data_dir = default_data_dir();
    std::error_code ec;
    fs::create_directories(options.data_dir, ec);
    if (ec) std::fprintf(stderr, "[crash-report] cannot create %s: %s\n", options.data_dir.c_str(), ec.message().c_str());
    auto c = std::make_shared<Client>(*dsn, options);
    {
        std::lock_guard lock(g_mutex);
        g_client = c;
    }
    if (options.install_fatal_handlers && !ec) {
        arm_fatal_recording(options.data_dir, options.release, options.environment);
        install_fatal_handlers();
    }
    if (options.deliver_pending && !ec) deliver_pending(*c, options.data_dir);
    return {};
}

std::expected<void, std::string> init_from_build_settings() {
    Options o;
    o.dsn = build_endpoint();
    return init(std::move(o));
}

bool enabled() { return client() != nullptr; }

std::string capture_message(std::string_view message, Level level) {
    auto c = client();
    if (!c) return {};
    std::string id = new_event_id();
    std::string event = message_event_json(id, message, level, c->options().release, c->options().environment);
    c->enqueue(Job{envelope(c->dsn(), id, event), {}});
    return id;
}

bool flush(std::chrono::milliseconds timeout) {
    auto c = client();
    return c ? c->flush(timeout) : true;
}

void shutdown(std::chrono::milliseconds timeout) {
    std::shared_ptr<Client> c;
    {
        std::lock_guard lock(g_mutex);
        c = std::move(g_client);
        g_client.reset();
    }
    disarm_fatal_recording();
    remove_fatal_handlers();
    if (c) c->stop(timeout);
}

[[noreturn]] void panic(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    if (auto c = client()) {
        std::string id = new_event_id();
        OJson e = event_base(id, Level::fatal, c->options().release, c->options().environment);
        e["exception"] = OJson{{"values", OJson::array({OJson{{"type", "panic"},
                                                               {"value", message},
                                                               {"mechanism", OJson{{"type", "panic"},
                                                                                   {"handled", false}}}}})}};
        std::string event = dump(e);
        // Kept on disk until delivered, so a failed send is retried next start.
        fs::path file = c->options().data_dir / (id + ".crash.json");
        fs::path tmp = c->options().data_dir / ("." + id + ".tmp");
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << event << '\n';
        }
        std::error_code ec;
        fs::rename(tmp, file, ec);
        c->enqueue(Job{envelope(c->dsn(), id, event), ec ? fs::path{} : file});
        c->flush(std::chrono::seconds(2));
    }
    disarm_fatal_recording();
    std::_Exit(101);
}

}  // namespace qv::core::crash
