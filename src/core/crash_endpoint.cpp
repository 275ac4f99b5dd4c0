// Build settings of crash reporting and the endpoint (DSN) they name.
#include <cstdlib>

#include "core/detail/crash_internal.hpp"

namespace qv::core::crash {

namespace fs = std::filesystem;

std::string default_release() { return std::string("quorvane@") + QUORVANE_VERSION; }
std::string build_endpoint() { return QUORVANE_CRASH_ENDPOINT; }

// Picks the first usable base: XDG_DATA_HOME only when it is an absolute path, then a non-empty
// HOME, then the temporary directory. A relative XDG_DATA_HOME such as "data" is passed over. Only
// the path is built here; no directory is created.
fs::path default_data_dir() {
    fs::path base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/')
        base = x;
    else if (const char* h = std::getenv("HOME"); h && *h)
        base = fs::path(h) / ".local" / "share";
    else
        base = fs::temp_directory_path();
    return base / QUORVANE_IDENTIFIER / "crash-reports";
}

// Relies on parse_dsn having left `path` with a slash at both ends: path "/" and project "42" give
// "/api/42/envelope/". The port is written even when it is the scheme's default.
std::string Dsn::envelope_url() const {
    return scheme + "://" + host + ":" + std::to_string(port) + path + "api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header() const {
    std::string h =
        "Sentry sentry_version=7, sentry_client=quorvane-native/" QUORVANE_VERSION ", sentry_key=" + public_key;
    // A DSN may carry the public key alone; the secret field is then left out rather than sent
    // empty.
    if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
    return h;
}

std::expected<Dsn, std::string> parse_dsn(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return std::unexpected("invalid crash-report endpoint `" + std::string(text) + "`: " + std::string(why));
    };
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters. Refusing blanks and line breaks here also keeps them out of the URL and
    // header built from the parts.
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail("contains a blank or control character");
    Dsn d;
    d.text = std::string(text);
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return fail("not a URL");
    d.scheme = std::string(text.substr(0, sep));
    if (d.scheme != "https" && d.scheme != "http") return fail("unsupported scheme (expected https or http)");
    std::string_view rest = text.substr(sep + 3);
    // Query and fragment carry nothing for a DSN.
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // The last "@" ends the user info, so an "@" inside a key does not cut the host short.
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return fail("missing public key");
    std::string_view userinfo = authority.substr(0, at);
    std::string_view hostport = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    d.public_key = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) d.secret_key = std::string(userinfo.substr(colon + 1));
    if (d.public_key.empty()) return fail("missing public key");
    std::string_view port_text;
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) return fail("invalid host");
        // The brackets of an IPv6 host stay in `host`, so that envelope_url can append ":port"
        // without ambiguity.
        d.host = std::string(hostport.substr(0, close + 1));
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("invalid host");
            port_text = after.substr(1);
        }
    } else {
        auto pc = hostport.rfind(':');
        d.host = std::string(hostport.substr(0, pc));
        if (pc != std::string_view::npos) port_text = hostport.substr(pc + 1);
    }
    if (d.host.empty() || d.host == "[]") return fail("missing host");
    for (char c : d.host)
        if (c == '@' || c == '/' || c == '\\') return fail("invalid host");
    d.port = d.scheme == "https" ? 443 : 80;
    // An empty port text, from "host" or "host:", keeps the scheme's default.
    if (!port_text.empty()) {
        unsigned long v = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return fail("invalid port");
            v = v * 10 + static_cast<unsigned long>(c - '0');
            // Testing after each digit stops a long digit string before `v` can overflow: "70000"
            // is refused at its fifth digit.
            if (v > 65535) return fail("invalid port");
        }
        if (v == 0) return fail("invalid port");
        d.port = static_cast<std::uint16_t>(v);
    }
    // Path: "/[prefix/]<project id>".
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // With trailing slashes gone, the last segment is the project id and what precedes it is the
    // prefix. "/a/b/42/" gives id "42" and path "/a/b/"; "/42" gives id "42" and path "/". A path
    // of slashes only is empty by now and refused.
    auto last = path.rfind('/');
    if (path.empty() || last == std::string_view::npos || last + 1 >= path.size()) return fail("missing project id");
    d.project_id = std::string(path.substr(last + 1));
    std::string_view prefix = path.substr(0, last);
    while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
    d.path = prefix.empty() ? "/" : "/" + std::string(prefix) + "/";
    return d;
}

}  // namespace qv::core::crash
