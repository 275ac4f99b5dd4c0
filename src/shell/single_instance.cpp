/*
 * Makes sure one program instance per socket path keeps running and passes later starts on to it.
 * A start first tries to connect to the Unix socket and send its arguments and working directory
 * as one line of JSON; if nobody answers there, it binds the socket itself and becomes the
 * primary. The primary then has to call `attach`, after which the GLib main loop accepts
 * connections, gathers each line, runs the callback and replies "ok". Both ends check that the
 * peer runs under the same user id before any data is used.
 */
#include "shell/single_instance.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>
#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include "platform/folders.hpp"

namespace qv::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;

// The path must fit into `sun_path` with its terminating NUL, which the `+ 1` copies along. On
// Linux the array has 108 bytes, so a path of 107 bytes passes and one of 108 is turned down
// rather than cut short.
std::expected<sockaddr_un, std::string> address(const fs::path& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (p.native().size() >= sizeof a.sun_path) return std::unexpected("socket path too long: " + p.string());
    std::memcpy(a.sun_path, p.c_str(), p.native().size() + 1);
    return a;
}

// The kernel supplies the peer's credentials, so the other process cannot choose them. A failed
// query counts as another user.
bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool write_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        // `send` may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; without it SIGPIPE would by default end the program.
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until a newline, EOF or the deadline; false on failure.
bool read_line(int fd, std::string& out, int timeout_ms) {
    char buf[4096];
    while (out.find('\n') == std::string::npos && out.size() < kMaxMessage) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    auto nl = out.find('\n');
    // EOF or a full buffer without a newline is a failure, so a truncated answer is never taken
    // for a whole one.
    if (nl == std::string::npos) return false;
    out.resize(nl);
    return true;
}

// `nobody` lets `acquire` go on to bind the socket; `failed` ends it, since something is there
// that must not be replaced.
enum class Handover { done, nobody, failed };

Handover try_hand_over(const sockaddr_un& addr, const SecondStart& start, std::string& error) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return Handover::failed;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // ENOENT means there is no socket file, ECONNREFUSED that the file exists but no process
        // listens on it.
        if (errno == ENOENT || errno == ECONNREFUSED) return Handover::nobody;
        error = std::string("connect: ") + std::strerror(errno);
        return Handover::failed;
    }
    if (!same_user(fd)) {
        error = "the running instance's socket belongs to another user";
        return Handover::failed;
    }
    nlohmann::json msg = {{"argv", start.argv}, {"cwd", start.cwd}};
    // Compact JSON escapes newlines inside strings, so the only raw newline is the one that ends
    // the message. Arguments need not be valid UTF-8; `replace` substitutes bad bytes where the
    // default handler would throw.
    if (!write_all(fd, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")) {
        error = "the running instance did not take the hand-over";
        return Handover::failed;
    }
    std::string answer;
    if (!read_line(fd, answer, 5000) || answer != "ok") {
        error = "the running instance did not confirm the hand-over";
        return Handover::failed;
    }
    return Handover::done;
}

}  // namespace

// Shared by the listening source and every open connection, so the callback outlives the
// SingleInstance while a connection still needs it.
struct SingleInstance::Impl {
    std::function<void(SecondStart)> callback;
    GSource* listen_source = nullptr;
    GMainContext* context = nullptr;
};

