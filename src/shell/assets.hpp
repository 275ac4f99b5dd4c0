// The built interface, embedded in the program at build time: one brotli
// stream per file, served to the web view from our own URI scheme. Nothing is
// read from disk at run time.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qv::shell {

struct Asset {
    std::string_view path;                      // "/index.html", "/assets/index-<hash>.js"
    std::span<const unsigned char> compressed;  // a brotli stream (RFC 7932)
    std::size_t size;                           // bytes after decompression
    std::string_view mime;                      // "text/javascript", ...
};

// The generated table, sorted by path.
std::span<const Asset> embedded_assets();

// Looks a request path up ("/" means "/index.html"); nullptr when absent.
const Asset* find_asset(std::span<const Asset> table, std::string_view path);

// Decompresses one entry; refuses a stream that is corrupt or whose size
// differs from the recorded one.
std::expected<std::string, std::string> decompress(const Asset& asset);

}  // namespace qv::shell
