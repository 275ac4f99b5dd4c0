// The default-application opener against a real desktop set-up: a private
// XDG configuration whose mimeapps.list sends PDF files to a recording
// handler. Runs in its own process, so the environment is set before GIO
// reads anything.
#include "shell/manual.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>

#include "platform/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using qv::platform::testing::read_text;
using qv::platform::testing::ScopedEnv;
using qv::platform::testing::ScratchDir;
using qv::platform::testing::write_text;

// Polls for the handler's record; the handler runs as a separate process.
std::string wait_for_file(const fs::path& p) {
    // The steady clock keeps the limit independent of changes to the system time. The full 120 s
    // pass only when no finished record turns up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = read_text(p);
        // The handler ends its record with a newline, so a text without one counts as unfinished
        // and polling goes on.
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last read after the limit, so that a failing comparison shows what did arrive.
    return read_text(p);
}

TEST(OpenManualDesktop, HandbookReachesTheHandlerThatMimeappsNames) {
    ScratchDir dir;
    const fs::path config = dir.path() / "config";
    const fs::path data = dir.path() / "data";
    const fs::path record = dir.path() / "opened.txt";
    const fs::path handler = dir.path() / "record-open.sh";
    // The handler writes under a ".part" name and renames the file when done, so the record
    // appears under its final name with its whole content.
    write_text(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"" + record.string() + ".part\" && mv \"" +
                            record.string() + ".part\" \"" + record.string() + "\"\n");
    ::chmod(handler.c_str(), 0755);
    // With %f the script gets a local path as $1, not a URI, so the record can be compared with
    // the handbook's path directly.
    write_text(data / "applications" / "qv-test-pdf-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=PDF recorder\nExec=" + handler.string() +
                   " %f\nMimeType=application/pdf;\nNoDisplay=true\n");
    write_text(config / "mimeapps.list", "[Default Applications]\napplication/pdf=qv-test-pdf-recorder.desktop\n");
    const fs::path resources = dir.path() / "resources";
    const fs::path handbook = resources / "manuals" / "Quorvane-Manual-de.pdf";
    write_text(handbook, "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n");

    // These must be in place before open_manual makes the first GIO call. The folder named for
    // XDG_CONFIG_DIRS is never created, so no mimeapps.list is found through it.
    ScopedEnv cfg("XDG_CONFIG_HOME", config.c_str());
    ScopedEnv dat("XDG_DATA_HOME", data.c_str());
    ScopedEnv cfgdirs("XDG_CONFIG_DIRS", (dir.path() / "no-system-config").c_str());
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "disabled:");

    qv::shell::ManualEnv env;
    // Just the folder lookup is replaced. env.open keeps its default, open_with_default_app, so
    // the launch really goes through GIO.
    env.resources = [&]() -> std::expected<fs::path, std::string> { return resources; };
    auto opened = qv::shell::open_manual("de", env);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(wait_for_file(record), handbook.string() + "\n");
}

}  // namespace
