// Unpacking a ZIP package and finding the new executable in it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::updater {

// The entry name when it stays inside the destination, else none. Walks the
// components with a depth from 0: a normal component adds 1, ".." takes 1
// away, "." changes nothing; a name with a NUL, one that starts at a root
// ("/" or "\") or with a drive prefix ("C:"), or one whose depth drops below 0
// at any point has no enclosed name. Both "/" and "\" separate components.
std::optional<std::string> enclosed_name(std::string_view name);

// Unpacks every entry with an enclosed name into `destination`, in the order
// of the central directory (stored, deflate, bzip2 and zstd entries). Folders
// are created as needed; files are created new (never through a symlink) and
// filled through an 8 KiB buffer; a file keeps the owner's and others' read
// and execute bits of its entry. Entries without an enclosed name are skipped
// without a message. The first failure stops the unpack with the reader's or
// the file system's text; what was written stays. A package with more than
// `max_entries` entries, or whose files add up to more than `max_bytes`, is
// refused as soon as that shows ("Update refused: the package holds more than
// {} entries." / "Update refused: the package unpacks to more than {} bytes."),
// before the bytes past the bound are written.
struct UnpackLimits {
    std::uint64_t max_bytes = UINT64_MAX;
    std::uint64_t max_entries = UINT64_MAX;
};
std::expected<void, std::string> extract_update_zip(const std::filesystem::path& zip,
                                                    const std::filesystem::path& destination, UnpackLimits limits = {});

// Depth-first search with a stack of folders: a folder's files are looked at
// before its subfolders, and the subfolder listed last is searched first.
// Names are compared with ASCII case ignored; files are matched through links.
// Unreadable folders and entries are skipped.
std::optional<std::filesystem::path> find_file_in_tree(const std::filesystem::path& root, std::string_view name);

}  // namespace qv::updater
