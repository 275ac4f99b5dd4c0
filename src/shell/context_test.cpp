/*
 * Checks how a crash endpoint enters the page's policy: it is cut down to its origin, and that
 * origin alone joins the connect-src list.
 */
#include "shell/context.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct OriginCase {
    const char* endpoint;
    const char* origin;
};

TEST(CrashEndpointOrigin, TakesSchemeHostAndPortOnly) {
    // An empty expected origin means the endpoint is refused: here for another scheme, a missing
    // host, or a character such as ';' or a space in the host.
    const OriginCase cases[] = {
        {"https://abc@reports.example.test/7", "https://reports.example.test"},
        {"http://abc@127.0.0.1:9000/42", "http://127.0.0.1:9000"},
        {"https://abc:secret@[::1]:8443/prefix/3", "https://[::1]:8443"},
        {"https://reports.example.test", "https://reports.example.test"},
        {"", ""},
        {"ftp://abc@host/1", ""},
        {"https://abc@/1", ""},
        {"https://abc@:80/1", ""},
        // Anything that could break out of the policy header is refused.
        {"https://abc@host;script-src *'/1", ""},
        {"https://abc@ho st/1", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::shell::crash_endpoint_origin(c.endpoint), c.origin) << c.endpoint;
}

TEST(ContentSecurityPolicy, LetsThePageReachOnlyItsOwnCrashEndpoint) {
    std::string off = qv::shell::content_security_policy("");
    // The closing ';' belongs to the search text, so one more source after data: would make the
    // test fail.
    EXPECT_NE(off.find("connect-src 'self' blob: data:;"), std::string::npos) << off;
    std::string on = qv::shell::content_security_policy("http://k@127.0.0.1:9000/42");
    EXPECT_NE(on.find("connect-src 'self' blob: data: http://127.0.0.1:9000;"), std::string::npos) << on;
    EXPECT_NE(on.find("script-src 'self';"), std::string::npos) << on;
}

}  // namespace
