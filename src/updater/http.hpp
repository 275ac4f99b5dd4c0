// GET requests for the updater, held to one origin.
//
// Only https URLs whose origin (scheme, host, port) equals the configured one
// are fetched; a redirect is followed only to the same origin, at most 10 in a
// row. Certificates are verified; Accept-Encoding is "identity". Failures are
// worded like this (the URL is the one being fetched when it failed):
//   "HTTP status client error (404 Not Found) for url (<url>)"   status 400-499
//   "HTTP status server error (500 Internal Server Error) for url (<url>)"
//   "builder error"                       the URL cannot be parsed
//   "error sending request for url (<url>)"   no connection, TLS failure, no answer in time
//   "error following redirect for url (<url>)" an 11th redirect
//   "error decoding response body for url (<url>)" the body breaks off or stalls
//   "Update URL refused: <url> is not on the update origin."
//   "error following redirect for url (<url>): the redirect leaves the update origin"
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "updater/settings.hpp"

namespace qv::updater {

// "https://host:port" with the host in lower case and the port always
// written; an error text for anything that is not an absolute https URL.
std::expected<std::string, std::string> https_origin(const std::string& url);

// Whether `url` may be fetched under `settings` (its origin equals the
// configured one). The refusal text names the URL.
std::expected<void, std::string> check_update_url(const UpdateSettings& settings, const std::string& url);

// Receives the body piece by piece; an error text stops the transfer and
// becomes the request's failure.
using BodySink = std::function<std::expected<void, std::string>(std::span<const char>)>;

std::expected<void, std::string> http_get(const UpdateSettings& settings, const std::string& url, const BodySink& sink);

// The whole body, refused with "error decoding response body for url (<url>)"
// when it grows beyond `limit` bytes.
std::expected<std::string, std::string> http_get_text(const UpdateSettings& settings, const std::string& url,
                                                      std::size_t limit);

// "404 Not Found" style text for a status code (canonical reason phrases).
std::string status_text(long code);

// The URL's path as written (percent escapes kept), without query and fragment.
std::expected<std::string, std::string> url_path(const std::string& url);

// Where a package's detached signature lies: the same URL with ".sig" added to
// its path, query and fragment dropped.
std::expected<std::string, std::string> signature_url(const std::string& url);

}  // namespace qv::updater
