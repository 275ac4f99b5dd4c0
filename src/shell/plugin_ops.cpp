/*
 * Carries out the page's fs and path calls: arguments come in as JSON, results leave as JSON text
 * and failures as plain text. An fs call reads its "path" argument, has the scope turn it into a
 * checked path, opens the folder that holds it without following links, and then acts on the last
 * name relative to that descriptor. Reads can also leave as raw bytes or as an open file, after
 * the same check. Path calls work on names and known folders and consult no scope. No state is
 * kept here between calls; the scope belongs to the caller.
 */
#include "shell/plugin_ops.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace qv::shell {
namespace fs = std::filesystem;

// Splits at the first bar: "plugin:fs|read_dir" gives "fs" and "read_dir", and "plugin:a|b|c"
// gives "a" and "b|c". An empty half, as in "plugin:|x" or "plugin:x|", is refused. On false both
// outputs keep their old values.
bool split_plugin_call(std::string_view name, std::string& plugin, std::string& op) {
    if (!name.starts_with("plugin:")) return false;
    name.remove_prefix(7);
    auto bar = name.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return false;
    plugin = name.substr(0, bar);
    op = name.substr(bar + 1);
    return true;
}

namespace {

std::string invalid(std::string_view command, std::string_view key, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

// Names the type that was found, for the "invalid type" texts. Whole numbers, signed or unsigned,
// fall to the default case.
std::string json_type_name(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "boolean";
    case Json::value_t::string:
        return "string";
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::number_float:
        return "floating point";
    default:
        return "integer";
    }
}

// Reads errno, so it must be called straight after the system call that failed, before another
// call can change it.
std::string str_error(const std::string& what, const fs::path& p) {
    return what + " " + p.string() + ": " + std::strerror(errno);
}

std::string command_name(std::string_view plugin, std::string_view op) {
    return "plugin:" + std::string(plugin) + "|" + std::string(op);
}

}  // namespace

