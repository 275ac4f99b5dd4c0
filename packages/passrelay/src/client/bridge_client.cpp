/*
 * Starts a bridge executable as a child process, connects to its Unix socket and trades one
 * request line for one response line at a time. The public operations build a request and mostly
 * go through send_request, which picks the time limit, to exchange, which writes, reads and
 * matches the id. A start sets child_, fd_ and reader_; teardown and stop_bridge clear all three.
 * When the stream ends early, the child's exit status supplies the error text, so the child has to
 * stay in child_ until that text is made.
 */
#include "client/bridge_client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "protocol/can_rules.hpp"
#include "protocol/json.hpp"
#include "protocol/pipe_name.hpp"

namespace passrelay::client {
namespace {

// Shared by all clients of the process. Together with the process id it gives each client
// different arguments for its pipe name, also when clients are made on several threads.
std::atomic<std::uint64_t> g_pipe_counter{0};

// exchange recognises a time-out by comparing the error with this text, so read_line_timed has to
// return exactly this constant.
constexpr std::string_view kTimedOutText = "CAN self-test bridge response timed out";

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Any bitness other than 32 counts as 64, as in bridge_file_name.
const char* target_triple(std::uint8_t bitness) {
    return bitness == 32 ? "i686-unknown-linux-gnu" : "x86_64-unknown-linux-gnu";
}

// Cuts `s` to at most `n` bytes without splitting a UTF-8 sequence.
std::string_view cut_at_char_boundary(std::string_view s, std::size_t n) {
    // This return also keeps s[n] below in range. With the bytes 61 C3 A9 and n = 2, s[2] is a
    // continuation byte, so n drops to 1 and only the first letter is kept.
    if (s.size() <= n) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// True for an empty text as well, since no character is found.
bool all_white(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Fails with the errno.
std::expected<void, int> write_all(int fd, std::string_view bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL: a bridge that went away must not kill the desktop program.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            // A signal arrived before any byte was taken, so the same piece is sent again.
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // send may take only part of the bytes; the loop goes on from there.
        off += static_cast<std::size_t>(n);
    }
    return {};
}

// The bridge's end of the socket is closed. A bridge that dies can be noticed three
// ways, depending on where it was: the read sees the end of the stream, the read is
// reset (it died with our request still unread), or the write is refused (it died
// before we wrote). All three are the same event and get the same report.
bool peer_closed(int err) { return err == EPIPE || err == ECONNRESET; }

// Points into `r`, so the result is good only while the response lives. Null means an error
// response or a payload of another type.
template <class T>
const T* ok_data(const Response& r) {
    if (auto* ok = std::get_if<ResponseOk>(&r)) return std::get_if<T>(&ok->data);
    return nullptr;
}

// How long the bridge itself may take for a request before it answers: the
// time-out the request gives the library (the bridge writes single messages
// with 1000 ms and batches with 10 ms a message, at least 5000 ms).
std::chrono::milliseconds own_wait(const Request& r) {
    using std::chrono::milliseconds;
    if (auto* q = std::get_if<req::ReadMessages>(&r)) return milliseconds(q->timeout_ms);
    if (auto* q = std::get_if<req::SendCanFrames>(&r)) return milliseconds(q->timeout_ms);
    if (auto* q = std::get_if<req::WriteMessagesRaw>(&r)) return milliseconds(q->timeout_ms);
    if (auto* q = std::get_if<req::ReadMessagesWithLoopback>(&r)) return milliseconds(q->timeout_ms);
    if (auto* q = std::get_if<req::ReadMessagesRaw>(&r)) return milliseconds(q->timeout_ms);
    if (std::holds_alternative<req::SendMessage>(r)) return milliseconds(1000);
    // The floor of 5000 ms holds up to 500 messages; 600 messages give 6000 ms.
    if (auto* q = std::get_if<req::SendMessagesBatch>(&r))
        return milliseconds(std::max<std::size_t>(5000, 10 * q->messages.size()));
    // The other requests add nothing to the caller's bound.
    return milliseconds(0);
}

// "6, SIGABRT"; the number alone for a signal without a name.
std::string signal_text(int sig) {
    if (const char* name = ::sigabbrev_np(sig)) return fmt::format("{}, SIG{}", sig, name);
    return std::to_string(sig);
}

// The signals a crashing library ends its process with.
bool crash_signal(int sig) {
    return sig == SIGSEGV || sig == SIGABRT || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGSYS ||
           sig == SIGTRAP;
}

// Error response: its message; ok: nothing.
std::expected<void, std::string> check_ok(const Response& r) {
    // An ok response passes whatever its payload is; callers that need a value look at the type
    // themselves.
    if (auto* e = std::get_if<ResponseError>(&r)) return std::unexpected(e->message);
    return {};
}

}  // namespace

std::string bridge_file_name(std::uint8_t bitness) { return bitness == 32 ? "passrelay-32" : "passrelay-64"; }

// The first existing candidate wins: places beside the program come before the development trees.
// File checks and messages go through `exists` and `announce`, so the search itself touches no
// disk and prints nothing. For /opt/app/tool and 64 bits the first candidate is
// /opt/app/passrelay-64.
std::expected<std::string, std::string> find_bridge_executable_in(
    const std::string& exe_path, std::uint8_t bitness, const std::function<bool(const std::string&)>& exists,
    const std::function<void(const std::string&)>& announce) {
    namespace fs = std::filesystem;
    fs::path exe(exe_path);
    // A bare file name has no directory to search from.
    if (!exe.has_parent_path()) return std::unexpected(std::string("Failed to get executable directory"));
    fs::path d = exe.parent_path();
    const std::string n = bridge_file_name(bitness);
    const std::string m = "passrelay";
    const std::string t = target_triple(bitness);

    // D up k, or none when D has fewer ancestors.
    auto up = [&](int k) -> std::optional<fs::path> {
        fs::path p = d;
        for (int i = 0; i < k; ++i) {
            // The parent of "/" is "/" again, so without this test a short path would yield the
            // root over and over. From /a/b, up(1) is /a, up(2) is / and up(3) is none.
            if (!p.has_relative_path()) return std::nullopt;
            p = p.parent_path();
        }
        return p;
    };
    // These four are tried without an announcement; the ones probed below are announced.
    for (const fs::path& c : {d / n, d / "resources" / n, d / "binaries" / n, d / "resources" / "binaries" / n})
        if (exists(c.string())) return c.string();

    auto probe = [&](const std::optional<fs::path>& base, const fs::path& rest,
                     const char* prefix) -> std::optional<std::string> {
        // A missing ancestor only skips this candidate, and the search goes on.
        if (!base) return std::nullopt;
        std::string c = (*base / rest).string();
        announce(prefix + c);
        if (exists(c)) return c;
        return std::nullopt;
    };
    const char* published = "[j2534-client] Looking for published dev bridge at: ";
    if (auto c = probe(up(3), fs::path("bin") / n, published)) return *c;
    if (auto c = probe(up(4), fs::path("quorvane") / "bin" / n, published)) return *c;
    const char* tree = "[j2534-client] Looking for bridge at: ";
    // All debug places are tried before any release place, so a debug build wins when both exist.
    for (const char* p : {"debug", "release"}) {
        // The directory without a target triple is tried for 64 bits only, because its path does
        // not tell which bitness was built.
        if (bitness == 64)
            if (auto c = probe(up(1), fs::path(p) / m, tree)) return *c;
        if (auto c = probe(up(1), fs::path(t) / p / m, tree)) return *c;
        if (auto c = probe(up(4), fs::path("passrelay") / "target" / t / p / m, tree)) return *c;
        if (auto c = probe(up(2), fs::path("passrelay") / "target" / t / p / m, tree)) return *c;
        if (auto c = probe(up(6), fs::path("packages") / "passrelay" / "target" / t / p / m, tree)) return *c;
        if (auto c = probe(up(5), fs::path("passrelay") / "target" / t / p / m, tree)) return *c;
    }
    return std::unexpected("Bridge executable not found: " + n + " (looked in " + d.string() + ", " + d.string() +
                           "/resources, and development paths)");
}

std::expected<std::string, std::string> find_bridge_executable(std::uint8_t bitness) {
    std::error_code ec;
    // The link names the running program whatever the working directory or argv[0] says.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("Failed to get executable path: " + ec.message());
    return find_bridge_executable_in(
        self.string(), bitness,
        [](const std::string& p) {
            // stat follows symbolic links, so a link counts only if its target exists.
            struct stat st {};
            return ::stat(p.c_str(), &st) == 0;
        },
        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
}

// The pipe name is chosen once; every start hands this same name to the child and derives the
// socket path from it.
BridgeClient::BridgeClient()
    : pipe_name_(make_pipe_name(static_cast<std::uint32_t>(::getpid()),
                                static_cast<std::uint32_t>(g_pipe_counter.fetch_add(1)))) {
    out_.reserve(128);
}

// Can block, since stop_bridge waits for an answer and for the child's exit.
BridgeClient::~BridgeClient() { stop_bridge(); }

std::expected<void, std::string> BridgeClient::start_bridge(std::uint8_t bitness) {
    // Tested before the search, so a second start prints no candidate paths. start_bridge_at
    // repeats the test because it can be called directly.
    if (child_) return std::unexpected(std::string("Bridge already running"));
    auto path = find_bridge_executable(bitness);
    if (!path) return std::unexpected(path.error());
    return start_bridge_at(*path, bitness);
}

std::expected<void, std::string> BridgeClient::start_bridge_at(const std::string& path, std::uint8_t bitness) {
    if (child_) return std::unexpected(std::string("Bridge already running"));
    std::fprintf(stderr, "[J2534_DEBUG] j2534-client starting bridge bitness=%u path=%s\n",
                 static_cast<unsigned>(bitness), path.c_str());
    std::fprintf(stderr, "[J2534_DEBUG] j2534-client pipe=%s\n", pipe_name_.c_str());
    // Derived before the spawn, so a bad name fails with no process started.
    auto socket_path = pipe_name_to_socket_path(pipe_name_);
    if (!socket_path) return std::unexpected("Invalid pipe name: " + socket_path.error());
    auto child = ChildProcess::spawn(path, {pipe_name_});
    if (!child) return std::unexpected("Failed to start bridge: " + child.error());
    // From here on a failed return keeps child_ set, and another start is refused until
    // stop_bridge has cleared it.
    child_ = std::shared_ptr<ChildProcess>(std::move(*child));

    // The bridge has its socket listening well within this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // SOCK_CLOEXEC keeps the descriptor out of programs this process executes later.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("Failed to connect to pipe: " + os_error_text(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero needs a place too, so a path exactly as long as sun_path is already too
    // long; the copy below takes size() + 1 bytes.
    if (socket_path->size() >= sizeof addr.sun_path) {
        ::close(fd);
        return std::unexpected("Invalid pipe name: socket path too long");
    }
    std::memcpy(addr.sun_path, socket_path->c_str(), socket_path->size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return std::unexpected("Failed to connect to pipe: " + os_error_text(err));
    }
    // Only our own child may answer: same user, and the process we started.
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so they do not depend on anything the peer sends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected("Failed to connect to pipe: " + os_error_text(err));
    }
    // Comparing the pid means the spawned program must own the listening socket itself; a wrapper
    // that forks the bridge would be refused.
    if (cred.uid != ::getuid() || cred.pid != child_->pid()) {
        ::close(fd);
        return std::unexpected(
            fmt::format("Failed to connect to pipe: peer pid {} uid {} is not the started bridge", cred.pid, cred.uid));
    }
    // Set only after the peer check, so a non-negative fd_ stands for a checked connection.
    fd_ = fd;
    // Message lists run to hundreds of kilobytes: read them in large pieces.
    reader_ = std::make_unique<LineReader>(fd_, kClientLineLimit, 256 * 1024);
    std::fprintf(stderr, "[j2534-client] Connected to bridge\n");
    return {};
}

std::optional<std::uint32_t> BridgeClient::bridge_process_id() const {
    if (!child_) return std::nullopt;
    return static_cast<std::uint32_t>(child_->pid());
}

bool BridgeClient::holds_live_bridge() {
    if (!child_ || fd_ < 0) return false;
    // Three outcomes: an error, an empty optional while the child runs, or its exit status. Only
    // the middle one counts as live.
    auto st = child_->try_wait();
    return st && !st->has_value();
}

void BridgeClient::close_pipe() {
    // The reader works on fd_, so it goes before the descriptor is closed. With fd_ at -1 a second
    // call closes nothing, and exchange refuses to run.
    reader_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void BridgeClient::teardown() {
    close_pipe();
    // Moving the pointer out empties child_ first; the local one keeps the process object alive
    // until the kill and wait are done.
    if (auto c = std::move(child_)) c->kill_and_wait();
    child_.reset();
}

// An empty string stands for a closed stream, by its end or by a reset, and exchange turns it into
// the report of a bridge that died. The limit applies to each receive, so a line arriving in
// pieces may take longer in all.
std::expected<std::string, std::string> BridgeClient::read_line_timed(std::chrono::milliseconds timeout) {
    // The socket's receive time-out bounds every read the reader makes.
    auto set_timeout = [&](std::chrono::milliseconds t) {
        timeval tv{};
        // 1500 ms become 1 s and 500000 microseconds.
        tv.tv_sec = static_cast<time_t>(t.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    };
    // A zero SO_RCVTIMEO means waiting without limit, so zero and negative time-outs become 1 ms.
    set_timeout(timeout.count() > 0 ? timeout : std::chrono::milliseconds(1));
    auto line = reader_->read_line();
    // Back to no limit, because the untimed read in exchange uses the same socket.
    set_timeout(std::chrono::milliseconds(0));
    if (!line) {
        if (line.error().kind == LineReadError::Kind::TooLong)
            return std::unexpected(std::string("CAN self-test bridge response is too large"));
        if (peer_closed(line.error().os_error)) return std::string();  // as the end of the stream
        // 11 is EAGAIN on Linux, which a receive returns when its time is up. The match depends on
        // the reader's wording; the closing parenthesis keeps numbers such as 110 from matching.
        if (line.error().text.find("os error 11)") != std::string::npos)
            return std::unexpected(std::string(kTimedOutText));
        return std::unexpected("Failed to read from pipe: " + line.error().text);
    }
    if (!*line) return std::string();
    if (!json::valid_utf8(**line)) return std::unexpected(std::string("Invalid bridge response: invalid UTF-8"));
    return std::move(**line);
}

// A set read_timeout_ wins and is used as it is. Otherwise answer_bound_ applies, lengthened by
// the time the request itself may take, and a time-out then counts as a hang. With neither set the
// read waits without limit.
std::expected<Response, std::string> BridgeClient::send_request(const Request& r) {
    if (read_timeout_) return exchange(r, read_timeout_);
    // With a bound of 10 s, a read that may itself take 2000 ms gets 12 s.
    if (answer_bound_) return exchange(r, *answer_bound_ + own_wait(r), true);
    return exchange(r, std::nullopt);
}

// Calls on one client must follow one another: out_, reader_ and the socket are shared, and no
// lock is taken here.
std::expected<Response, std::string> BridgeClient::exchange(const Request& r,
                                                            std::optional<std::chrono::milliseconds> timeout,
                                                            bool hang_bound) {
    if (fd_ < 0 || !reader_) return std::unexpected(std::string("Bridge not connected"));
    std::uint64_t id = next_id_.fetch_add(1);
    out_ = serialize_request(id, r);
    // The line end marks where the request stops, so it has to go out with the text.
    out_ += '\n';
    if (auto w = write_all(fd_, out_); !w) {
        if (peer_closed(w.error())) return std::unexpected(bridge_died_text(r));
        return std::unexpected("Failed to write to pipe: " + os_error_text(w.error()));
    }

    std::string line;
    if (timeout) {
        auto l = read_line_timed(*timeout);
        if (!l) {
            // A late answer could otherwise be read as the reply to the next request, so the
            // connection and the child both go. Later calls get "Bridge not connected" until a new
            // start.
            teardown();
            // Only send_request's answer bound leads to this report; a read_timeout_ or a control
            // time-out returns the plain text. answer_bound_ is set whenever hang_bound is true.
            if (hang_bound && l.error() == kTimedOutText) {
                // The report names the bound without the request's own time: 10000 ms print as
                // "10" and 2500 ms as "2.5". The member keeps the text after this call returns.
                hang_report_ = fmt::format(
                    "ERR_PASSRELAY_NO_ANSWER: The pass-thru adapter stopped answering (no answer to {} within {:g} s).",
                    method_name(r), static_cast<double>(answer_bound_->count()) / 1000.0);
                return std::unexpected(*hang_report_);
            }
            return std::unexpected(l.error());
        }
        line = std::move(*l);
    } else {
        auto l = reader_->read_line();
        if (!l) {
            if (l.error().kind == LineReadError::Kind::TooLong)
                return std::unexpected(
                    fmt::format("Failed to read from pipe: response line exceeds {} bytes", kClientLineLimit));
            if (peer_closed(l.error().os_error)) return std::unexpected(bridge_died_text(r));
            return std::unexpected("Failed to read from pipe: " + l.error().text);
        }
        // At the end of the stream `line` stays empty and the test below reports it.
        if (*l) line = std::move(**l);
    }
    if (line.empty() || all_white(line)) return std::unexpected(bridge_died_text(r));
    // Without its line end the reader can take its fast path for message lists.
    std::string_view raw(line);
    if (raw.ends_with('\n')) raw.remove_suffix(1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    auto parsed = deserialize_response(raw);
    if (!parsed) {
        // The cut keeps a message list of many kilobytes out of the error text, and the text stays
        // valid at its end.
        return std::unexpected("Failed to parse bridge response: " + parsed.error() +
                               ". Raw: " + std::string(cut_at_char_boundary(raw, 200)));
    }
    // Each request takes a fresh id, so a different number means this line answers some other
    // request.
    if (parsed->id != id)
        return std::unexpected(fmt::format("Response ID mismatch: expected {}, got {}", id, parsed->id));
    return std::move(parsed->response);
}

// Can block for up to kExitReportWait while the child has not ended. The outcome picks the code at
// the front of the text: crashed for the signals in crash_signal, ended for the rest.
std::string BridgeClient::bridge_died_text(const Request& r) {
    const std::string_view call = method_name(r);
    if (!child_) return fmt::format("ERR_PASSRELAY_ENDED: The bridge went away during {}.", call);
    // As in describe_bridge_exit: the socket closes before the exit is reported.
    child_->wait_for(kExitReportWait);
    auto st = child_->try_wait();
    if (!st)
        return fmt::format("ERR_PASSRELAY_ENDED: The bridge closed its connection during {}; its state is unknown: {}.",
                           call, st.error());
    if (!*st)
        return fmt::format("ERR_PASSRELAY_ENDED: The bridge closed its connection during {} but still runs.", call);
    const ExitStatus& e = **st;
    // Tested before the general signal case, which would otherwise take it. Signal 11 is reported
    // as a crash with "11, SIGSEGV", while signal 9 falls through to the next test.
    if (e.signalled && crash_signal(e.code))
        return fmt::format(
            "ERR_PASSRELAY_CRASHED: The pass-thru library crashed during {} (the bridge ended with signal {}).", call,
            signal_text(e.code));
    if (e.signalled)
        return fmt::format("ERR_PASSRELAY_ENDED: The bridge ended during {} (signal {}).", call, signal_text(e.code));
    return fmt::format("ERR_PASSRELAY_ENDED: The bridge ended during {} (exit code {}).", call, e.code);
}

// Does the same wait and check as bridge_died_text, but needs no request to name.
std::string BridgeClient::describe_bridge_exit() {
    if (!child_) return "Bridge process handle not available.";
    // A bridge that closed its end is on its way out; its socket closes before the
    // kernel reports the exit, and a core dump or a loaded machine can stretch that
    // gap well beyond a few milliseconds. The wait ends as soon as the child does.
    child_->wait_for(kExitReportWait);
    auto st = child_->try_wait();
    if (!st) return "Could not check bridge status: " + st.error();
    if (*st) return "Bridge exited with status: " + exit_status_text(**st) + ". The J2534 DLL may have crashed.";
    return "Bridge process still running but pipe closed unexpectedly.";
}

void BridgeClient::stop_bridge() {
    bool answered = false;
    // Calls exchange directly, so the control time-out holds whatever limits are set. Any matching
    // response counts as answered, even an error. If the read times out, teardown has already
    // emptied fd_ and child_, and the steps below find nothing to do.
    if (fd_ >= 0) answered = exchange(req::Shutdown{}, kControlTimeout).has_value();
    // Closed before the wait, so a bridge still reading sees the end of the stream.
    close_pipe();
    if (auto c = std::move(child_)) {
        // A bridge that answered Shutdown has closed its device and exits by
        // itself; only its process teardown is left, which a loaded machine
        // (or a sanitizer's exit checks) can stretch past 100 ms, so it is
        // killed only when that takes unreasonably long. One that did not
        // answer is killed.
        c->wait_for(answered ? kShutdownExitWait : std::chrono::milliseconds(100));
        c->kill_and_wait();
    }
    child_.reset();
}

std::expected<void, std::string> BridgeClient::open_native_can(const std::string& selector, const CanOpenOptions& o) {
    // Checked before anything is sent, so bad options fail even without a connection.
    if (auto v = validate_can_options(o); !v) return std::unexpected(v.error());
    auto r = send_request(req::OpenNativeCan{selector, o});
    // A failure of the exchange itself ends here; a refusal by the bridge comes out of check_ok.
    if (!r) return std::unexpected(r.error());
    return check_ok(*r);
}

std::expected<void, std::string> BridgeClient::open_can(const std::string& dll_path, const CanOpenOptions& o) {
    // Uses a different check from open_native_can, so options that pass there may fail here.
    if (auto v = validate_j2534_can_options(o); !v) return std::unexpected(v.error());
    auto r = send_request(req::OpenCan{dll_path, o});
    if (!r) return std::unexpected(r.error());
    return check_ok(*r);
}

std::expected<std::uint32_t, std::string> BridgeClient::send_can_frames(std::vector<CanTxFrame> frames,
                                                                        std::uint32_t timeout_ms) {
    auto r = send_request(req::SendCanFrames{std::move(frames), timeout_ms});
    if (!r) return std::unexpected(r.error());
    if (auto c = check_ok(*r); !c) return std::unexpected(c.error());
    // An ok response without a number is reported as unexpected and not taken as zero.
    if (auto* n = ok_data<data::Integer>(*r)) return n->value;
    return std::unexpected(std::string("Unexpected CAN write response"));
}

std::expected<void, std::string> BridgeClient::open_channel(const std::string& dll_path, std::uint32_t protocol_id,
                                                            std::uint32_t baud_rate, std::uint32_t connect_flags) {
    auto r = send_request(req::Open{dll_path, protocol_id, baud_rate, connect_flags});
    if (!r) return std::unexpected(r.error());
    return check_ok(*r);
}

std::expected<void, std::string> BridgeClient::close_channel() {
    // Bounded even when no read time-out is set, and it bypasses answer_bound_, so a slow close
    // leaves no hang report.
    auto r = exchange(req::Close{}, read_timeout_ ? read_timeout_ : std::optional(kControlTimeout));
    if (!r) return std::unexpected(r.error());
    return check_ok(*r);
}

std::expected<std::vector<CanMessage>, std::string> BridgeClient::read_bridge_messages(std::uint32_t timeout_ms,
                                                                                       std::uint32_t batch_size,
                                                                                       std::uint32_t max_drain_reads) {
    auto r = send_request(req::ReadMessages{timeout_ms, batch_size, max_drain_reads});
    if (!r) return std::unexpected(r.error());
    if (auto c = check_ok(*r); !c) return std::unexpected(c.error());
    // check_ok has turned the error response away, so the pointer is used without a null test.
    auto* ok = std::get_if<ResponseOk>(&*r);
    if (auto* list = std::get_if<data::MessageList>(&ok->data)) return std::move(list->messages);
    // Another payload type counts as no messages here, while first_message treats it as an error.
    return std::vector<CanMessage>{};
}

std::expected<void, std::string> BridgeClient::send_message(std::uint32_t arb_id, Bytes data, bool extended) {
    // The request carries no time-out; own_wait allows 1000 ms for it.
    auto r = send_request(req::SendMessage{arb_id, std::move(data), extended});
    if (!r) return std::unexpected(r.error());
    return check_ok(*r);
}

namespace {
// Shared ending of the two init calls. It takes the whole result, so a failed exchange passes
// through with its text; `none` is the error for an empty list.
std::expected<CanMessage, std::string> first_message(std::expected<Response, std::string> r, const char* none) {
    if (!r) return std::unexpected(r.error());
    if (auto c = check_ok(*r); !c) return std::unexpected(c.error());
    auto* ok = std::get_if<ResponseOk>(&*r);
    auto* list = std::get_if<data::MessageList>(&ok->data);
    if (!list) return std::unexpected(std::string("Unexpected response type"));
    if (list->messages.empty()) return std::unexpected(std::string(none));
    // Only the first message is handed on; any further ones are dropped with `r`.
    return std::move(list->messages.front());
}
}  // namespace

std::expected<CanMessage, std::string> BridgeClient::fast_init(Bytes data) {
    return first_message(send_request(req::FastInit{std::move(data)}), "No FAST_INIT response message returned");
}

std::expected<CanMessage, std::string> BridgeClient::five_baud_init(Bytes data) {
    // own_wait adds nothing for this request, so a set answer_bound_ has to cover the whole
    // exchange alone.
    return first_message(send_request(req::FiveBaudInit{std::move(data)}),
                         "No FIVE_BAUD_INIT response message returned");
}

std::expected<void, std::string> BridgeClient::set_loopback(bool enabled) {
    auto r = send_request(req::SetLoopback{enabled});
    if (!r) return std::unexpected(r.error());
    // Success means the bridge answered without an error; the payload is not looked at.
    return check_ok(*r);
}

}  // namespace passrelay::client
