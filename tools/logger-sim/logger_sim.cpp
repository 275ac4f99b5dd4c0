/*
 * Plays a logger over TCP: it listens on a given address, hands out each accepted receiver as a
 * Connection and writes records to it in the 14-byte-header wire format. Records come either from
 * a generator (random by weight, or a trace replayed in a loop) or from bytes read out of a file.
 * The generator's timestamps are made up and advance by its own step, independently of the pace at
 * which stream() sends. Server keeps its listening descriptor in an atomic, where -1 means down,
 * so one thread can take the server down and up while another waits in accept().
 */
#include "logger_sim.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace qv::logger_sim {

// Shifts from the highest byte down, so the output is big-endian on any host: id 0x123 becomes 00
// 00 01 23. The header is 8 + 4 + 1 + 1 = 14 bytes, the size parse_records() expects.
void append_record(std::vector<std::uint8_t>& out, const Record& r) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(r.timestamp_us >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(r.id >> shift));
    out.push_back(r.flags);
    // The length field is a single byte, so data must hold at most 255 bytes for the header to
    // match what follows; generated records stay at 64 or below.
    out.push_back(static_cast<std::uint8_t>(r.data.size()));
    out.insert(out.end(), r.data.begin(), r.data.end());
}

std::vector<std::uint8_t> encode_records(std::span<const Record> records) {
    std::vector<std::uint8_t> out;
    for (const Record& r : records) append_record(out, r);
    return out;
}

// Only opening the file is checked here, not its grammar, so a file with a deliberately broken
// record can still be sent byte for byte. An empty file gives an empty vector.
std::expected<std::vector<std::uint8_t>, std::string> read_record_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot open " + path);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Reverses append_record(). One cut record refuses the whole input, while empty input gives an
// empty list.
std::expected<std::vector<Record>, std::string> parse_records(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kHeader = 14;
    std::vector<Record> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < kHeader) return std::unexpected("cut record header at byte " + std::to_string(at));
        Record r;
        // Shifting bytes in from the right relies on timestamp_us and id starting at 0 in a fresh
        // Record.
        for (std::size_t k = 0; k < 8; ++k) r.timestamp_us = (r.timestamp_us << 8) | bytes[at + k];
        for (std::size_t k = 8; k < 12; ++k) r.id = (r.id << 8) | bytes[at + k];
        r.flags = bytes[at + 12];
        const std::size_t n = bytes[at + 13];
        // Moves on before the length check, so the error names where the data starts: a first
        // record announcing 8 bytes but holding 3 reports byte 14.
        at += kHeader;
        if (bytes.size() - at < n) return std::unexpected("cut record data at byte " + std::to_string(at));
        r.data.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
        at += n;
        out.push_back(std::move(r));
    }
    return out;
}

std::expected<Mix, std::string> parse_mix(std::string_view text) {
    // Starts from all zeros, not from the default Mix with its classic weight of 1, so "fd=20"
    // yields FD frames only.
    Mix mix{0, 0, 0};
    if (text.empty()) return Mix{};
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // A trailing comma leaves nothing to read and is accepted; an empty item before another
        // one fails for want of '='. A kind named twice keeps its last weight.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) return std::unexpected("mix item without '=': " + std::string(item));
        const std::string_view name = item.substr(0, eq);
        const std::string_view value = item.substr(eq + 1);
        unsigned weight = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), weight);
        // from_chars stops at the first character that is no digit, so the end pointer must be
        // compared too, or "7x" would pass as 7.
        if (ec != std::errc{} || p != value.data() + value.size()) {
            return std::unexpected("bad weight: " + std::string(item));
        }
        if (name == "classic")
            mix.classic = weight;
        else if (name == "extended")
            mix.extended = weight;
        else if (name == "fd")
            mix.fd = weight;
        else if (name == "empty")
            mix.empty = weight;
        else
            return std::unexpected("unknown frame kind: " + std::string(name));
    }
    if (mix.total() == 0) return std::unexpected(std::string("mix weighs nothing"));
    return mix;
}

RecordGenerator::RecordGenerator(Mix mix, std::uint64_t seed, std::uint64_t start_us, std::uint64_t step_us)
    : mix_(mix), rng_(seed), time_us_(start_us), step_us_(step_us) {
    // next() takes a remainder by the total, so an all-zero mix has to become something drawable.
    if (mix_.total() == 0) mix_.classic = 1;
}

RecordGenerator::RecordGenerator(std::vector<Record> trace, std::uint64_t start_us, std::uint64_t step_us)
    : mix_{}, rng_(1), time_us_(start_us), step_us_(step_us), trace_(std::move(trace)) {}

