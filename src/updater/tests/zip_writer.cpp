/*
 * Builds a complete ZIP archive in memory and writes it to disk in one go. Each entry is
 * compressed, then described twice: in a local header placed directly before its data, and in a
 * central directory record collected in a second string. That string is appended after the last
 * entry, followed by the end record that gives its size and position. Offsets are taken from the
 * length of the output so far, so the order of the appends is part of the format. Compression or
 * write errors are thrown as exceptions.
 */
#include "zip_writer.hpp"

#include <fstream>
#include <stdexcept>

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

namespace qv::updater::testing {

namespace {

// ZIP numbers are stored low byte first whatever the machine's own order. Bits above the lower 16
// are dropped, so callers must pass values that fit.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first: 0x04034b50 becomes the bytes 50 4B 03 04, which begin with "PK".
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

std::string compress(const std::string& data, ZipMethod method) {
    switch (method) {
    case ZipMethod::stored:
        return data;
    case ZipMethod::deflate: {
        z_stream z{};
        // Negative window bits ask zlib for a raw deflate stream. ZIP entries hold no zlib header
        // or checksum, so a positive value would give data that readers reject.
        deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string out(deflateBound(&z, data.size()) + 16, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        // All input is handed over in one call, so the stream must end here. Any other result
        // means the output did not fit or the call failed.
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    }
    case ZipMethod::bzip2: {
        // bzip2 asks for room for the input plus one percent and 600 bytes; this leaves slightly
        // more. The variable holds the capacity going in and the real length coming out.
        unsigned int len = static_cast<unsigned int>(data.size() * 1.02 + 600);
        std::string out(len, '\0');
        if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
            throw std::runtime_error("bzip2 failed");
        out.resize(len);
        return out;
    }
    case ZipMethod::zstd: {
        std::string out(ZSTD_compressBound(data.size()), '\0');
        size_t len = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
        // The return value is either a length or an error code in the same type, so it must be
        // tested before it is used as a size.
        if (ZSTD_isError(len)) throw std::runtime_error("zstd failed");
        out.resize(len);
        return out;
    }
    }
    return data;
}

// The format writes versions as ten times the number, so 46 means 4.6. A reader can turn down an
// entry whose method it is too old for.
std::uint16_t version_needed(ZipMethod m) {
    switch (m) {
    case ZipMethod::bzip2:
        return 46;
    case ZipMethod::zstd:
        return 63;
    default:
        return 20;
    }
}

}  // namespace

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    std::string out, central;
    for (const ZipEntry& e : entries) {
        const std::string packed = compress(e.data, e.method);
        // The checksum covers the original bytes, not the packed ones, because readers compare it
        // after unpacking.
        const std::uint32_t crc =
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
        // Taken before the local header is appended, so the central record points at the header's
        // first byte. The first entry gets 0.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const bool folder = !e.name.empty() && e.name.back() == '/';
        // A name ending in "/" overrides the entry's own mode, so a folder entry needs no mode
        // from the caller.
        const std::uint32_t mode = folder ? 040755 : e.mode;
        // local header
        put32(out, 0x04034b50);
        put16(out, version_needed(e.method));
        put16(out, 0x0800);  // UTF-8 names
        put16(out, static_cast<std::uint16_t>(e.method));
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(packed.size()));
        put32(out, static_cast<std::uint32_t>(e.data.size()));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += packed;
        // central directory entry
        put32(central, 0x02014b50);
        put16(central, (3u << 8) | 63u);  // made on Unix
        put16(central, version_needed(e.method));
        put16(central, 0x0800);
        put16(central, static_cast<std::uint16_t>(e.method));
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(packed.size()));
        put32(central, static_cast<std::uint32_t>(e.data.size()));
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        // The upper 16 bits of this field hold the Unix mode, and readers look for it there
        // because the host byte above says Unix. The local header has no such field.
        put32(central, mode << 16);
        put32(central, offset);
        central += e.name;
    }
    // Must be read before the central directory is appended, or the end record would point past
    // it.
    const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The entry count appears twice, for this disk and for the whole archive, which are the same
    // in a single-file ZIP. The 16-bit fields limit a fixture to 65535 entries.
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace qv::updater::testing
