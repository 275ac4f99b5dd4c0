// A small ZIP writer for fixtures: stored, deflate, bzip2 and zstd entries,
// names written exactly as given (also hostile ones), Unix modes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::updater::testing {

enum class ZipMethod : std::uint16_t { stored = 0, deflate = 8, bzip2 = 12, zstd = 93 };

struct ZipEntry {
    std::string name;  // a trailing "/" makes a folder entry
    std::string data;
    ZipMethod method = ZipMethod::stored;
    std::uint32_t mode = 0100644;
};

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace qv::updater::testing