// The same mix and seed repeat the same records. Adding, dropping or reordering a draw from rng_
// changes every later record for a given seed.
Record RecordGenerator::next() {
    static constexpr std::uint8_t kFdLengths[] = {12, 16, 20, 24, 32, 48, 64};
    if (!trace_.empty()) {
        // time_us_ is the time of the current pass's first record.
        const std::uint64_t first = trace_.front().timestamp_us;
        Record r = trace_[trace_at_];
        // Keeps the trace's own spacing but moves it to the current pass. With a start of 1000000,
        // a step of 100 and trace times 500 and 700, the passes run 1000000, 1000200, then
        // 1000300, 1000500. Times must not fall below the first record's, as the unsigned
        // difference would wrap.
        r.timestamp_us = time_us_ + (r.timestamp_us - first);
        ++produced_;
        if (++trace_at_ == trace_.size()) {
            trace_at_ = 0;
            time_us_ = r.timestamp_us + step_us_;
        }
        return r;
    }
    Record r;
    r.timestamp_us = time_us_;
    time_us_ += step_us_;
    ++produced_;
    // The weights lie end to end as empty, classic, extended, fd. For classic=70, fd=20,
    // extended=10, empty=5 the total is 105: 0-4 is empty, 5-74 classic, 75-84 extended and 85-104
    // FD. Subtracting mix_.empty below cannot wrap, since smaller picks have already taken the
    // first branch.
    const unsigned pick = static_cast<unsigned>(rng_() % mix_.total());
    std::size_t length;
    if (pick < mix_.empty) {
        r.id = static_cast<std::uint32_t>(rng_() & 0x7FF);
        length = 0;
    } else if (pick - mix_.empty < mix_.classic) {
        r.id = static_cast<std::uint32_t>(rng_() & 0x7FF);
        length = rng_() % 9;
    } else if (pick - mix_.empty < mix_.classic + mix_.extended) {
        r.id = static_cast<std::uint32_t>(rng_() & 0x1FFFFFFF);
        r.flags = 0x01;
        length = rng_() % 9;
    } else {
        const bool ext = (rng_() & 3) == 0;
        r.id = static_cast<std::uint32_t>(rng_() & (ext ? 0x1FFFFFFF : 0x7FF));
        // The FD bit is set on each of these frames; BRS and ESI come straight from two random
        // bits, and about one frame in four has an extended id.
        r.flags = static_cast<std::uint8_t>(0x02 | (ext ? 0x01 : 0) | (rng_() & 0x0C));
        length = kFdLengths[rng_() % std::size(kFdLengths)];
    }
    r.data.resize(length);
    for (auto& b : r.data) b = static_cast<std::uint8_t>(rng_());
    return r;
}

