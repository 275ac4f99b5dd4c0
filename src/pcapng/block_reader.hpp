// A streaming pcapng block reader over a fixed 65,536-byte buffer.
//
// Accepted input: a pcapng file (either byte order, several sections), read as
// blocks of  type(4) total_length(4) body trailing_length(4),  total_length a
// multiple of 4 and at least 12. Recognised blocks: section header (0x0A0D0D0A),
// interface description (1), enhanced packet (6); every other block is handed
// out with its type for the caller to skip.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::pcapng {

inline constexpr std::size_t kReaderBufferSize = 65536;

enum class ReadErrorKind { Eof, Incomplete, BufferTooSmall, UnexpectedEof, ReadError, HeaderNotRecognized, Malformed };

struct ReadError {
    ReadErrorKind kind = ReadErrorKind::Eof;
    std::uint64_t needed = 0;  // Incomplete: bytes still missing
    std::string detail;        // Malformed: the parser's kind and details, e.g. "InvalidBlockLength(13)"
    // "Eof", "Incomplete(5)", "BufferTooSmall", "UnexpectedEof", "ReadError",
    // "HeaderNotRecognized", or the malformed block's own rendering.
    std::string render() const;
};

inline constexpr std::uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
inline constexpr std::uint32_t kInterfaceDescriptionBlock = 1;
inline constexpr std::uint32_t kSimplePacketBlock = 3;
inline constexpr std::uint32_t kEnhancedPacketBlock = 6;

struct InterfaceDescription {
    std::uint16_t link_type = 0;
    std::uint8_t tsresol = 6;
    std::int64_t tsoffset = 0;
    std::optional<std::string> if_name;         // raw bytes of option 2
    std::optional<std::string> if_description;  // raw bytes of option 3
};

struct EnhancedPacket {
    std::uint32_t interface_id = 0;
    std::uint32_t ts_high = 0;
    std::uint32_t ts_low = 0;
    std::span<const std::uint8_t> data;  // cut to the captured length; valid until consume()
};

struct Block {
    std::uint32_t type = 0;
    std::size_t size = 0;  // total length in bytes, to be passed to consume()
    std::optional<InterfaceDescription> interface;
    std::optional<EnhancedPacket> packet;
};

class BlockReader {
public:
    // Reads the first chunk from `fd` and checks that it begins with a section
    // header block. The reader does not own the descriptor.
    static std::expected<BlockReader, ReadError> create(int fd);

    // The next block at the front of the buffer, or an error: Incomplete (call
    // refill and ask again), Eof, UnexpectedEof, BufferTooSmall, Malformed.
    std::expected<Block, ReadError> next();
    void consume(std::size_t n);
    // Moves the unconsumed bytes to the front and reads into the free space.
    // Returns the number of bytes read; 0 marks the file as exhausted.
    std::expected<std::size_t, ReadError> refill();
    // Bytes read from the file and not yet consumed: after UnexpectedEof, the
    // part of the cut block the file holds.
    std::size_t pending() const { return end_ - start_; }

private:
    explicit BlockReader(int fd);
    std::uint32_t u32(const std::uint8_t* p) const;
    std::uint16_t u16(const std::uint8_t* p) const;

    int fd_;
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0, end_ = 0;
    bool exhausted_ = false;
    bool big_endian_ = false;
};

}  // namespace qv::pcapng
