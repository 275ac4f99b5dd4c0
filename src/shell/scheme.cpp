// Our URI scheme: the embedded interface files, and file contents parked for
// the page to fetch.
#include <cstdio>
#include <cstdlib>

#include <libsoup/soup.h>

#include "shell/detail/shell_impl.hpp"

namespace qv::shell {

namespace {

// Assets larger than this are decompressed off the main loop.
constexpr std::size_t kInlineDecompressLimit = 256 * 1024;

// Answers the request with 200 or, when ok is false, 404. The body moves to a heap string that the
// GBytes uses without copying; its free function deletes that string when the last reference goes,
// so the releases at the end do not cut off a stream WebKit still reads.
void finish(WebKitURISchemeRequest* req, std::string body, std::string_view mime, bool ok, const std::string& csp) {
    auto* holder = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        holder->data(), holder->size(), [](gpointer d) { delete static_cast<std::string*>(d); }, holder);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, ok ? 200 : 404, nullptr);
    std::string type(mime);
    if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml") type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void Shell::Impl::on_scheme_request(WebKitURISchemeRequest* req) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    const std::string_view u = uri ? uri : "";
    // The slash is part of the comparison, so a longer host that merely begins with our origin
    // does not match.
    const std::string origin = std::string(kOrigin) + "/";
    const std::string& csp = cfg.context.content_security_policy;
    if (!u.starts_with(origin)) {
        finish(req, "not found", "text/plain", false, csp);
        return;
    }
    std::string path = webkit_uri_scheme_request_get_path(req);
    if (path.starts_with(kFilePathPrefix)) {
        std::uint64_t id = std::strtoull(path.c_str() + kFilePathPrefix.size(), nullptr, 10);
        auto it = parked_files.find(id);
        if (it == parked_files.end()) {
            finish(req, "not found", "text/plain", false, csp);
            return;
        }
        // The content is moved out before erase destroys the entry. A parked file is handed out
        // once: a second request for the same id gets a 404.
        std::string body = std::move(it->second);
        parked_files.erase(it);
        finish(req, std::move(body), "application/octet-stream", true, csp);
        return;
    }
    const Asset* asset = find_asset(cfg.context.assets, path);
    if (!asset) {
        finish(req, "not found", "text/plain", false, csp);
        return;
    }
    // A size of exactly 262144 bytes still counts as small. A decompression error goes to stderr,
    // and the page gets an empty 404.
    if (asset->size <= kInlineDecompressLimit) {
        auto body = decompress(*asset);
        if (!body) {
            std::fprintf(stderr, "[shell] %s\n", body.error().c_str());
            finish(req, "", "text/plain", false, csp);
            return;
        }
        finish(req, std::move(*body), asset->mime, true, csp);
        return;
    }
    // Keeps the request alive after this handler returns. The callback below drops the reference
    // whether or not it answers.
    g_object_ref(req);
    // The job copies the policy text and the alive flag and does not touch this object, which may
    // be gone by then. The asset is held by pointer, so the asset table has to outlive the job.
    run_blocking([req, asset, csp, flag = alive] {
        auto body = decompress(*asset);
        // WebKit may only be called from the main loop's thread, so the answer goes back there.
        idle_call([req, asset, csp, flag, body = std::move(body)]() mutable {
            if (!body) std::fprintf(stderr, "[shell] %s\n", body.error().c_str());
            // After the Shell is destroyed the request gets no answer, only its release.
            if (flag->load()) {
                if (body)
                    finish(req, std::move(*body), asset->mime, true, csp);
                else
                    finish(req, "", "text/plain", false, csp);
            }
            g_object_unref(req);
        });
    });
}

void Shell::Impl::on_scheme(WebKitURISchemeRequest* req, gpointer data) {
    static_cast<Shell::Impl*>(data)->on_scheme_request(req);
}

}  // namespace qv::shell
