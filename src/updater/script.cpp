/*
 * Builds the install scripts as text; nothing is written or started here. Values go into variables
 * at the top and the commands below use only those variables, so quoting is settled in one place
 * per shell. The batch builders refuse values they cannot quote, while the sh builder can quote
 * any character and so has no error result.
 */
#include "updater/script.hpp"

namespace qv::updater {

namespace {

constexpr const char* kCrlf = "\r\n";

// Inside the quoted set line a double quote would end the value, a percent sign would start an
// expansion and a line break a new command. Reading bytes as unsigned lets UTF-8 paths pass, since
// their bytes from 0x80 up would otherwise count as below 0x20 where char is signed.
std::expected<void, std::string> check_cmd_value(const std::string& v) {
    for (unsigned char c : v)
        if (c == '"' || c == '%' || c < 0x20 || c == 0x7F)
            return std::unexpected("Update path cannot be written into the install script: " + v);
    return {};
}

std::string set_line(const char* name, const std::string& value) {
    return std::string("set \"") + name + "=" + value + "\"" + kCrlf;
}

std::string wait_loop() {
    std::string s;
    s += std::string(":wait") + kCrlf;
    s += std::string("tasklist /FI \"PID eq %PID%\" | find \"%PID%\" >nul") + kCrlf;
    s += std::string("if %errorlevel%==0 (") + kCrlf;
    s += std::string("  timeout /t 1 /nobreak >nul") + kCrlf;
    s += std::string("  goto wait") + kCrlf;
    s += std::string(")") + kCrlf;
    return s;
}

}  // namespace

std::expected<std::string, std::string> windows_copy_script(const CopyScript& s) {
    for (const std::string* v : {&s.source_dir, &s.target_dir, &s.target_exe, &s.failed_marker})
        if (auto ok = check_cmd_value(*v); !ok) return std::unexpected(ok.error());
    std::string out = std::string("@echo off") + kCrlf;
    out += set_line("PID", std::to_string(s.pid));
    out += set_line("SOURCE_DIR", s.source_dir);
    out += set_line("TARGET_DIR", s.target_dir);
    out += set_line("TARGET_EXE", s.target_exe);
    out += set_line("FAILED_MARKER", s.failed_marker);
    out += wait_loop();
    out += std::string("xcopy /E /I /Y \"%SOURCE_DIR%\" \"%TARGET_DIR%\" >nul") + kCrlf;
    out += std::string("if errorlevel 1 echo update copy failed>\"%FAILED_MARKER%\"") + kCrlf;
    out += std::string("start \"\" \"%TARGET_EXE%\"") + kCrlf;
    return out;
}

std::expected<std::string, std::string> windows_installer_script(const InstallerScript& s) {
    if (auto ok = check_cmd_value(s.installer); !ok) return std::unexpected(ok.error());
    std::string out = std::string("@echo off") + kCrlf;
    out += set_line("PID", std::to_string(s.pid));
    out += set_line("INSTALLER", s.installer);
    out += wait_loop();
    // start takes its first quoted argument as the window title, so the empty pair keeps the path
    // from being read as one.
    out += s.msi ? std::string("start \"\" msiexec.exe /i \"%INSTALLER%\"") : std::string("start \"\" \"%INSTALLER%\"");
    out += kCrlf;
    return out;
}

std::string sh_quote(const std::string& value) {
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string sh_copy_script(const CopyScript& s) {
    std::string out = "#!/bin/sh\n";
    out += "PID=" + sh_quote(std::to_string(s.pid)) + "\n";
    out += "SOURCE_DIR=" + sh_quote(s.source_dir) + "\n";
    out += "TARGET_DIR=" + sh_quote(s.target_dir) + "\n";
    out += "TARGET_EXE=" + sh_quote(s.target_exe) + "\n";
    out += "FAILED_MARKER=" + sh_quote(s.failed_marker) + "\n";
    // Signal 0 delivers nothing and only tests whether the process is there.
    out += "while kill -0 \"$PID\" 2>/dev/null; do\n";
    out += "  sleep 1\n";
    out += "done\n";
    // The trailing /. copies the folder's contents, hidden files included, and not the folder
    // itself.
    out += "if ! cp -R \"$SOURCE_DIR\"/. \"$TARGET_DIR\"/; then\n";
    out += "  printf 'copy from %s to %s failed\\n' \"$SOURCE_DIR\" \"$TARGET_DIR\" > \"$FAILED_MARKER\"\n";
    out += "fi\n";
    out += "setsid \"$TARGET_EXE\" </dev/null >/dev/null 2>&1 &\n";
    return out;
}

}  // namespace qv::updater
