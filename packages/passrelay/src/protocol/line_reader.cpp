/*
 * Splits a byte stream into lines with one buffer that outlives each call, so bytes read past one
 * newline serve the next read_line. The loop looks for a newline in the unread part and calls
 * fill() only when there is none, then looks again. Once a line outgrows the limit, too_long()
 * empties the buffer and sets skipping_, and the following call starts by discarding the rest of
 * that line.
 */
#include "protocol/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace passrelay {

LineReader::LineReader(int fd, std::size_t limit, std::size_t chunk) : fd_(fd), limit_(limit), chunk_(chunk) {}

std::expected<std::optional<std::string>, LineReadError> LineReader::read_line() {
    for (;;) {
        // Taken afresh on each pass, because fill() may move or reallocate the buffer.
        const char* base = buf_.data() + start_;
        std::size_t avail = buf_.size() - start_;
        if (skipping_) {
            if (const void* nl = std::memchr(base, '\n', avail)) {
                start_ += static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
                skipping_ = false;
                scan_ = 0;
                continue;
            }
            buf_.clear();
            start_ = scan_ = 0;
            if (eof_) return std::nullopt;
            if (auto r = fill(); !r) return std::unexpected(std::move(r.error()));
            continue;
        }
        // Starts after the scan_ bytes searched earlier, so a long line arriving in many pieces is
        // not rescanned from its start.
        if (const void* nl = std::memchr(base + scan_, '\n', avail - scan_)) {
            std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
            if (limit_ && len > limit_) {
                start_ += len;
                scan_ = 0;
                return std::unexpected(LineReadError{LineReadError::Kind::TooLong, "line too long"});
            }
            std::string line(base, len);
            start_ += len;
            scan_ = 0;
            if (start_ == buf_.size()) {
                buf_.clear();
                start_ = 0;
            }
            return line;
        }
        scan_ = avail;
        // With a limit of 10, ten bytes without a newline still read on, as they may be a complete
        // last line; an eleventh fails here.
        if (limit_ && avail > limit_) return std::unexpected(too_long());
        if (eof_) {
            if (avail == 0) return std::nullopt;
            std::string line(base, avail);
            buf_.clear();
            start_ = scan_ = 0;
            return line;
        }
        if (auto r = fill(); !r) return std::unexpected(std::move(r.error()));
    }
}

LineReadError LineReader::too_long() {
    // The swap gives the memory back, whereas clear() would keep the capacity.
    std::string().swap(buf_);
    start_ = scan_ = 0;
    skipping_ = !eof_;
    return LineReadError{LineReadError::Kind::TooLong, "line too long"};
}

std::expected<void, LineReadError> LineReader::fill() {
    // scan_ counts from start_, so it stays valid when the unread bytes move to the front.
    if (start_ > 0) {
        buf_.erase(0, start_);
        start_ = 0;
    }
    // The piece is read straight into the buffer's spare room: a message list of
    // several hundred kilobytes is not zero-filled before it is overwritten.
    const std::size_t old = buf_.size();
    ssize_t n = 0;
    int err = 0;
    buf_.resize_and_overwrite(old + chunk_, [&](char* p, std::size_t) {
        do {
            n = ::read(fd_, p + old, chunk_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) err = errno;
        // On failure or end of input the old length is returned, so bytes already buffered
        // survive.
        return old + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n < 0)
        return std::unexpected(
            LineReadError{LineReadError::Kind::Io, fmt::format("{} (os error {})", std::strerror(err), err), err});
    if (n == 0) eof_ = true;
    return {};
}

}  // namespace passrelay
