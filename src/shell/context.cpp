/*
 * Assembles the application's fixed description from build settings. make_application_context
 * combines the package names, the window title, the embedded files and the page policy; the policy
 * in turn takes the crash endpoint reduced to its origin. A missing version or identifier stops
 * the build, while the endpoint is optional.
 */
#include "shell/context.hpp"

#ifndef QUORVANE_VERSION
#error "QUORVANE_VERSION must be defined by the build"
#endif
#ifndef QUORVANE_IDENTIFIER
#error "QUORVANE_IDENTIFIER must be defined by the build"
#endif
#ifndef QUORVANE_CRASH_ENDPOINT
#define QUORVANE_CRASH_ENDPOINT ""
#endif

namespace qv::shell {

PackageInfo package_info() { return {"Quorvane", "quorvane", QUORVANE_VERSION, QUORVANE_IDENTIFIER}; }

bool devtools_build() {
#ifdef QUORVANE_DEVTOOLS
    return true;
#else
    return false;
#endif
}

std::string crash_endpoint_origin(std::string_view endpoint) {
    std::string_view scheme;
    if (endpoint.starts_with("https://"))
        scheme = "https";
    else if (endpoint.starts_with("http://"))
        scheme = "http";
    else
        return "";
    std::string_view rest = endpoint.substr(scheme.size() + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty() || authority.front() == ':') return "";
    // Only characters a host and port can hold: the text goes into a header.
    for (char ch : authority) {
        // A space or ";" would let the endpoint add sources or directives to the policy, so one
        // such character rejects the whole text.
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                  ch == '-' || ch == ':' || ch == '[' || ch == ']';
        if (!ok) return "";
    }
    return std::string(scheme) + "://" + std::string(authority);
}

std::string content_security_policy(std::string_view crash_endpoint) {
    std::string origin = crash_endpoint_origin(crash_endpoint);
    std::string connect = "connect-src 'self' blob: data:";
    if (!origin.empty()) connect += " " + origin;
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
           "img-src 'self' data: blob:; font-src 'self' data:; worker-src 'self' blob:; " +
           connect + "; object-src 'none'; base-uri 'self'; form-action 'none'";
}

ApplicationContext make_application_context() {
    ApplicationContext c;
    c.package = package_info();
    // Needs the package filled in first, as the title is copied from it.
    c.window.title = c.package.product_name;
    c.content_security_policy = content_security_policy(QUORVANE_CRASH_ENDPOINT);
    c.assets = embedded_assets();
    return c;
}

}  // namespace qv::shell
