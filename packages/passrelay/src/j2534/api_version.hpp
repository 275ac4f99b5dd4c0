// The J2534 API-version probe and its cache, shared by the bridge's registry
// scan and the desktop program's device list (library passrelay_j2534_probe,
// which depends on nothing else of the bridge).
//
// Cache file: $XDG_DATA_HOME/passrelay/api_version_cache.json (XDG_DATA_HOME
// defaults to ~/.local/share). One JSON object mapping "path|mtime-seconds"
// (or the path alone when the time cannot be read) to "05.00" or "04.04".
// A missing, unreadable or invalid file counts as an empty object. Writers
// serialise on an flock of "api_version_cache.json.lock" beside it and
// replace the file atomically, so concurrent probes lose no entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace passrelay::j2534 {

// Absent when neither XDG_DATA_HOME (absolute) nor HOME is set: then the
// probe neither reads nor writes a cache.
std::optional<std::filesystem::path> api_version_cache_path();

// "path|<mtime seconds since 1970, 0 for earlier>" or the path alone.
std::string api_version_cache_key(const std::string& library_path);

// "05.00" when the library's dynamic symbol table defines
// PassThruScanForDevices, "04.04" when it does not; read from the file without
// loading it, for either ELF class. A file that cannot be read gives "04.04"
// without a cache entry. A cache hit returns the stored text. Never fails.
std::string detect_j2534_api_version(const std::string& library_path);

}  // namespace passrelay::j2534
