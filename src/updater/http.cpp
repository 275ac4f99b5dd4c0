/*
 * Fetches over HTTPS with libcurl and refuses whatever lies off the configured origin. http_get
 * checks the first URL, then runs one transfer per hop: the header callback decides from the
 * status and Location whether the body is dropped, and the body callback hands the other pieces to
 * the caller's sink. Redirects are followed here rather than by libcurl, so a target passes the
 * same origin check before it is contacted. The origin, path and signature helpers share one
 * parser, so they read a URL alike.
 */
#include "updater/http.hpp"

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace qv::updater {

namespace {

// Counts redirects, not requests: hops 0 to 10 may be sent, and a redirect in answer to hop 10,
// the eleventh, is refused.
constexpr int kMaxRedirects = 10;

// libcurl's global set-up has to come before its other calls; call_once keeps two first requests
// on different threads from racing in it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string for_url(std::string text, const std::string& url) { return text + " for url (" + url + ")"; }

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Returns an owning handle. No flags are passed to the parser, so it insists on a scheme: a bare
// host and path fail as a builder error instead of being completed by a guess.
std::expected<UrlHandle, std::string> parse(const std::string& url) {
    // The URL parser would end the text at a NUL: what was checked would not be
    // what is fetched or named.
    if (url.find('\0') != std::string::npos) return std::unexpected(std::string("builder error"));
    global_init();
    UrlHandle h(curl_url(), &curl_url_cleanup);
    if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::unexpected(std::string("builder error"));
    return h;
}

// Copies one part and frees libcurl's string. An absent part and a failed read both give an empty
// string, so a caller that needs the part must test for empty, as split_url does for the host.
std::string get_part(CURLU* h, CURLUPart what, unsigned flags = 0) {
    char* p = nullptr;
    if (curl_url_get(h, what, &p, flags) != CURLUE_OK || !p) return {};
    std::string s(p);
    curl_free(p);
    return s;
}

struct UrlParts {
    std::string scheme, host, port;
};

std::expected<UrlParts, std::string> split_url(const std::string& url) {
    auto h = parse(url);
    if (!h) return std::unexpected(h.error());
    // CURLU_DEFAULT_PORT supplies the scheme's port when none is written, so an https URL without
    // a port and one with :443 give equal parts.
    UrlParts out{get_part(h->get(), CURLUPART_SCHEME), get_part(h->get(), CURLUPART_HOST),
                 get_part(h->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    // Scheme and host ignore case in a URL; lowering them lets origins be compared as plain
    // strings. The cast to unsigned char is needed because tolower is undefined for negative
    // values.
    for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (out.host.empty()) return std::unexpected(std::string("builder error"));
    return out;
}

// One request's progress as the callbacks see it.
struct Transfer {
    // Borrowed, so that on_header can ask for the status code while the transfer is still running.
    CURL* curl = nullptr;
    const BodySink* sink = nullptr;
    // Tells a request that got no answer from a body that broke off; http_get words its error by
    // it.
    bool headers_done = false;
    // A 3xx status without a Location gives nothing to follow, so its body is kept like that of a
    // normal answer.
    bool location_seen = false;
    bool discard = false;    // a redirect's or an error status's body
    std::string sink_error;  // set when the sink refused a piece
};

// Only s is folded, so prefix must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// libcurl calls this for each complete header line, the closing blank line included. That blank
// line is where the choice falls: status and Location are known and no body byte has come yet. A
// 302 with Location sets discard, a 200 leaves it clear. Returning anything but the full length
// would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (starts_with_ci(line, "location:")) t->location_seen = true;
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200) return size * n;  // an interim answer; the real one follows
        t->headers_done = true;
        t->discard = (code >= 300 && code < 400 && t->location_seen) || code >= 400;
    }
    return size * n;
}

// Reports a discarded body as consumed, so the transfer ends normally and http_get can still look
// at the status. When the sink refuses a piece its text is stored first, because libcurl passes on
// just an error code.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (t->discard || len == 0) return len;
    auto r = (*t->sink)(std::span<const char>(data, len));
    if (!r) {
        t->sink_error = r.error();
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

}  // namespace

// The reason comes from this table and not from the server, so the wording is the same over
// HTTP/2, which sends no reason phrase.
std::string status_text(long code) {
    static const struct {
        long code;
        const char* reason;
    } kReasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& r : kReasons)
        if (r.code == code) return std::to_string(code) + " " + r.reason;
    return std::to_string(code) + " <unknown status code>";
}

// The normal form for comparing origins: host LocalHost without a port becomes localhost:443, and
// path, query and fragment drop out.
std::expected<std::string, std::string> https_origin(const std::string& url) {
    auto parts = split_url(url);
    if (!parts) return std::unexpected(parts.error());
    if (parts->scheme != "https") return std::unexpected("Update URL refused: " + url + " is not an https address.");
    return "https://" + parts->host + ":" + parts->port;
}

