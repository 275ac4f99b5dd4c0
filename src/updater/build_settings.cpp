// The settings this program was built with, and the commands under them.
// Compiled once per program variant (see CMakeLists.txt): the library itself
// carries no settings.
#include "updater/commands.hpp"
#include "updater/settings.hpp"

#ifndef QUORVANE_UPDATE_ORIGIN
#define QUORVANE_UPDATE_ORIGIN ""
#endif
#ifndef QUORVANE_UPDATE_PUBLIC_KEY
#define QUORVANE_UPDATE_PUBLIC_KEY ""
#endif
#ifndef QUORVANE_UPDATE_CA_BUNDLE
#define QUORVANE_UPDATE_CA_BUNDLE ""
#endif

namespace qv::updater {

UpdateSettings settings_from_build() {
    UpdateSettings s;
    s.origin = QUORVANE_UPDATE_ORIGIN;
    s.public_key = parse_public_key_hex(QUORVANE_UPDATE_PUBLIC_KEY);
    s.ca_bundle = QUORVANE_UPDATE_CA_BUNDLE;
    return s;
}

void add_commands(qv::core::CommandTable& table) { add_commands(table, settings_from_build(), default_hooks()); }

}  // namespace qv::updater
