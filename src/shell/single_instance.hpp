// One running instance per user. The first start listens on a Unix socket in
// the private runtime folder (mode 0600); a later start connects, checks
// with SO_PEERCRED that the listener is the same user, hands over its
// arguments and working directory, and ends. Needs no session bus.
//
// Wire form (one connection per hand-over): the new instance sends one line
// of JSON {"argv": [...], "cwd": "..."} and waits for the line "ok".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace qv::shell {

struct SecondStart {
    std::vector<std::string> argv;
    std::string cwd;
};

class SingleInstance {
public:
    enum class Role { primary, handed_over };

    // Tries to hand `start` to a running instance at `socket_path`; when none
    // runs, becomes the primary instance and listens there.
    static std::expected<Role, std::string> acquire(const std::filesystem::path& socket_path, const SecondStart& start,
                                                    std::unique_ptr<SingleInstance>& primary);
    ~SingleInstance();

    // Accepts hand-overs on `context` (null: the default main context) and
    // calls `on_second_start` there for each. Peers of another user are
    // refused.
    void attach(std::function<void(SecondStart)> on_second_start, GMainContext* context = nullptr);

    const std::filesystem::path& socket_path() const { return path_; }

    struct Impl;

private:
    SingleInstance(int fd, std::filesystem::path path);
    int fd_;
    std::filesystem::path path_;
    std::uint64_t ino_ = 0;
    std::shared_ptr<Impl> impl_;
};

// <runtime folder>/<identifier>.instance
std::expected<std::filesystem::path, std::string> instance_socket_path(const std::string& identifier);

}  // namespace qv::shell