// The order picks the wording: updates turned off, then a fault in the asked URL itself, then a
// mismatch. A configured origin that does not parse matches nothing, so the URL is refused.
std::expected<void, std::string> check_update_url(const UpdateSettings& settings, const std::string& url) {
    if (settings.origin.empty()) return std::unexpected(std::string("Updates are turned off in this build."));
    auto allowed = https_origin(settings.origin);
    auto asked = https_origin(url);
    if (!asked) return std::unexpected(asked.error());
    if (!allowed || *allowed != *asked)
        return std::unexpected("Update URL refused: " + url + " is not on the update origin.");
    return {};
}

// Each hop gets a fresh handle and Transfer, so flags from a redirect's answer do not leak into
// the next one. Pieces the sink took before a failure are not taken back; its contents count only
// when this returns success.
std::expected<void, std::string> http_get(const UpdateSettings& settings, const std::string& first_url,
                                          const BodySink& sink) {
    if (auto ok = check_update_url(settings, first_url); !ok) return ok;
    global_init();
    std::string url = first_url;
    for (int hop = 0;; ++hop) {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
        if (!curl) return std::unexpected(std::string("builder error"));
        Transfer t{curl.get(), &sink};
        char errbuf[CURL_ERROR_SIZE] = {0};
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // each hop is checked against the origin here
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 has the certificate matched against the host name. Peer verification alone
        // would accept a valid certificate issued for another host.
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!settings.ca_bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_bundle.c_str());
        curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_s);
        // These two together give up when the speed stays below 1 byte per second for
        // idle_timeout_s seconds. The whole transfer has no time limit, so a large package on a
        // slow line can still finish.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, settings.idle_timeout_s);
        // Keeps libcurl from using signals for its time-outs, which do not mix with several
        // threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // Asks for the body unencoded, since digest and signature are taken over the package's own
        // bytes. libcurl does not copy the list, so it is freed only after the transfer.
        curl_slist* headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        const CURLcode rc = curl_easy_perform(c);
        curl_slist_free_all(headers);

        if (rc != CURLE_OK) {
            // A refusal by the sink reaches this point as a write error; the sink's own text goes
            // back unchanged and nothing is logged.
            if (!t.sink_error.empty()) return std::unexpected(t.sink_error);
            std::fprintf(stderr, "[updater] %s: %s\n", url.c_str(), errbuf[0] ? errbuf : curl_easy_strerror(rc));
            switch (rc) {
            case CURLE_URL_MALFORMAT:
            case CURLE_UNSUPPORTED_PROTOCOL:
                return std::unexpected(for_url("builder error", url));
            // These codes can come before or after the headers, so headers_done decides: with the
            // headers in, the body broke off or stalled; without them, no answer came.
            case CURLE_OPERATION_TIMEDOUT:
            case CURLE_RECV_ERROR:
            case CURLE_PARTIAL_FILE:
            case CURLE_GOT_NOTHING:
            case CURLE_HTTP2_STREAM:
            case CURLE_BAD_CONTENT_ENCODING:
                if (t.headers_done) return std::unexpected(for_url("error decoding response body", url));
                return std::unexpected(for_url("error sending request", url));
            default:
                return std::unexpected(for_url("error sending request", url));
            }
        }
        long code = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 400 && code < 600) {
            const char* kind = code < 500 ? "HTTP status client error (" : "HTTP status server error (";
            return std::unexpected(for_url(kind + status_text(code) + ")", url));
        }
        char* location = nullptr;
        // libcurl resolves a relative Location against the current URL here. The string belongs to
        // the handle, which is destroyed at the end of this turn, hence the copy in next.
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        if (code >= 300 && code < 400 && location && t.discard) {
            const std::string next = location;
            if (hop >= kMaxRedirects) return std::unexpected(for_url("error following redirect", next));
            if (!check_update_url(settings, next))
                return std::unexpected(for_url("error following redirect", next) +
                                       ": the redirect leaves the update origin");
            url = next;
            continue;
        }
        return {};
    }
}

std::expected<std::string, std::string> http_get_text(const UpdateSettings& settings, const std::string& url,
                                                      std::size_t limit) {
    std::string body;
    auto r = http_get(settings, url, [&](std::span<const char> piece) -> std::expected<void, std::string> {
        // Tested before appending, so body stays within limit: with a limit of 10 and 8 bytes
        // held, a piece of 2 fits and a piece of 3 stops the transfer.
        if (body.size() + piece.size() > limit) return std::unexpected(for_url("error decoding response body", url));
        body.append(piece.data(), piece.size());
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return body;
}

std::expected<std::string, std::string> url_path(const std::string& url) {
    auto h = parse(url);
    if (!h) return std::unexpected(h.error());
    return get_part(h->get(), CURLUPART_PATH);
}

// Works on the parsed parts because adding to the text would hit the query: /a.zip?v=2 has to
// become /a.zip.sig, not /a.zip?v=2.sig. Setting a part to null removes it.
std::expected<std::string, std::string> signature_url(const std::string& url) {
    auto h = parse(url);
    if (!h) return std::unexpected(h.error());
    const std::string path = get_part(h->get(), CURLUPART_PATH) + ".sig";
    if (curl_url_set(h->get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
        curl_url_set(h->get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
        curl_url_set(h->get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
        return std::unexpected(std::string("builder error"));
    return get_part(h->get(), CURLUPART_URL);
}

}  // namespace qv::updater