// Arguments that aren't an object count as a missing key. A null is not treated as missing here:
// it fails with "invalid type: null, expected a string".
std::expected<std::string, std::string> arg_string(std::string_view command, const Json& args, std::string_view key) {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end())
        return std::unexpected(
            invalid(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
    if (!it->is_string())
        return std::unexpected(invalid(command, key, "invalid type: " + json_type_name(*it) + ", expected a string"));
    return it->get<std::string>();
}

// Absent and null both give the fallback, unlike in arg_string. Another type is an error and isn't
// converted, so 1 or "true" doesn't pass for true.
std::expected<bool, std::string> arg_bool(std::string_view command, const Json& args, std::string_view key,
                                          bool fallback) {
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return fallback;
    if (!it->is_boolean())
        return std::unexpected(invalid(command, key, "invalid type: " + json_type_name(*it) + ", expected a boolean"));
    return it->get<bool>();
}

namespace {

// A regular file's bytes at a path the scope allowed.
OpResult read_checked(const fs::path& p) {
    // `at` owns the folder's descriptor and has to live until the read below is done, since that
    // read finds the file by name inside this folder.
    auto at = platform::open_parent_nofollow(p);
    if (!at) return std::unexpected("cannot open " + p.string() + ": " + at.error());
    return platform::read_regular_file_at(at->folder.get(), at->name, p);
}

// The writes: the whole file replaced at once (readers see the old or the new
// content, never a part), or with options.append set, the bytes added at its
// end, so a large export can go out in parts.
OpResult write_checked(const std::string& cmd, const Json& args, const fs::path& p,
                       std::span<const unsigned char> bytes) {
    bool append = false;
    // find needs an object; the callers have already read "path" from `args` with arg_string,
    // which proves it is one. Options that are absent or null mean a full replacement.
    if (auto o = args.find("options"); o != args.end() && !o->is_null()) {
        if (!o->is_object())
            return std::unexpected(invalid(cmd, "options", "invalid type: " + json_type_name(*o) + ", expected a map"));
        auto a = arg_bool(cmd, *o, "append", false);
        if (!a) return std::unexpected(a.error());
        append = *a;
    }
    auto at = platform::open_parent_nofollow(p);
    if (!at) return std::unexpected("cannot write " + p.string() + ": " + at.error());
    auto r = append ? platform::append_file_at(at->folder.get(), at->name, bytes, p)
                    : platform::write_file_atomic_at(at->folder.get(), at->name, bytes, p);
    if (!r) return std::unexpected(r.error());
    return std::string("null");
}

}  // namespace

// The command name is fixed because the URL branch calls this for read_file alone, so its errors
// read like those of fs_operation.
OpResult read_file_bytes(const Json& args, FsScope& scope) {
    auto raw = arg_string("plugin:fs|read_file", args, "path");
    if (!raw) return std::unexpected(raw.error());
    auto checked = scope.check("read_file", *raw);
    if (!checked) return std::unexpected(checked.error());
    return read_checked(*checked);
}

// Goes through the same steps as read_file_bytes but stops at the open file. The folder's
// descriptor closes on return; the opened file has its own.
std::expected<platform::OpenedFile, std::string> open_file_to_read(const Json& args, FsScope& scope) {
    auto raw = arg_string("plugin:fs|read_file", args, "path");
    if (!raw) return std::unexpected(raw.error());
    auto checked = scope.check("read_file", *raw);
    if (!checked) return std::unexpected(checked.error());
    const fs::path& p = *checked;
    auto at = platform::open_parent_nofollow(p);
    if (!at) return std::unexpected("cannot open " + p.string() + ": " + at.error());
    // Read piece by piece, a file takes nothing here whatever its size; the
    // reader decides how much it takes.
    return platform::open_regular_file_at(at->folder.get(), at->name, p, UINT64_MAX);
}

namespace {

// True only when "as" is a text equal to `form`. Anything else, such as {"as": 1}, gives false and
// no error, so the call is handled as a plain read.
bool read_file_as(const Json& args, std::string_view form) {
    if (!args.is_object()) return false;
    auto it = args.find("as");
    return it != args.end() && it->is_string() && it->get_ref<const std::string&>() == form;
}

}  // namespace

bool read_file_as_url(const Json& args) { return read_file_as(args, "url"); }

bool read_file_as_stream(const Json& args) { return read_file_as(args, "stream"); }

// The path is read and checked against the scope before the operation is looked at, so an unknown
// operation without a path reports the missing path. From here on only the checked path `p` is
// used, never the raw text.
OpResult fs_operation(std::string_view op, const Json& args, FsScope& scope) {
    const std::string cmd = command_name("fs", op);
    auto raw = arg_string(cmd, args, "path");
    if (!raw) return std::unexpected(raw.error());
    auto checked = scope.check(op, *raw);
    if (!checked) return std::unexpected(checked.error());
    const fs::path& p = *checked;

    // Every operation reaches the checked path through folder descriptors
    // opened without following links (platform::open_folder_nofollow): a
    // folder swapped for a link after the check fails instead of leading
    // somewhere the scope does not cover.
    if (op == "exists") {
        auto at = platform::open_parent_nofollow(p);
        // A parent that can't be opened, for whatever reason, is answered as "false" and not as an
        // error.
        if (!at) return std::string("false");
        struct stat st {};
        // An empty name means the opened folder is itself the target, so it exists. A link isn't
        // followed, so one that points nowhere still counts as existing.
        const bool found =
            at->name.empty() ? true : ::fstatat(at->folder.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        return found ? std::string("true") : std::string("false");
    }
    if (op == "mkdir") {
        auto recursive = arg_bool(cmd, args, "recursive", false);
        if (!recursive) return std::unexpected(recursive.error());
        if (*recursive) {
            // The result is tested only for failure; its descriptor closes at the end of this
            // block.
            auto made = platform::open_folder_nofollow(p, true);
            if (!made) return std::unexpected(made.error());
            return std::string("null");
        }
        auto at = platform::open_parent_nofollow(p);
        if (!at) return std::unexpected("cannot create folder " + p.string() + ": " + at.error());
        // The umask takes its bits from 0777: with 022 the folder gets 0755. The parent must
        // already be there, and a name that exists makes the call fail, unlike the recursive form.
        if (::mkdirat(at->folder.get(), at->name.c_str(), 0777) != 0)
            return std::unexpected(str_error("cannot create folder", p));
        return std::string("null");
    }
    if (op == "read_dir") {
        auto folder = platform::open_folder_nofollow(p);
        if (!folder) return std::unexpected("cannot read folder " + p.string() + ": " + folder.error());
        // On success the stream takes over the descriptor. The release must come after the test:
        // when fdopendir fails, `folder` still owns the descriptor and closes it, and without the
        // release it would be closed twice.
        DIR* dir = ::fdopendir(folder->get());
        if (!dir) return std::unexpected(str_error("cannot read folder", p));
        folder->release();  // the stream owns it now
        std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, ::closedir);
        Json out = Json::array();
        errno = 0;
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat self {
            }, target{};
            // Two looks at each entry, one at the entry itself and one at what it leads to. A link
            // to a folder therefore has both isSymlink and isDirectory true.
            const bool have_self = ::fstatat(::dirfd(dir), e->d_name, &self, AT_SYMLINK_NOFOLLOW) == 0;
            const bool have_target = ::fstatat(::dirfd(dir), e->d_name, &target, 0) == 0;
            out.push_back({{"name", name},
                           {"isDirectory", have_target && S_ISDIR(target.st_mode)},
                           {"isFile", have_target && S_ISREG(target.st_mode)},
                           {"isSymlink", have_self && S_ISLNK(self.st_mode)}});
        }
        if (errno != 0) return std::unexpected(str_error("cannot read folder", p));
        return out.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (op == "read_file" || op == "read_text_file") {
        auto bytes = read_checked(p);
        if (!bytes) return std::unexpected(bytes.error());
        if (op == "read_text_file")  // invalid UTF-8 becomes U+FFFD rather than failing the whole read
            return Json(std::move(*bytes)).dump(-1, ' ', false, Json::error_handler_t::replace);
        std::string out;
        // Room for four letters per three bytes, the padding and both quotes: 4 bytes reserve 13
        // and use 8 + 2 = 10. Base64 letters need no escaping in JSON, so the text is quoted by
        // hand.
        out.reserve(bytes->size() * 4 / 3 + 8);
        out += '"';
        out += base64_encode(*bytes);
        out += '"';
        return out;
    }
    if (op == "stat") {
        auto at = platform::open_parent_nofollow(p);
        if (!at) return std::unexpected("cannot inspect " + p.string() + ": " + at.error());
        struct statx sx {};
        // An empty name stands for the opened folder itself, which statx reaches as ".".
        const char* name = at->name.empty() ? "." : at->name.c_str();
        // A link is described as itself and not as its target, so isSymlink can be true here while
        // isFile and isDirectory are false.
        if (::statx(at->folder.get(), name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
            return std::unexpected(str_error("cannot inspect", p));
        auto t = [](const struct statx_timestamp& ts) {
            // Milliseconds with a fraction: 2 s and 500000 ns become 2000.5.
            return static_cast<double>(ts.tv_sec) * 1000.0 + ts.tv_nsec / 1e6;
        };
        // The device number puts the major part in the upper 32 bits: major 8 and minor 1 give
        // 34359738369. The birth time is used only when the mask says the file system supplied it,
        // and is null otherwise.
        Json out = {{"size", sx.stx_size},
                    {"mtime", t(sx.stx_mtime)},
                    {"atime", t(sx.stx_atime)},
                    {"birthtime", (sx.stx_mask & STATX_BTIME) ? Json(t(sx.stx_btime)) : Json(nullptr)},
                    {"dev", (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor},
                    {"ino", sx.stx_ino},
                    {"mode", sx.stx_mode},
                    {"nlink", sx.stx_nlink},
                    {"uid", sx.stx_uid},
                    {"gid", sx.stx_gid},
                    {"isFile", S_ISREG(sx.stx_mode)},
                    {"isDirectory", S_ISDIR(sx.stx_mode)},
                    {"isSymlink", S_ISLNK(sx.stx_mode)}};
        return out.dump();
    }
    if (op == "write_file") {
        auto it = args.find("data");
        std::string bytes;
        if (it == args.end())
            return std::unexpected(invalid(cmd, "data", "command " + cmd + " missing required key data"));
        // The bytes come as base64 text or as a list of numbers. Both are decoded in full before
        // anything is written, so bad input leaves the file as it was.
        if (it->is_string()) {
            auto d = base64_decode(it->get_ref<const std::string&>());
            if (!d) return std::unexpected(invalid(cmd, "data", d.error()));
            bytes = std::move(*d);
        } else if (it->is_array()) {
            bytes.reserve(it->size());
            for (const auto& b : *it) {
                // The type is tested before the value is read, and the range before the cast,
                // which would otherwise cut 256 down to 0.
                if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
                    return std::unexpected(invalid(cmd, "data", "expected bytes 0-255"));
                bytes.push_back(static_cast<char>(b.get<std::int64_t>()));
            }
        } else {
            return std::unexpected(
                invalid(cmd, "data", "invalid type: " + json_type_name(*it) + ", expected base64 text or bytes"));
        }
        return write_checked(cmd, args, p, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    }
    if (op == "write_text_file") {
        auto contents = arg_string(cmd, args, "contents");
        if (!contents) return std::unexpected(contents.error());
        return write_checked(cmd, args, p,
                             {reinterpret_cast<const unsigned char*>(contents->data()), contents->size()});
    }
    return std::unexpected(cmd + " is not supported");
}

// Answers from the text of the paths and the folders given. Apart from resolve_directory, join and
// resolve, the operations share the single "path" argument read further down, so an unknown
// operation without it reports the missing argument.
OpResult path_operation(std::string_view op, const Json& args, const PathFolders& f) {
    const std::string cmd = command_name("path", op);
    auto text = [](const fs::path& p) { return Json(p.string()).dump(); };
    if (op == "resolve_directory") {
        auto name = arg_string(cmd, args, "directory");
        if (!name) return std::unexpected(name.error());
        // Some names share a folder: "localData" is the same as "data", and "appLocalData" the
        // same as "appData".
        const std::pair<std::string_view, const fs::path*> fixed[] = {
            {"home", &f.home},          {"config", &f.config},  {"appConfig", &f.app_config},  {"data", &f.data},
            {"appData", &f.app_data},   {"localData", &f.data}, {"appLocalData", &f.app_data}, {"cache", &f.cache},
            {"appCache", &f.app_cache}, {"temp", &f.temp},
        };
        for (const auto& [n, p] : fixed)
            if (*name == n) return text(*p);
        // Kept out of the table because finding this folder can fail, and the reason is passed on.
        if (*name == "runtime") {
            auto r = platform::runtime_dir();
            if (!r) return std::unexpected(r.error());
            return text(*r);
        }
        const std::pair<std::string_view, GUserDirectory> special[] = {
            {"desktop", G_USER_DIRECTORY_DESKTOP},   {"document", G_USER_DIRECTORY_DOCUMENTS},
            {"download", G_USER_DIRECTORY_DOWNLOAD}, {"picture", G_USER_DIRECTORY_PICTURES},
            {"video", G_USER_DIRECTORY_VIDEOS},      {"audio", G_USER_DIRECTORY_MUSIC},
        };
        for (const auto& [n, d] : special) {
            if (*name != n) continue;
            // GLib returns null for a folder the user has not set up, which becomes a failure text
            // and not an empty path. The string belongs to GLib and must not be freed.
            const char* dir = g_get_user_special_dir(d);
            if (!dir) return std::unexpected("unknown path: the " + *name + " folder is not set");
            return text(dir);
        }
        return std::unexpected(invalid(cmd, "directory", "unknown directory `" + *name + "`"));
    }
    if (op == "join" || op == "resolve") {
        auto it = args.is_object() ? args.find("paths") : args.end();
        if (it == args.end() || !it->is_array())
            return std::unexpected(invalid(cmd, "paths", "expected a list of texts"));
        // resolve starts from the process's current folder, join from an empty path, so a join of
        // relative parts stays relative.
        fs::path out = op == "resolve" ? fs::current_path() : fs::path();
        for (const auto& part : *it) {
            if (!part.is_string()) return std::unexpected(invalid(cmd, "paths", "expected a list of texts"));
            // An absolute part replaces all that came before it: "a" and "/b" give "/b".
            out /= part.get<std::string>();
        }
        // Works on the text alone: from /home, "x" and "../y" give /home/y, whether or not x
        // exists or is a link.
        if (op == "resolve") out = out.lexically_normal();
        return text(out);
    }
    auto path = arg_string(cmd, args, "path");
    if (!path) return std::unexpected(path.error());
    fs::path p(*path);
    if (op == "basename") {
        std::string base = p.filename().string();
        // A trailing slash leaves the last name empty, so the name before it is used: "/a/b/"
        // gives "b". For "/" the result stays empty.
        if (base.empty()) base = p.parent_path().filename().string();
        if (auto ext = args.find("ext"); ext != args.end() && ext->is_string()) {
            const auto& e = ext->get_ref<const std::string&>();
            // The ending is cut as plain text, dot included only if given: "run.log" with ".log"
            // gives "run", with "log" it gives "run.". A name equal to the ending is kept whole,
            // so the result is never emptied.
            if (!e.empty() && base.size() > e.size() && base.ends_with(e)) base.resize(base.size() - e.size());
        }
        return Json(base).dump();
    }
    if (op == "dirname") return text(p.parent_path());
    if (op == "extname") {
        std::string e = p.extension().string();
        // Drops the dot: "a.tar.gz" gives "gz". A name such as ".profile" has no extension and
        // gives an empty text, which substr(1) must not be called on.
        return Json(e.empty() ? e : e.substr(1)).dump();
    }
    if (op == "is_absolute") return p.is_absolute() ? std::string("true") : std::string("false");
    if (op == "normalize") return text(p.lexically_normal());
    return std::unexpected(cmd + " is not supported");
}

std::string base64_encode(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes takes four letters: 3 bytes give 4, and 4 bytes give 8.
    // The writes below fill exactly this size.
    out.resize((in.size() + 2) / 3 * 4);
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t i = 0, o = 0;
    // Packs three bytes into 24 bits and takes them out six at a time, highest first: "Man"
    // becomes "TWFu".
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
        out[o++] = kAlphabet[v >> 18];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    // One or two bytes are left, and the missing ones count as zero bits. "M" gives "TQ==" and
    // "Ma" gives "TWE=".
    if (i < in.size()) {
        std::uint32_t v = s[i] << 16;
        if (i + 1 < in.size()) v |= s[i + 1] << 8;
        out[o++] = kAlphabet[v >> 18];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return out;
}

// Takes both the standard letters and the "-" and "_" of the URL form, with or without padding.
// White space and other characters are refused. Empty text gives empty bytes.
std::expected<std::string, std::string> base64_decode(std::string_view in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    // Tested after the padding is gone. A single letter left over carries six bits, too few for a
    // byte, so no encoder produces that length.
    if (in.size() % 4 == 1) return std::unexpected(std::string("invalid base64 text"));
    std::string out;
    out.reserve(in.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = val(c);
        if (v < 0) return std::unexpected(std::string("invalid base64 text"));
        // Old bits shift out at the top, which is harmless in an unsigned value: at most 12 bits
        // are waiting at a time, and the mask below picks the byte. For "TQ" the first 8 of 12
        // bits give "M" and the last 4 are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

}  // namespace qv::shell
