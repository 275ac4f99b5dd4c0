// The updater tests' peers: a loopback HTTPS server (Python) behind a test CA,
// and an Ed25519 signing key, all made with `openssl` once per test program.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/settings.hpp"

namespace qv::updater::testing {

// Runs a program (no shell) and returns its exit status; output is dropped.
int run_program(const std::vector<std::string>& argv);

class Peer {
public:
    static Peer& get();  // started on first use, stopped at exit
    ~Peer();

    // Files served at /files/<name>.
    const std::filesystem::path& root() const { return root_; }
    std::string url(const std::string& path) const;  // https://127.0.0.1:<port><path>
    std::string origin() const;
    // Settings trusting the test CA, with the signing key and short time-outs.
    UpdateSettings settings() const;
    // Writes <root>/<name> and its detached signature <root>/<name>.sig.
    void publish(const std::string& name, const std::string& bytes, bool sign = true) const;
    void publish_file(const std::string& name, const std::filesystem::path& file, bool sign = true) const;
    // Whether the server has seen a request for `path` (prefix match).
    bool saw(const std::string& path) const;
    std::filesystem::path scratch() const { return dir_; }

private:
    Peer();
    std::filesystem::path dir_, root_, log_;
    int pid_ = -1;
    int port_ = 0;
    std::array<std::uint8_t, 32> public_key_{};
};

std::string sha256_hex(const std::string& bytes);

}  // namespace qv::updater::testing
