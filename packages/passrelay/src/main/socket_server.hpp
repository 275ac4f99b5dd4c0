// The bridge's end of the pipe on Linux: a Unix domain stream socket at the path the
// pipe name maps to (protocol/pipe_name.hpp), mode 0600 in a private folder, serving
// exactly one client.
//
// Only the desktop program may talk to the bridge: the client must run as the same
// user (SO_PEERCRED uid), and when the pipe name carries the process id of the bridge's
// parent ("passrelay-<ppid>-..."), the client must be that very process.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace passrelay {

struct PeerPolicy {
    uid_t uid = 0;
    std::optional<pid_t> pid;  // required peer process, when set
};

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
};

// The policy for a pipe name: this user, plus the parent process when the name says
// the parent started the bridge.
PeerPolicy peer_policy_for(std::string_view pipe_name);

// Why a peer is refused, or nothing when it is accepted.
std::optional<std::string> peer_refusal(const PeerCredentials& peer, const PeerPolicy& policy);

class PipeServer {
public:
    PipeServer() = default;
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;
    ~PipeServer();

    // Maps the name, prepares the folder, binds (0600) and listens with a backlog of 1.
    std::expected<void, std::string> create(std::string_view pipe_name);
    // Accepts clients until one passes the peer check (refusals go to `log`), then
    // closes the listener and removes the socket file. Returns the connected socket.
    std::expected<int, std::string> accept_client(const PeerPolicy& policy,
                                                  const std::function<void(const std::string&)>& log);

    const std::string& path() const { return path_; }

private:
    void close_listener();
    int listen_fd_ = -1;
    std::string path_;
};

}  // namespace passrelay