std::vector<Record> RecordGenerator::take(std::size_t n) {
    std::vector<Record> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(next());
    return out;
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

// Ten bytes with a chunk of 4 go out as 4, 4 and 2. On false, part of the bytes may already have
// been sent.
bool Connection::send(std::span<const std::uint8_t> bytes, std::size_t chunk, std::chrono::microseconds gap) {
    if (fd_ < 0) return false;
    std::size_t off = 0;
    while (off < bytes.size()) {
        const std::size_t want = chunk == 0 ? bytes.size() - off : std::min(chunk, bytes.size() - off);
        std::size_t done = 0;
        while (done < want) {
            // MSG_NOSIGNAL turns a write to a departed receiver into an error return; otherwise
            // SIGPIPE would by default end the process. The socket may take fewer bytes than
            // asked, hence the inner loop.
            const ssize_t n = ::send(fd_, bytes.data() + off + done, want - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        off += want;
        if (gap.count() > 0 && off < bytes.size()) std::this_thread::sleep_for(gap);
    }
    return true;
}

// Cuts 5 and 14 over 20 bytes give pieces of 5, 9 and 6. A cut at 0, a repeated one or one that
// goes backwards is skipped, and one past the end is clamped.
bool Connection::send_split(std::span<const std::uint8_t> bytes, std::span<const std::size_t> cuts) {
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
        cut = std::min(cut, bytes.size());
        if (cut <= start) continue;
        if (!send(bytes.subspan(start, cut - start))) return false;
        start = cut;
    }
    return send(bytes.subspan(start));
}

// Returns true both when count is reached and when stop is set; stop is looked at once per pass,
// between writes.
bool Connection::stream(RecordGenerator& gen, double fps, std::uint64_t count, const std::atomic<bool>* stop) {
    using namespace std::chrono;
    std::vector<std::uint8_t> buf;
    const auto start = steady_clock::now();
    std::uint64_t sent = 0;
    while (sent < count && !(stop && stop->load())) {
        buf.clear();
        // Paced: send what is due now, in one write. Unpaced: 64 KiB at a time.
        std::uint64_t due;
        if (fps > 0) {
            const double elapsed = duration<double>(steady_clock::now() - start).count();
            // Counts from the start of the stream, not from the last pass, so a late wake-up is
            // made good by a larger batch. The + 1 makes the first record due at once: at 1000
            // fps, 2.5 ms in, 3 records are due.
            due = std::min<std::uint64_t>(count, static_cast<std::uint64_t>(elapsed * fps) + 1);
        } else {
            due = count;
        }
        while (sent < due && buf.size() < 65536) {
            gen.append_next(buf);
            ++sent;
        }
        if (!buf.empty() && !send(buf)) return false;
        if (fps > 0 && sent >= due) std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so the destructor or a second close() does not close a number
    // the system may have reused.
    fd_ = -1;
}

void Connection::abort() {
    if (fd_ < 0) return;
    // Lingering for zero seconds makes close() drop unsent data and send RST instead of FIN, so it
    // must be set before closing.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

// Reads and discards whatever the receiver sends, because unread bytes would hide the end of the
// stream behind them. A connection already closed on this side counts as closed.
bool Connection::wait_peer_closed(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return true;
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::uint8_t sink[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // Remaining time is cut to whole milliseconds, so less than 1 ms left ends the wait.
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
        // Zero bytes is an orderly close; errors such as a reset count as closed too. EAGAIN and
        // EINTR only mean another try.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

Server::~Server() { go_down(); }

std::expected<std::unique_ptr<Server>, std::string> Server::listen(std::string host, std::uint16_t port) {
    // The constructor is private, which std::make_unique could not reach.
    std::unique_ptr<Server> s(new Server(std::move(host), port));
    if (auto r = s->open(); !r) return std::unexpected(r.error());
    return s;
}

// Used by both listen() and come_back(). A colon in host_ selects IPv6, otherwise the text must be
// a dotted IPv4 address; names are not resolved.
std::expected<void, std::string> Server::open() {
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    if (host_.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port_);
        // "fe80::1%lo": a link-local address needs its interface.
        const auto percent = host_.find('%');
        const std::string literal = host_.substr(0, percent);
        if (percent != std::string::npos) {
            a->sin6_scope_id = ::if_nametoindex(host_.c_str() + percent + 1);
            if (a->sin6_scope_id == 0) return std::unexpected("unknown interface in " + host_);
        }
        if (::inet_pton(AF_INET6, literal.c_str(), &a->sin6_addr) != 1) return std::unexpected("bad address " + host_);
        len = sizeof *a;
        family = AF_INET6;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port_);
        if (::inet_pton(AF_INET, host_.c_str(), &a->sin_addr) != 1) return std::unexpected("bad address " + host_);
        len = sizeof *a;
        family = AF_INET;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    // Lets come_back() bind the same port while connections from before still linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
        // Saved first, since close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected("listen on " + host_ + ": " + std::strerror(err));
    }
    // Stores the port the system picked, so port() reports it and come_back() listens on that same
    // port again.
    if (port_ == 0) {
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    // Set last, so a thread waiting in accept() sees the descriptor only once it is listening.
    fd_ = fd;
    return {};
}

// The timeout covers both waiting for the server to come up and waiting for a receiver. Null can
// also come early, when poll is interrupted or accept4 fails, so callers that need a receiver
// should loop.
std::unique_ptr<Connection> Server::accept(std::chrono::milliseconds timeout) {
    // While the server is down (another thread may bring it back), wait.
    const auto until = std::chrono::steady_clock::now() + timeout;
    int fd;
    while ((fd = fd_.load()) < 0) {
        if (std::chrono::steady_clock::now() >= until) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Clamped at 0 because poll() takes a negative timeout as waiting without limit.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return nullptr;
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    // Every write leaves as its own segment, so split writes stay split.
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<Connection>(c);
}

void Server::go_down() {
    // Swapping in -1 in one step means that of several callers only one closes the descriptor.
    // Connections already accepted have their own descriptors and stay open.
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// Does nothing when the server is already up; after a failed open() it stays down and can be
// called again.
std::expected<void, std::string> Server::come_back() {
    if (fd_.load() >= 0) return {};
    return open();
}

}  // namespace qv::logger_sim
