// The two update commands' work: the manifest fetch and the install.
//
// apply_update, in order (every refusal before step 5 leaves nothing behind):
//  1. one install at a time per process ("An update is already being installed.");
//  2. the URL must be on the update origin; a SHA-256 must be given; the build
//     must carry a signing key;
//  3. the package kind comes from the URL path's last segment: only "zip" is
//     installed on Linux ("msi" and "exe" are Windows installers, any other
//     file is refused rather than copied into the program's folder);
//  4. a private staging folder "quorvane_update_<pid>_XXXXXX" (mode 0700) in
//     the temporary folder; the previous one of this process is removed, and
//     so is this one when a later step fails;
//  5. the download, streamed into "update.zip" (created new, never through a
//     symlink), hashed on the way and stopped once it passes the declared
//     size (or the settings' bound when none is declared); then the digest and
//     the detached Ed25519 signature (<package path>.sig on the same origin)
//     are checked;
//  6. "extract" is created and the package unpacked into it, within the
//     settings' bounds of unpacked bytes and entries;
//  7. the running executable must be a packaged install (the hook), its file
//     name found in the unpacked tree;
//  8. the sh script is written; the staging folder and the download's digest
//     are checked once more; the script is started detached.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "updater/script.hpp"
#include "updater/settings.hpp"

namespace qv::updater {

struct InstallHooks {
    // The running program's executable.
    std::function<std::expected<std::filesystem::path, std::string>()> executable;
    // Whether that executable belongs to an install the updater may replace;
    // false refuses with "Auto-update is only supported for packaged .exe
    // installs." after the download.
    std::function<bool(const std::filesystem::path&)> packaged;
    // The process the script waits for.
    std::function<unsigned long()> process_id;
    // Where the staging folder is made.
    std::filesystem::path temp_dir;
    // Where the script leaves its note when the copy fails.
    std::filesystem::path failed_marker;
};

// /proc/self/exe, not packaged (this build has no packaged Linux install yet),
// getpid(), $TMPDIR, <data folder>/<identifier>/update-failed.txt.
InstallHooks default_hooks();

struct UpdateRequest {
    std::string url;
    std::optional<std::string> sha256;
    // The package's size as the manifest declares it; the download may not
    // exceed it (without one: the settings' max_package_bytes).
    std::optional<std::uint64_t> size;
};

// The manifest text: fetched from the update origin, checked as UTF-8, every
// leading U+FEFF removed.
std::expected<std::string, std::string> fetch_update_manifest(const UpdateSettings& settings, const std::string& url);

// Returns once the install script runs (it waits for the program to end).
std::expected<void, std::string> apply_update(const UpdateSettings& settings, const InstallHooks& hooks,
                                              const UpdateRequest& request);

// The download's file name: the URL path's last segment as written, or
// "update.zip" when empty.
std::expected<std::string, std::string> download_name(const std::string& url);
// From the name's extension (after its last "." unless that is the first
// character), ASCII case ignored.
PackageKind package_kind(const std::string& name);

// Starts `/bin/sh <script>` in a session of its own, detached (its parent
// reaped at once), with standard streams on /dev/null and no inherited
// descriptors. Fails with the start error's text.
std::expected<void, std::string> start_detached_script(const std::filesystem::path& script);

// The note a failed copy left, removed as it is read; none when there is none.
std::optional<std::string> take_failed_update_note(const std::filesystem::path& marker);

}  // namespace qv::updater
