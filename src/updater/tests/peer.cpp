/*
 * Builds the surroundings the updater tests run in: a temporary directory with certificates and a
 * signing key, and a Python HTTPS server as a child process. The constructor makes the keys first,
 * starts the server and learns its port from a pipe; url() and settings() then hand these out.
 * publish() drops files where the server finds them, and saw() reads the log it writes.
 */
#include "peer.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/test_env.hpp"
#include "updater/verify.hpp"

extern char** environ;

namespace qv::updater::testing {

namespace fs = std::filesystem;
using qv::platform::testing::read_text;
using qv::platform::testing::write_text;

namespace {

// Starts argv[0], looked up in PATH, and returns without waiting; the caller must reap the pid.
// Standard output goes to out_fd, or to /dev/null if that is negative.
pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the spawn call; the cast only satisfies the
    // char* signature.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child lead a new process group, so a Ctrl-C in the terminal is not
    // delivered to it along with the test program.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    // The error comes back as the return value, and both spawn objects are destroyed before it is
    // checked, so the throw leaks neither.
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

}  // namespace

int run_program(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv, -1);
    int status = 0;
    // A signal can interrupt the wait, so EINTR tries again. A child killed by a signal yields -1
    // below, which callers treat as failure like a nonzero exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sha256_hex(const std::string& bytes) {
    Sha256 sha;
    sha.update(std::span<const char>(bytes.data(), bytes.size()));
    return sha.hex();
}

Peer& Peer::get() {
    static Peer peer;
    return peer;
}

Peer::Peer() {
    // mkdtemp writes the final name over the X characters, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "qv-updater-peer-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    root_ = dir_ / "www";
    log_ = dir_ / "requests.log";
    fs::create_directories(root_);
    const std::string d = dir_.string();
    auto openssl = [](std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        if (run_program(args) != 0) throw std::runtime_error("openssl failed: " + args[1]);
    };
    if (run_program({"/bin/sh", QV_MAKE_TEST_CA, d}) != 0) throw std::runtime_error("the test CA was not made");
    openssl({"genpkey", "-algorithm", "ed25519", "-out", d + "/sign.key"});
    openssl({"pkey", "-in", d + "/sign.key", "-pubout", "-outform", "DER", "-out", d + "/sign.pub.der"});
    const std::string der = read_text(dir_ / "sign.pub.der");
    if (der.size() < 32) throw std::runtime_error("no public key");
    // The DER form of an Ed25519 public key is 44 bytes, a 12-byte header and then the raw key, so
    // i = 0 reads der[12].
    for (std::size_t i = 0; i < 32; ++i) public_key_[i] = static_cast<std::uint8_t>(der[der.size() - 32 + i]);

    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = spawn(
        {"/usr/bin/python3", QV_UPDATE_SERVER, d + "/server.pem", d + "/server.key", root_.string(), log_.string()},
        fds[1]);
    ::close(fds[1]);
    // The server prints its port as its first line. The parent's write end is closed before
    // reading, so a server that dies early ends the loop instead of blocking it.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    // atoi gives 0 for empty or non-numeric text, which the next check turns into a start failure.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the update server did not start");
}

Peer::~Peer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Waiting reaps the server, so it is gone before its directory is removed.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string Peer::url(const std::string& path) const { return origin() + path; }
std::string Peer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

UpdateSettings Peer::settings() const {
    UpdateSettings s;
    s.origin = origin();
    s.public_key = public_key_;
    s.ca_bundle = (dir_ / "ca.pem").string();
    s.connect_timeout_s = 5;
    s.idle_timeout_s = 2;
    return s;
}

void Peer::publish(const std::string& name, const std::string& bytes, bool sign) const {
    // A name may contain folders, as in cmd/manifest.json.
    fs::create_directories((root_ / name).parent_path());
    write_text(root_ / name, bytes);
    // openssl signs the file on disk, so it must be written first. Publishing a name again with
    // sign = false leaves an earlier .sig in place.
    if (sign)
        if (run_program({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", (dir_ / "sign.key").string(), "-in",
                         (root_ / name).string(), "-out", (root_ / (name + ".sig")).string()}) != 0)
            throw std::runtime_error("signing failed");
}

void Peer::publish_file(const std::string& name, const fs::path& file, bool sign) const {
    publish(name, read_text(file), sign);
}

bool Peer::saw(const std::string& path) const {
    std::ifstream f(log_);
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(path, 0) == 0) return true;
    return false;
}

}  // namespace qv::updater::testing
