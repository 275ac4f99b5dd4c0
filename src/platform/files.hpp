// File helpers the shell's file-system operations stand on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qv::platform {

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Every function here refuses a path that holds a NUL character: the C calls
// below would end it there and touch another path than the one checked.

// `text` for messages and C strings: a NUL shown as the two characters "\0".
std::string visible_nul(std::string_view text);

// Opens the folder `dir` (absolute, with its links already resolved) one
// component at a time from "/", each with O_NOFOLLOW: a component that has
// been swapped for a symbolic link since the path was checked fails the open
// instead of leading elsewhere. With `create`, missing folders are made
// (mode 0777 less the umask).
std::expected<UniqueFd, std::string> open_folder_nofollow(const std::filesystem::path& dir, bool create = false);

// `path`'s folder opened as above, and the last component's name ("" for "/").
struct FolderAndName {
    UniqueFd folder;
    std::string name;
};
std::expected<FolderAndName, std::string> open_parent_nofollow(const std::filesystem::path& path);

// The most a whole-file read takes: a larger file is refused ("cannot read
// <path>: larger than 512 MB, the most read at once") before anything is
// read, so no file makes the program hold more than this for it.
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{512} << 20;

// Reads a whole regular file below `folder`, refusing links, folders, FIFOs
// and devices, and files larger than `max_bytes`; the open never blocks.
// `shown` names the file in errors.
std::expected<std::string, std::string> read_regular_file_at(int folder, const std::string& name,
                                                             const std::filesystem::path& shown,
                                                             std::uint64_t max_bytes = kMaxReadBytes);

// A regular file below `folder` opened for reading, and its size: links,
// folders, FIFOs and devices are refused as read_regular_file_at refuses
// them, and so is a file larger than `max_bytes`.
struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};
std::expected<OpenedFile, std::string> open_regular_file_at(int folder, const std::string& name,
                                                            const std::filesystem::path& shown,
                                                            std::uint64_t max_bytes = kMaxReadBytes);

// write_file_atomic for the file `name` in an open folder: the temporary
// file, the rename and the flush all go through `folder`, and an existing
// link at `name` is replaced, never followed. `shown` names it in errors.
std::expected<void, std::string> write_file_atomic_at(int folder, const std::string& name,
                                                      std::span<const unsigned char> bytes,
                                                      const std::filesystem::path& shown);

// Replaces `path` with `bytes` so that a crash leaves either the old or the
// new file, never a truncated one: the bytes go to a temporary file in the
// same folder, are flushed to disk, and the temporary file is renamed over
// `path`; then the folder itself is flushed. A new file gets mode 0666 less the
// umask, an existing one keeps its mode.
// Appends `bytes` to the regular file `name` in an open folder, creating it
// (0666 less the umask) when missing; a link or anything but a regular file
// is refused. `shown` names the file in errors.
std::expected<void, std::string> append_file_at(int folder, const std::string& name,
                                                std::span<const unsigned char> bytes,
                                                const std::filesystem::path& shown);

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::span<const unsigned char> bytes);

// Reads a whole file of at most `max_bytes`.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes = kMaxReadBytes);

// Brings `path` into one canonical absolute form for permission checks: an
// existing path has its symlinks resolved; for a path that does not exist yet
// the longest existing ancestor is resolved and the rest is appended with "."
// and ".." removed. Refuses relative paths, empty input and a NUL character.
std::expected<std::filesystem::path, std::string> normalize_path(const std::filesystem::path& path);

}  // namespace qv::platform
