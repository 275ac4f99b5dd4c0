#pragma once

#include "core/command_table.hpp"
#include "updater/apply.hpp"
#include "updater/settings.hpp"

namespace qv::updater {

// Adds `fetch_update_manifest` ({url} -> the manifest text), `apply_update`
// ({url, sha256?, size?} -> null once the install script runs; `size` is the
// package's size in bytes as the manifest declares it) and
// `last_update_failure` ({} -> the note of an install whose copy failed, such
// as "copy from <new> to <program folder> failed", or null; the interface
// shows it to the user), under the build's update settings. Reads and removes
// that note now, writing it to standard error, so it is reported once per
// start.
void add_commands(qv::core::CommandTable& table);

// The same commands under other settings and hooks (tests).
void add_commands(qv::core::CommandTable& table, UpdateSettings settings, InstallHooks hooks);

}  // namespace qv::updater