namespace {

struct Connection {
    int fd;
    std::string buffer;
    std::shared_ptr<SingleInstance::Impl> owner;
};

// Takes one chunk per dispatch, so a slow sender does not hold up the main loop; a 10000-byte
// message needs at least three calls. The connection ends at the first newline, at EOF, on an
// error, or once 256 KiB have come without a newline.
gboolean on_client_data(gint fd, GIOCondition, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (n > 0) c->buffer.append(buf, static_cast<std::size_t>(n));
    auto nl = c->buffer.find('\n');
    if (nl == std::string::npos && n > 0 && c->buffer.size() < kMaxMessage) return G_SOURCE_CONTINUE;
    if (nl != std::string::npos) {
        // With exceptions off, bad JSON yields a discarded value that is not an object. It gets no
        // reply, and the sender sees the close as a failed hand-over.
        auto j = nlohmann::json::parse(c->buffer.substr(0, nl), nullptr, false);
        SecondStart start;
        if (j.is_object()) {
            if (auto a = j.find("argv"); a != j.end() && a->is_array())
                for (const auto& s : *a)
                    if (s.is_string()) start.argv.push_back(s.get<std::string>());
            if (auto w = j.find("cwd"); w != j.end() && w->is_string()) start.cwd = w->get<std::string>();
            // Acknowledged once handled, so the second start ends after the
            // running instance has acted on it.
            if (c->owner->callback) c->owner->callback(std::move(start));
            write_all(fd, "ok\n");
        } else {
            std::fprintf(stderr, "[shell] ignored a malformed hand-over from a second start\n");
        }
    }
    ::close(fd);
    // The source was set up without a destroy notify, so the connection is freed here, on the one
    // path that removes the source.
    delete c;
    return G_SOURCE_REMOVE;
}

gboolean on_accept(gint fd, GIOCondition, gpointer data) {
    auto* owner = static_cast<std::shared_ptr<SingleInstance::Impl>*>(data);
    for (;;) {
        // Takes all waiting connections in one dispatch. The listening socket is non-blocking, so
        // the loop ends when none is left instead of stalling the main loop.
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;
        if (!same_user(c)) {
            std::fprintf(stderr, "[shell] refused a hand-over from another user\n");
            ::close(c);
            continue;
        }
        auto* conn = new Connection{c, {}, *owner};
        GSource* s = g_unix_fd_source_new(c, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
        g_source_set_callback(
            s, G_SOURCE_FUNC(+[](gint f, GIOCondition cond, gpointer d) { return on_client_data(f, cond, d); }), conn,
            nullptr);
        g_source_attach(s, (*owner)->context);
        // The context holds its own reference, which keeps the source alive until `on_client_data`
        // returns G_SOURCE_REMOVE.
        g_source_unref(s);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Sets `primary` only when it returns Role::primary. If two starts race, the one whose bind fails
// with EADDRINUSE goes round again, connects to the winner and returns Role::handed_over; five
// rounds bound the retries.
std::expected<SingleInstance::Role, std::string> SingleInstance::acquire(const fs::path& socket_path,
                                                                         const SecondStart& start,
                                                                         std::unique_ptr<SingleInstance>& primary) {
    auto addr = address(socket_path);
    if (!addr) return std::unexpected(addr.error());
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string error;
        switch (try_hand_over(*addr, start, error)) {
        case Handover::done:
            return Role::handed_over;
        case Handover::failed:
            return std::unexpected(error);
        case Handover::nobody:
            break;
        }
        // Nobody listens: a socket file left by a crashed run is removed.
        ::unlink(socket_path.c_str());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
            // Saved first, because `close` may overwrite errno.
            int e = errno;
            ::close(fd);
            if (e == EADDRINUSE) continue;  // another start won the race: hand over to it
            return std::unexpected("cannot listen on " + socket_path.string() + ": " + std::strerror(e));
        }
        // The mode is narrowed to the owner before `listen`, so no connection is possible under
        // wider permissions.
        if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
            int e = errno;
            ::close(fd);
            return std::unexpected("cannot listen on " + socket_path.string() + ": " + std::strerror(e));
        }
        primary.reset(new SingleInstance(fd, socket_path));
        return Role::primary;
    }
    return std::unexpected("cannot reach or replace the running instance at " + socket_path.string());
}

SingleInstance::SingleInstance(int fd, fs::path path)
    : fd_(fd), path_(std::move(path)), impl_(std::make_shared<Impl>()) {
    // The inode number identifies the socket file later, when the path alone could already name
    // another instance's file.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) ino_ = static_cast<std::uint64_t>(st.st_ino);
}

SingleInstance::~SingleInstance() {
    if (impl_->listen_source) {
        // The source goes before the descriptor is closed, so the loop never polls a closed one.
        // Destroying it also frees the shared pointer handed over in `attach`.
        g_source_destroy(impl_->listen_source);
        g_source_unref(impl_->listen_source);
    }
    ::close(fd_);
    // Remove the socket file only while it is still the one we bound.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == ino_) ::unlink(path_.c_str());
}

// Call once, after `acquire` made this the primary. The callback runs on the thread that iterates
// `context`; null means GLib's default context. Connections made earlier wait in the listen
// backlog.
void SingleInstance::attach(std::function<void(SecondStart)> on_second_start, GMainContext* context) {
    impl_->callback = std::move(on_second_start);
    impl_->context = context;
    GSource* s = g_unix_fd_source_new(fd_, G_IO_IN);
    auto* owner = new std::shared_ptr<Impl>(impl_);
    g_source_set_callback(s,
                          G_SOURCE_FUNC(+[](gint f, GIOCondition cond, gpointer d) { return on_accept(f, cond, d); }),
                          owner, [](gpointer d) { delete static_cast<std::shared_ptr<Impl>*>(d); });
    g_source_attach(s, context);
    // Our reference is kept, unlike for connection sources, because the destructor needs it to
    // stop listening.
    impl_->listen_source = s;
}

// Starts find each other only if they pass the same identifier: "demo" gives `demo.instance` in
// the runtime folder.
std::expected<fs::path, std::string> instance_socket_path(const std::string& identifier) {
    auto dir = platform::runtime_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / (identifier + ".instance");
}

}  // namespace qv::shell
