// File helpers the shell's file-system operations stand on.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace qv::platform {

// Replaces `path` with `bytes` so that a crash leaves either the old or the
// new file, never a truncated one: the bytes go to a temporary file in the
// same folder, are flushed to disk, and the temporary file is renamed over
// `path`; then the folder itself is flushed. A new file gets mode 0666 less the
// umask, an existing one keeps its mode.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::span<const unsigned char> bytes);

// Reads a whole file.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Brings `path` into one canonical absolute form for permission checks: an
// existing path has its symlinks resolved; for a path that does not exist yet
// the longest existing ancestor is resolved and the rest is appended with "."
// and ".." removed. Refuses relative paths and empty input.
std::expected<std::filesystem::path, std::string> normalize_path(const std::filesystem::path& path);

}  // namespace qv::platform
