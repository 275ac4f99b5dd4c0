/*
 * Runs the listening half of a Unix domain socket that is given up once one client has been
 * admitted. The peer policy is worked out from the effective user and the pipe name; create() then
 * binds and listens, and accept_client() loops until a peer meets that policy. The listening
 * descriptor and socket path are shared state that close_listener() tears down together, on
 * success, on failure or in the destructor. create() has to succeed before accept_client() can get
 * a connection.
 */
#include "main/socket_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "protocol/pipe_name.hpp"

namespace passrelay {

namespace {
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }
}  // namespace

PeerPolicy peer_policy_for(std::string_view pipe_name) {
    PeerPolicy p;
    p.uid = ::geteuid();
    auto owner = pipe_name_owner_pid(pipe_name);
    pid_t parent = ::getppid();
    // The pid rule applies only if the name's owner is the current parent; otherwise p.pid stays
    // empty and the uid alone decides. A parent of 1 is excluded because an orphaned process is
    // commonly handed to init.
    if (owner && static_cast<pid_t>(*owner) == parent && parent > 1) p.pid = parent;
    return p;
}

std::optional<std::string> peer_refusal(const PeerCredentials& peer, const PeerPolicy& policy) {
    if (peer.uid != policy.uid)
        return fmt::format("client runs as user {}, expected {}", static_cast<unsigned>(peer.uid),
                           static_cast<unsigned>(policy.uid));
    if (policy.pid && peer.pid != *policy.pid)
        return fmt::format("client process {} is not the parent process {}", static_cast<int>(peer.pid),
                           static_cast<int>(*policy.pid));
    return std::nullopt;
}

PipeServer::~PipeServer() { close_listener(); }

void PipeServer::close_listener() {
    // The descriptor doubles as the "socket file is ours" flag: resetting it to -1 makes a second
    // call do nothing, so the destructor cannot unlink a path already given up.
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        ::unlink(path_.c_str());
    }
}

std::expected<void, std::string> PipeServer::create(std::string_view pipe_name) {
    auto path = pipe_name_to_socket_path(pipe_name);
    if (!path) return std::unexpected(path.error());
    if (auto folder = prepare_socket_folder(*path); !folder) return std::unexpected(folder.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path->data(), path->size());
    // bind() creates the file with 0777 less the umask, and 0777 & ~0177 = 0600. The umask is
    // process-wide, so it is put back straight after, with errno saved first.
    mode_t old = ::umask(0177);  // the socket file is created 0600
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::umask(old);
    if (rc != 0) {
        ::close(fd);
        return std::unexpected(fmt::format("{}: {}", *path, os_error(err)));
    }
    // Recorded only after bind() succeeds, so a failed bind never unlinks a file someone else
    // owns, and before listen(), so its failure path can clean up through close_listener().
    path_ = *path;
    listen_fd_ = fd;
    if (::listen(fd, 1) != 0) {
        err = errno;
        close_listener();
        return std::unexpected(os_error(err));
    }
    return {};
}

std::expected<int, std::string> PipeServer::accept_client(const PeerPolicy& policy,
                                                          const std::function<void(const std::string&)>& log) {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a client that hung up while queued is no fault of the
            // listener, so the wait goes on. Any other error ends listening for good.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            int err = errno;
            close_listener();
            return std::unexpected(fmt::format("Failed to connect pipe: {}", os_error(err)));
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            log(fmt::format("Refused client: peer credentials unavailable: {}", os_error(errno)));
            ::close(fd);
            continue;
        }
        if (auto why = peer_refusal(PeerCredentials{cred.pid, cred.uid}, policy)) {
            log(fmt::format("Refused client: {}", *why));
            ::close(fd);
            continue;
        }
        // The admitted connection has its own descriptor and outlives the listener. From here the
        // caller owns fd and must close it.
        close_listener();
        int size = 65536;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        return fd;
    }
}

}  // namespace passrelay
