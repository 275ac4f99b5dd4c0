// The desktop program's entry: the commands of every module built into this
// program, then `run`.
#include "core/command_table.hpp"
#include "menu/commands.hpp"
#include "shell/commands.hpp"

#ifdef QV_HAVE_CAPTURE
#include "capture/commands.hpp"
#endif
#ifdef QV_HAVE_PCAPNG
#include "pcapng/commands.hpp"
#endif
#ifdef QV_HAVE_UPDATER
#include "updater/commands.hpp"
#endif
#ifdef QV_HAVE_J2534
#include "j2534/commands.hpp"
#endif
#ifdef QV_HAVE_SEND_COMMAND
#include "app/send_command.hpp"
#endif

namespace qv::app {

int run(int argc, char** argv);

// Adds commands to the caller's table. Each optional module is guarded by the same macro here and
// at its include above, so a new module needs both. The table has to be filled before the
// dispatcher takes its first call.
void add_module_commands(core::CommandTable& table) {
    qv::shell::add_commands(table);
    qv::menu::add_commands(table);
#ifdef QV_HAVE_CAPTURE
    qv::capture::add_commands(table);
#endif
#ifdef QV_HAVE_PCAPNG
    qv::pcapng::add_commands(table);
#endif
#ifdef QV_HAVE_UPDATER
    qv::updater::add_commands(table);
#endif
#ifdef QV_HAVE_J2534
    qv::j2534::add_commands(table);
#endif
#ifdef QV_HAVE_SEND_COMMAND
    add_send_command(table);
#endif
    (void)table;
}

}  // namespace qv::app

// The value returned by run becomes the exit status, although some paths inside run end the
// process directly.
int main(int argc, char** argv) { return qv::app::run(argc, argv); }
