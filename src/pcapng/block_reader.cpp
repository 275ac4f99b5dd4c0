/*
 * Parses a pcapng capture block by block out of one fixed buffer that is filled from a file
 * descriptor. A caller loops over next(), which decodes the block at the front without removing
 * it, then handles it and calls consume() with its size. When next() reports Incomplete, refill()
 * moves the unread bytes to the front and reads more, and next() is tried again from the block's
 * start. The buffer positions, the end-of-file flag and the byte order of the current section are
 * the state these methods share.
 */
#include "block_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace qv::pcapng {

// `needed` is shown for Incomplete only, and Malformed gives its own text instead of its kind's
// name.
std::string ReadError::render() const {
    switch (kind) {
    case ReadErrorKind::Eof:
        return "Eof";
    case ReadErrorKind::Incomplete:
        return fmt::format("Incomplete({})", needed);
    case ReadErrorKind::BufferTooSmall:
        return "BufferTooSmall";
    case ReadErrorKind::UnexpectedEof:
        return "UnexpectedEof";
    case ReadErrorKind::ReadError:
        return "ReadError";
    case ReadErrorKind::HeaderNotRecognized:
        return "HeaderNotRecognized";
    case ReadErrorKind::Malformed:
        return detail;
    }
    return "ReadError";
}

namespace {
ReadError err(ReadErrorKind k, std::uint64_t needed = 0) { return ReadError{k, needed, {}}; }
ReadError malformed(std::string detail) { return ReadError{ReadErrorKind::Malformed, 0, std::move(detail)}; }
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
}  // namespace

BlockReader::BlockReader(int fd) : fd_(fd), buf_(kReaderBufferSize) {}

// Follows the byte order of the latest section header, so next() settles big_endian_ before it
// reads any length or field through here.
std::uint32_t BlockReader::u32(const std::uint8_t* p) const {
    return big_endian_ ? (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3]
                       : (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}
std::uint16_t BlockReader::u16(const std::uint8_t* p) const {
    return big_endian_ ? std::uint16_t((p[0] << 8) | p[1]) : std::uint16_t((p[1] << 8) | p[0]);
}

std::expected<BlockReader, ReadError> BlockReader::create(int fd) {
    BlockReader r(fd);
    // Fill the buffer as far as the file allows, so that a short first read
    // does not look like a short file.
    while (r.end_ < r.buf_.size()) {
        auto got = r.refill();
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
    }
    // A file below 12 bytes is judged by its first four if it has them; an empty one gives
    // Incomplete(12).
    const std::size_t avail = r.end_;
    if (avail < 12) {
        if (avail >= 4 && std::memcmp(r.buf_.data(), "\x0A\x0D\x0D\x0A", 4) != 0)
            return std::unexpected(err(ReadErrorKind::HeaderNotRecognized));
        return std::unexpected(err(ReadErrorKind::Incomplete, 12 - avail));
    }
    if (std::memcmp(r.buf_.data(), "\x0A\x0D\x0D\x0A", 4) != 0)
        return std::unexpected(err(ReadErrorKind::HeaderNotRecognized));
    // Checks the first block without consuming it, so the caller's first next() returns the same
    // section header again.
    auto first = r.next();
    if (!first) return std::unexpected(first.error());
    return r;
}

std::expected<std::size_t, ReadError> BlockReader::refill() {
    // Moving the rest to the front overwrites what earlier blocks' packet data pointed at, so
    // those spans must be done with before this call.
    if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // A full buffer also gives 0, but leaves exhausted_ unset: only a read that returns 0 marks
    // the end of the file.
    if (end_ == buf_.size()) return std::size_t{0};
    for (;;) {
        const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(err(ReadErrorKind::ReadError));
        }
        if (n == 0) exhausted_ = true;
        end_ += std::size_t(n);
        return std::size_t(n);
    }
}

// The clamp keeps start_ from passing end_, which would make the unsigned `end_ - start_` in
// next() wrap.
void BlockReader::consume(std::size_t n) { start_ += std::min(n, end_ - start_); }

