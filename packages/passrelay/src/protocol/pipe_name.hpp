// Where a bridge pipe lives on this platform. The desktop program names the pipe
// "\\.\pipe\NAME"; both ends map that name to the same Unix domain socket:
//   $XDG_RUNTIME_DIR/passrelay/NAME.sock            when XDG_RUNTIME_DIR is set
//   ${TMPDIR:-/tmp}/passrelay-<uid>/NAME.sock        otherwise
// The folder is private to the user (0700, owned by the user); the bridge refuses a
// folder that anyone else can enter. NAME is 1..80 characters of [A-Za-z0-9._-] and
// does not start with '.'. An absolute path names the socket directly (its parent
// folder must be private too). Anything else, e.g. "-v", is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace passrelay {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// The socket path for a pipe name, or why the name is refused. Pure: reads only the
// environment (XDG_RUNTIME_DIR, TMPDIR) and the user id.
std::expected<std::string, std::string> pipe_name_to_socket_path(std::string_view pipe_name);

// Creates the socket's folder when it is the per-user folder of the mapping (mode 0700)
// and checks that the folder is owned by this user and closed to everyone else.
std::expected<void, std::string> prepare_socket_folder(const std::string& socket_path);

// Desktop side: a fresh pipe name "\\.\pipe\passrelay-<pid>-<counter>-<16 random hex>".
// The random part makes the socket path unguessable.
std::string make_pipe_name(std::uint32_t pid, std::uint32_t counter);

// The desktop process id carried by a name of the form above ("passrelay-<pid>-..."),
// used by the bridge to recognise that its parent started it.
std::optional<std::uint32_t> pipe_name_owner_pid(std::string_view pipe_name);

}  // namespace passrelay
