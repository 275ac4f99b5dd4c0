/*
 * Unpacks a ZIP archive through libarchive under a destination folder and searches a folder tree
 * for a file by name. Each entry passes the count and size limits first, then the name check, and
 * after that its folder or file is created. File data moves in chunks from the reader through a
 * fixed buffer to the descriptor, with a running total kept across all entries. Errors come back
 * as text in the result, and an unpack that stops early leaves its earlier output in place. The
 * search is separate and shares no state with the unpacking.
 */
#include "updater/unzip.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

namespace qv::updater {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// The casts matter because tolower is undefined for negative values, which a plain char above 0x7F
// can be. Different lengths settle the answer before any character is compared.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// One write call may take fewer bytes than offered, so the pointer and the remaining length move
// on by what was accepted. With 8192 bytes offered and 5000 taken, the next round offers 3192. A
// call interrupted by a signal is repeated unchanged.
std::expected<void, std::string> write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t put = ::write(fd, data, len);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return std::unexpected(os_error_text(errno));
        data += put;
        len -= static_cast<std::size_t>(put);
    }
    return {};
}

}  // namespace

std::optional<std::string> enclosed_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (name.empty()) return std::nullopt;
    if (name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
    int depth = 0;
    std::size_t start = 0;
    // The bound includes the end of the name, so a name ending in a separator yields one last
    // empty part, which changes nothing. The last part sets the start to one past the size and
    // ends the loop.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part == "..") {
            // The test is made at each step, not on the final depth. "a/../../climb.txt" goes 1,
            // 0, -1 and is refused, although the last part would bring it back to 0.
            if (--depth < 0) return std::nullopt;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    // The name is returned as it came, with its "." and ".." parts and its backslashes. It is
    // checked here, not normalised.
    return std::string(name);
}

std::expected<void, std::string> extract_update_zip(const fs::path& zip, const fs::path& destination,
                                                    UnpackLimits limits) {
    // The deleter frees the reader on every return below, including the error paths.
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    if (!a) return std::unexpected(std::string("Cannot allocate the ZIP reader"));
    // This reader seeks to the central directory at the end of the file, where the Unix modes are
    // stored.
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), zip.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::unexpected(
            std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open the ZIP file"));
    // The reader's text belongs to the archive object, so it is copied into a string before the
    // object is freed on return.
    auto reader_error = [&] {
        const char* e = archive_error_string(a.get());
        return std::string(e ? e : "unreadable ZIP entry");
    };
    auto too_large = [&] {
        return std::unexpected("Update refused: the package unpacks to more than " + std::to_string(limits.max_bytes) +
                               " bytes.");
    };
    // The written total is kept at or below the byte limit, so the subtraction from the limit
    // further down cannot wrap around.
    std::uint64_t entries = 0, written = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // Warnings are let through because the entry is still usable. Results below that level
        // mean the entry or the whole archive failed.
        if (rc < ARCHIVE_WARN) return std::unexpected(reader_error());
        // Entries are counted before their names are checked, so skipped ones use up the limit
        // too. With a limit of 2, the third header ends the unpack.
        if (++entries > limits.max_entries)
            return std::unexpected("Update refused: the package holds more than " + std::to_string(limits.max_entries) +
                                   " entries.");
        // The size an entry declares is checked before anything is written;
        // what it really unpacks to is counted as it is written.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_bytes - written)
            return too_large();
        const char* raw = archive_entry_pathname(entry);
        if (!raw) continue;
        auto name = enclosed_name(raw);
        if (!name) continue;
        std::string rel = *name;
        // Done after the name check, which already treats both characters as separators, so the
        // depth it worked out still holds. "windows\style.txt" becomes a file in the folder
        // "windows".
        for (auto& c : rel)
            if (c == '\\') c = '/';
        const fs::path out = destination / rel;
        std::error_code ec;
        if (rel.ends_with('/') || archive_entry_filetype(entry) == AE_IFDIR) {
            fs::create_directories(out, ec);
            if (ec) return std::unexpected(ec.message() + ": " + out.string());
            continue;
        }
        if (out.has_parent_path()) {
            fs::create_directories(out.parent_path(), ec);
            if (ec) return std::unexpected(ec.message() + ": " + out.parent_path().string());
        }
        // Only the read and execute bits travel with an entry; an entry
        // without a mode becomes an ordinary readable file.
        mode_t mode = archive_entry_perm(entry) & 0555;
        // An entry with 0755 gives 0555 and then 0755, one with 0444 becomes 0644, and one with no
        // read or execute bits starts from 0644. The added 0600 lets the owner read and replace
        // the file.
        mode = (mode == 0 ? 0644 : mode) | 0600;
        // A second entry with the same name replaces the first; the file is
        // never opened through a symlink.
        if (::unlink(out.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(os_error_text(errno) + ": " + out.string());
        // O_EXCL makes the call fail if something has taken the name since the removal above. The
        // process umask can still clear bits from the mode.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return std::unexpected(os_error_text(errno) + ": " + out.string());
        char buf[8192];
        for (;;) {
            la_ssize_t got = archive_read_data(a.get(), buf, sizeof buf);
            if (got == ARCHIVE_RETRY) continue;
            // Warnings are negative as well, so data read with a warning counts as a failure,
            // unlike in the header step.
            if (got < 0) {
                ::close(fd);
                return std::unexpected(reader_error());
            }
            if (got == 0) break;
            // Checks real output, since an entry may declare no size or too small a one. With a
            // limit of 10000, a first chunk of 8192 leaves room for 1808, so a second full chunk
            // is refused before it is written.
            if (static_cast<std::uint64_t>(got) > limits.max_bytes - written) {
                ::close(fd);
                return too_large();
            }
            written += static_cast<std::uint64_t>(got);
            if (auto w = write_all(fd, buf, static_cast<std::size_t>(got)); !w) {
                ::close(fd);
                return std::unexpected(w.error() + ": " + out.string());
            }
        }
        // Some file systems report a failed write only when the file is closed, so this result
        // counts as well.
        if (::close(fd) != 0) return std::unexpected(os_error_text(errno) + ": " + out.string());
    }
    return {};
}

std::optional<fs::path> find_file_in_tree(const fs::path& root, std::string_view name) {
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::directory_entry& e = *it;
            std::error_code sec;
            // Tests with an error code treat an entry that can't be examined as neither file nor
            // folder instead of throwing. A match returns at once, while folders wait on the stack
            // until this listing is finished.
            if (e.is_regular_file(sec) && iequals(e.path().filename().string(), name)) return e.path();
            if (e.is_directory(sec)) stack.push_back(e.path());
        }
    }
    return std::nullopt;
}

}  // namespace qv::updater
