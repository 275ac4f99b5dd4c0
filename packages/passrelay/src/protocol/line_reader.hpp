// Newline-delimited reading from a byte stream (socket or pipe). A line is handed out
// with its "\n"; a last line without one is handed out at end of input. Reads are
// retried on EINTR. Lines may span any number of reads and one read may hold many.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace passrelay {

struct LineReadError {
    enum class Kind { TooLong, Io } kind = Kind::Io;
    std::string text;
    int os_error = 0;  // the errno of an Io failure
};

class LineReader {
public:
    // `limit` 0: no limit; otherwise a line longer than `limit` bytes ("\n" included)
    // fails with Kind::TooLong as soon as that is known, without waiting for its end.
    // The line is dropped: the next read_line discards whatever of it is still to
    // come and hands out the line after it. Memory stays near `limit` + `chunk`.
    explicit LineReader(int fd, std::size_t limit = 0, std::size_t chunk = 8192);

    // nullopt at end of input.
    std::expected<std::optional<std::string>, LineReadError> read_line();

private:
    int fd_;
    std::size_t limit_;
    std::size_t chunk_;
    std::string buf_;
    std::size_t start_ = 0;  // first unread byte in buf_
    std::size_t scan_ = 0;   // bytes from start_ already known to hold no "\n"
    bool eof_ = false;
    bool skipping_ = false;  // the rest of a too-long line is still to be discarded

    // Reads one more piece onto buf_ (after compacting); sets eof_ at end of input.
    std::expected<void, LineReadError> fill();
    // Drops the buffered part of a too-long line and its memory.
    LineReadError too_long();
};

}  // namespace passrelay
