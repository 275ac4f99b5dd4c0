// What the updater trusts: the update origin, the package signing key, the
// certificate store and the network time-outs. The program takes them from
// its build settings; tests build their own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::updater {

struct UpdateSettings {
    // "https://host[:port]"; empty turns every update request off.
    std::string origin;
    // Raw Ed25519 public key that signs packages; none refuses every install.
    std::optional<std::array<std::uint8_t, 32>> public_key;
    // A CA file trusted instead of the system store (test builds); empty:
    // the system store.
    std::string ca_bundle;
    // Seconds allowed to open the connection, and seconds without a single
    // received byte before a request is given up.
    long connect_timeout_s = 30;
    long idle_timeout_s = 60;
    // Bounds of one install: the download when the manifest declares no size
    // (a declared size is the bound otherwise), and what the package may
    // unpack to, in bytes and in entries.
    std::uint64_t max_package_bytes = 512ull << 20;
    std::uint64_t max_unpacked_bytes = 1ull << 30;
    std::uint64_t max_entries = 20000;
};

// From QUORVANE_UPDATE_ORIGIN, QUORVANE_UPDATE_PUBLIC_KEY (64 hexadecimal
// digits) and QUORVANE_UPDATE_CA_BUNDLE. A malformed key counts as none.
UpdateSettings settings_from_build();

// 64 hexadecimal digits (either case) to 32 bytes; none for anything else.
std::optional<std::array<std::uint8_t, 32>> parse_public_key_hex(const std::string& hex);

}  // namespace qv::updater
