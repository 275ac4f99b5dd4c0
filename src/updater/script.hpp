// The install scripts. Both variants wait until the running program's process
// is gone, then copy the new files over the program's folder and start it
// again, or start the downloaded installer. A failed copy leaves a note in
// `failed_marker`, which the program reports at its next start; the old
// program is started again either way.
//
// Windows: a batch file run by `cmd /C`, UTF-8 without BOM, every line ending
// in CR LF. Linux: a POSIX sh script; values are single-quoted.
#pragma once

#include <expected>
#include <string>

namespace qv::updater {

enum class PackageKind { zip, exe, msi, other };

struct CopyScript {
    unsigned long pid = 0;
    std::string source_dir;  // folder holding the new executable
    std::string target_dir;  // folder of the running executable
    std::string target_exe;  // the running executable, started again
    std::string failed_marker;
};

struct InstallerScript {
    unsigned long pid = 0;
    std::string installer;  // the downloaded installer or MSI package
    bool msi = false;
};

// Batch text. Refuses a value that cmd would read as more than text (a double
// quote, a percent sign, a line break or another control character).
std::expected<std::string, std::string> windows_copy_script(const CopyScript& s);
std::expected<std::string, std::string> windows_installer_script(const InstallerScript& s);

// sh text for the copy variant (Linux installs only ZIP packages).
std::string sh_copy_script(const CopyScript& s);

// 'text' for sh: every ' becomes '\'' inside single quotes.
std::string sh_quote(const std::string& value);

}  // namespace qv::updater
