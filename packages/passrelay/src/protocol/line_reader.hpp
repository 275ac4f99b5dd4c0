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
};

class LineReader {
public:
    // `limit` 0: no limit; otherwise a line longer than `limit` bytes ("\n" included)
    // fails with Kind::TooLong.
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
};

}  // namespace passrelay