std::expected<Block, ReadError> BlockReader::next() {
    const std::size_t avail = end_ - start_;
    // The same shortage means "read more" until the file is exhausted, and a cut block after that.
    const auto short_by = [&](std::size_t need) -> ReadError {
        return exhausted_ ? err(ReadErrorKind::UnexpectedEof) : err(ReadErrorKind::Incomplete, need - avail);
    };
    if (avail == 0) return std::unexpected(exhausted_ ? err(ReadErrorKind::Eof) : err(ReadErrorKind::Incomplete, 12));
    if (avail < 12) return std::unexpected(short_by(12));
    const std::uint8_t* b = buf_.data() + start_;
    // The section header's type reads the same in both byte orders, so it can be recognised before
    // the order is known.
    const std::uint32_t raw_type =
        (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    if (raw_type == kSectionHeaderBlock) {
        // A section sets the byte order for itself and the blocks after it.
        const std::uint32_t le = std::uint32_t(b[8]) | (std::uint32_t(b[9]) << 8) | (std::uint32_t(b[10]) << 16) |
                                 (std::uint32_t(b[11]) << 24);
        if (le == kByteOrderMagic)
            big_endian_ = false;
        else if (__builtin_bswap32(le) == kByteOrderMagic)
            big_endian_ = true;
        else
            return std::unexpected(malformed(fmt::format("InvalidByteOrderMagic(0x{:08X})", le)));
    }
    const std::uint32_t type = u32(b);
    const std::uint32_t total = u32(b + 4);
    // Twelve bytes hold the type and the two copies of the length; anything less would put the
    // trailing copy inside the leading fields.
    if (total < 12 || total % 4 != 0) return std::unexpected(malformed(fmt::format("InvalidBlockLength({})", total)));
    // Must come before the wait for more bytes: a block larger than the buffer would stay
    // incomplete however often it was refilled.
    if (total >= kReaderBufferSize) return std::unexpected(err(ReadErrorKind::BufferTooSmall));
    if (avail < total) return std::unexpected(short_by(total));
    const std::uint32_t trailing = u32(b + total - 4);
    if (trailing != total)
        return std::unexpected(malformed(fmt::format("MismatchedBlockLength({} != {})", total, trailing)));

    Block block;
    block.type = type;
    block.size = total;
    const std::uint8_t* body_end = b + total - 4;
    // 28 bytes are the 12 of framing plus the byte-order magic, the version and the section
    // length.
    if (type == kSectionHeaderBlock && total < 28)
        return std::unexpected(malformed(fmt::format("InvalidSectionHeaderLength({})", total)));
    if (type == kInterfaceDescriptionBlock) {
        // From 20 bytes on, the options' start at b + 16 is at most body_end.
        if (total < 20) return std::unexpected(malformed(fmt::format("InvalidInterfaceDescriptionLength({})", total)));
        InterfaceDescription idb;
        idb.link_type = u16(b + 8);
        // Options: code(2) length(2) value padded to 4; code 0 ends the list.
        const std::uint8_t* o = b + 16;
        while (body_end - o >= 4) {
            const std::uint16_t code = u16(o), len = u16(o + 2);
            if (code == 0) break;
            // Rounds up to a multiple of 4: a value of 5 bytes takes 8, and the next option starts
            // after the padding.
            const std::size_t padded = (std::size_t(len) + 3u) & ~std::size_t(3);
            if (std::size_t(body_end - (o + 4)) < padded) break;  // a damaged option list ends here
            const std::uint8_t* v = o + 4;
            if (code == 2)
                idb.if_name.emplace(reinterpret_cast<const char*>(v), len);
            else if (code == 3)
                idb.if_description.emplace(reinterpret_cast<const char*>(v), len);
            else if (code == 9 && len >= 1)
                idb.tsresol = v[0];
            else if (code == 14 && len >= 8) {
                std::uint64_t x = 0;
                // i counts from the least significant byte, which is v[7] in a big-endian section
                // and v[0] otherwise.
                for (int i = 0; i < 8; ++i) x |= std::uint64_t(v[big_endian_ ? 7 - i : i]) << (8 * i);
                idb.tsoffset = static_cast<std::int64_t>(x);
            }
            o = v + padded;
        }
        block.interface = std::move(idb);
    } else if (type == kEnhancedPacketBlock) {
        // Also keeps `body_end - (b + 28)` from going negative, which the cast to size_t below
        // would turn into a huge limit.
        if (total < 32) return std::unexpected(malformed(fmt::format("InvalidEnhancedPacketLength({})", total)));
        EnhancedPacket epb;
        epb.interface_id = u32(b + 8);
        epb.ts_high = u32(b + 12);
        epb.ts_low = u32(b + 16);
        const std::uint32_t caplen = u32(b + 20);
        // A block of 92 bytes leaves 92 - 4 - 28 = 60 for the packet, so a captured length of 61
        // is refused.
        if (caplen > std::size_t(body_end - (b + 28)))
            return std::unexpected(
                malformed(fmt::format("CapturedLengthBeyondBlock({} > {})", caplen, body_end - (b + 28))));
        // Points into the buffer without copying; consume() leaves the bytes in place, but the
        // next refill() may move or overwrite them.
        epb.data = std::span<const std::uint8_t>(b + 28, caplen);
        block.packet = epb;
    }
    // Blocks of other types come back with just type and size, enough for the caller to skip them.
    return block;
}

}  // namespace qv::pcapng
