// The fixed description of the desktop program the shell runs with: package
// names and version, the one window, the content-security policy and the
// embedded interface files. Built once at start-up; nothing in it is read
// from disk or changes while the program runs.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "shell/assets.hpp"

namespace qv::shell {

struct PackageInfo {
    std::string product_name;  // "Quorvane" (also the window title)
    std::string package_name;  // "quorvane"
    std::string version;       // "1.3.1291"
    std::string identifier;    // reverse-domain identifier (build setting)
};

struct WindowConfig {
    std::string label = "main";
    std::string title;
    std::string start_page = "index.html";  // below the app's own scheme
    int width = 1800;                       // logical pixels (inner size)
    int height = 1200;
    bool visible = false;   // created hidden; the interface shows it after restoring its geometry
    bool resizable = true;  // also maximizable, minimizable, closable, decorated
    bool decorated = true;
    bool focus = true;      // takes the focus when shown
    bool file_drop = true;  // dropped files reach the interface as drag events
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
};

struct ApplicationContext {
    PackageInfo package;
    WindowConfig window;
    // Sent with every page as a header, on top of the page's own meta tag:
    // code, styles, workers, fonts and images only from our scheme.
    std::string content_security_policy;
    std::span<const Asset> assets;
};

// The scheme the interface is served from: quorvane://app/<path>.
inline constexpr const char* kScheme = "quorvane";
inline constexpr const char* kOrigin = "quorvane://app";

// The package names and version (also available before the context exists:
// the single-instance check needs the identifier first).
PackageInfo package_info();
// Whether this build enables the web inspector (QUORVANE_DEVTOOLS).
bool devtools_build();

// "scheme://host[:port]" of a crash-report endpoint ("https://key@host:port/7"),
// "" when the text is empty or is no http(s) URL with a host.
std::string crash_endpoint_origin(std::string_view endpoint);
// The page policy; the interface may also reach the crash endpoint's origin,
// where its own crash reports go.
std::string content_security_policy(std::string_view crash_endpoint);

ApplicationContext make_application_context();

}  // namespace qv::shell
