// Shows a file or folder in the desktop's file manager.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qv::shell {

// Asks the session's file manager service (D-Bus org.freedesktop.FileManager1,
// ShowItems with the item's file:// URI) to show the item selected; when no
// such service answers, opens the item's parent folder with the default
// handler. No shell and no command line is involved. Only an existing
// absolute path is shown; anything else is refused with
// "cannot reveal <path>: <reason>". Blocks up to a few seconds; call it off
// the GTK main loop.
std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace qv::shell
