// Build-time tool: compresses every file of the built interface with brotli
// and writes the table the shell serves them from.
//
//   qv_embed_assets <dist-dir> <out-dir>
//
// Writes <out-dir>/blobs/<n>.br (one compressed stream per file),
// <out-dir>/assets.S (the blobs pulled in with .incbin, which keeps compile
// time flat even for a 10 MB font) and <out-dir>/assets_table.cpp (path,
// bytes, sizes, MIME type per entry, sorted by path). Files are only
// rewritten when their content changes, so an unchanged interface does not
// relink the program.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_if_changed(const fs::path& p, const std::string& content) {
    std::error_code ec;
    if (fs::exists(p, ec) && read_all(p) == content) return true;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string compress(const std::string& in) {
    // Small files get the best ratio; large ones (fonts, the main script) a
    // level that keeps the build quick.
    const int quality = in.size() <= (256u << 10) ? BROTLI_MAX_QUALITY : 9;
    std::size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
    if (out_size == 0) out_size = in.size() + 1024;
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        return {};
    }
    out.resize(out_size);
    return out;
}

std::string mime_for(const fs::path& p) {
    static const std::pair<const char*, const char*> table[] = {
        {".html", "text/html"},        {".htm", "text/html"},       {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},        {".json", "application/json"},
        {".map", "application/json"},  {".svg", "image/svg+xml"},   {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
        {".webp", "image/webp"},       {".ico", "image/x-icon"},    {".ttf", "font/ttf"},
        {".otf", "font/otf"},          {".woff", "font/woff"},      {".woff2", "font/woff2"},
        {".txt", "text/plain"},        {".md", "text/markdown"},    {".pdf", "application/pdf"},
        {".wasm", "application/wasm"}, {".xml", "application/xml"},
    };
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, m] : table)
        if (ext == e) return m;
    return "application/octet-stream";
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// .incbin takes a quoted file name; keep it to characters the assembler reads literally.
std::string asm_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: qv_embed_assets <dist-dir> <out-dir>\n";
        return 2;
    }
    const fs::path dist = fs::absolute(argv[1]);
    const fs::path out = fs::absolute(argv[2]);
    std::error_code ec;
    if (!fs::is_directory(dist, ec)) {
        std::cerr << "[embed] no such folder: " << dist << "\n";
        return 1;
    }
    fs::create_directories(out / "blobs", ec);

    struct Entry {
        std::string path;  // "/index.html"
        fs::path blob;
        std::size_t compressed = 0;
        std::size_t original = 0;
        std::string mime;
    };
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) files.push_back(it->path());
    std::sort(files.begin(), files.end());

    std::vector<Entry> entries;
    for (const auto& f : files) {
        Entry e;
        e.path = "/" + fs::relative(f, dist).generic_string();
        std::string raw = read_all(f);
        std::string packed = compress(raw);
        if (packed.empty() && !raw.empty()) {
            std::cerr << "[embed] brotli failed on " << f << "\n";
            return 1;
        }
        e.original = raw.size();
        e.compressed = packed.size();
        e.mime = mime_for(f);
        e.blob = out / "blobs" / (std::to_string(entries.size()) + ".br");
        if (!write_if_changed(e.blob, packed)) {
            std::cerr << "[embed] cannot write " << e.blob << "\n";
            return 1;
        }
        entries.push_back(std::move(e));
    }
    // Blobs of entries that no longer exist.
    for (std::size_t i = entries.size();; ++i) {
        fs::path stale = out / "blobs" / (std::to_string(i) + ".br");
        if (!fs::remove(stale, ec)) break;
    }

    std::ostringstream s;
    s << "/* Generated by qv_embed_assets. Do not edit. */\n"
      << "    .section .rodata.qv_assets,\"a\",@progbits\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        s << "    .global qv_asset_" << i << "\n"
          << "    .type qv_asset_" << i << ", @object\n"
          << "    .balign 16\n"
          << "qv_asset_" << i << ":\n"
          << "    .incbin " << asm_string(entries[i].blob.string()) << "\n"
          << "    .size qv_asset_" << i << ", " << entries[i].compressed << "\n";
    }
    s << "    .section .note.GNU-stack,\"\",@progbits\n";

    std::ostringstream t;
    t << "// Generated by qv_embed_assets from the built interface. Do not edit.\n"
      << "#include \"shell/assets.hpp\"\n\n"
      << "extern \"C\" {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) t << "extern const unsigned char qv_asset_" << i << "[];\n";
    t << "}\n\nnamespace qv::shell {\nnamespace {\n"
      << "const Asset kAssets[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        t << "    {" << c_string(e.path) << ", {qv_asset_" << i << ", " << e.compressed << "u}, " << e.original << "u, "
          << c_string(e.mime) << "},\n";
    }
    if (entries.empty()) t << "    {\"\", {}, 0u, \"\"},\n";
    t << "};\n}  // namespace\n\n"
      << "std::span<const Asset> embedded_assets() { return {kAssets, " << entries.size() << "u}; }\n\n"
      << "}  // namespace qv::shell\n";

    if (!write_if_changed(out / "assets.S", s.str()) || !write_if_changed(out / "assets_table.cpp", t.str())) {
        std::cerr << "[embed] cannot write the table into " << out << "\n";
        return 1;
    }
    std::size_t total_c = 0, total_o = 0;
    for (const auto& e : entries) {
        total_c += e.compressed;
        total_o += e.original;
    }
    std::cout << "[embed] " << entries.size() << " files, " << total_o << " bytes -> " << total_c << " bytes\n";
    return 0;
}
