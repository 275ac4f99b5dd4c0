/*
 * Finds an embedded file by request path and unpacks it in memory. A caller passes the table to
 * find_asset, checks for null, and gives the entry to decompress, which returns the content or an
 * error text.
 */
#include "shell/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace qv::shell {

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    // The binary search relies on the table being sorted by path. It yields the first entry not
    // below the path, hence the equality check after it.
    auto it = std::lower_bound(table.begin(), table.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    if (it == table.end() || it->path != path) return nullptr;
    return &*it;
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
    std::string out(asset.size, '\0');
    std::size_t out_size = asset.size;
    if (asset.size == 0 && asset.compressed.empty()) return out;
    // One extra byte of room lets a stream that is longer than recorded fail
    // as "too long" instead of as a generic error.
    out.resize(asset.size + 1);
    // Goes in as the room available and comes out as the bytes written. With 10 recorded, a stream
    // of 11 fits and is reported by size; one of 12 fails as corrupt.
    out_size = out.size();
    BrotliDecoderResult r = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &out_size,
                                                    reinterpret_cast<uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected("corrupt embedded file " + std::string(asset.path));
    if (out_size != asset.size)
        return std::unexpected("embedded file " + std::string(asset.path) + " has " + std::to_string(out_size) +
                               " bytes instead of " + std::to_string(asset.size));
    out.resize(out_size);
    return out;
}

}  // namespace qv::shell
