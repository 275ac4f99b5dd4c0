#include "shell/context.hpp"

#ifndef QUORVANE_VERSION
#error "QUORVANE_VERSION must be defined by the build"
#endif
#ifndef QUORVANE_IDENTIFIER
#error "QUORVANE_IDENTIFIER must be defined by the build"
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

ApplicationContext make_application_context() {
    ApplicationContext c;
    c.package = package_info();
    c.window.title = c.package.product_name;
    c.content_security_policy =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob:; font-src 'self' data:; worker-src 'self' blob:; "
        "connect-src 'self' blob: data:; object-src 'none'; base-uri 'self'; form-action 'none'";
    c.assets = embedded_assets();
    return c;
}

}  // namespace qv::shell
